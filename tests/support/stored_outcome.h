// What the end-to-end tests of the site routes read back: a site's stored
// record, the activity log's entries, and how often a text occurs.
#pragma once

#include <cstddef>
#include <string>

#include "store/records.h"
#include "support/http_client.h"
#include "support/panel_process.h"

namespace testenv {

// The stored record of the site; a test failure when there is none.
store::Domain StoredSite(PanelProcess& p, const std::string& name);

// How many entries of the activity log are exactly the text.
size_t LoggedCount(PanelProcess& p, const std::string& text);

// Waits for the text in the activity log (the job watcher polls every
// 1.5 s), then a moment longer: the site is free again right after.
bool WaitLogged(PanelProcess& p, const std::string& text);

// Creates a site through its route; a test failure unless it answers 201.
void CreateSite(HttpClient& c, const std::string& body);

// How often part occurs in text, overlaps included.
size_t Occurrences(const std::string& text, const std::string& part);

}  // namespace testenv
