// A change that the agent has made on the server but the store could not
// take (a full disk, a broken file system). Where the change cannot be
// taken back, the caller is told plainly that the server and the panel's
// list now differ, instead of a success.
#pragma once

#include <string>

#include "base/error.h"
#include "web/message.h"
#include "web/server.h"

namespace hostweb {

inline constexpr const char* kNotRecorded = "Änderung auf dem Server ausgeführt, aber nicht gespeichert: ";

// Answers 500 with kNotRecorded and the store's error, and tries once to
// leave an activity entry naming the change (the store may refuse it too).
void failUnrecorded(web::Server& s, const web::Request& r, web::Response& w, const std::string& change,
                    const base::Error& e);

// The same for the end of a job that no request waits for: the standard
// log, and one try at the activity entry.
void logUnrecorded(web::Server& s, const std::string& user, const std::string& change, const base::Error& e);

// A change the handler has taken back on the server: the store's error,
// answered unchanged with 500.
void failUndone(web::Response& w, const base::Error& e);

}  // namespace hostweb
