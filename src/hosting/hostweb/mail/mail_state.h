// The mail configuration as the web process keeps it: one JSON document in
// the store's setting "mail", loaded by every mail route, changed and handed
// whole to saveMail, which applies it through the agent (or only checks it
// while no mail server is installed) and stores it.
#pragma once

#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "base/json.h"
#include "hosting/hostagent/mail/mail_apply_reply.h"
#include "hosting/hostagent/mail/mail_config.h"
#include "hosting/hostagent/mail/mail_status.h"

namespace hostweb {

// The stored form: the configuration's members at the top level, plus the
// contact address given to Let's Encrypt for the mail host's certificate.
// It keeps the mailboxes, aliases and catch-alls of domains whose mail is
// off or whose site is gone; they come back when the domain is switched on.
struct MailState : hostagent::MailConfig {
  std::string Email;

  static constexpr auto jsonFields() {
    return std::tuple_cat(hostagent::MailConfig::jsonFields(),
                          std::tuple{base::json::field("email", &MailState::Email)});
  }

  // What the agent gets: only the mailboxes, aliases and catch-alls of the
  // enabled domains.
  hostagent::MailConfig config() const;
};

// Spam level "medium", greylisting on, 50 MiB, everything else empty.
MailState defaultMailState();

// The state from the text of the setting over the defaults; what cannot be
// read keeps its default.
MailState decodeMailState(const std::string& text);

// The agent's mail.status for the host name; everything empty, false or 0
// when the agent cannot be asked, which counts as "not installed".
hostagent::MailStatus askMailStatus(const std::string& hostname);
// The same, or the reason the agent could not tell.
base::Result<hostagent::MailStatus> callMailStatus(const std::string& hostname);

// mail.apply with the configuration: the agent's failure, or its reply
// (what changed, what did not take).
base::Result<hostagent::MailApplyReply> applyMail(const hostagent::MailConfig& cfg);

// A route's reply to a saved change, with what did not take on the server
// as "warnings" when there is any.
base::json::Object savedReply(base::json::Object reply, const std::vector<std::string>& warnings);

// Every mail change loads the state, may ask the agent for seconds and
// stores the whole state again: changes hold this from load to store, so
// that two at the same moment cannot overwrite each other.
std::unique_lock<std::mutex> lockMail();

}  // namespace hostweb
