// The reply of mail.apply: besides "ok", what the apply changed beyond the
// tables it always writes, and what did not take. A step whose failure
// would leave the server running other tables and users than the ones the
// web side stores fails the whole apply before any of them is in force;
// everything after that (rspamd's options, Postfix's settings, the vacation
// scripts, the reloads) is reported here instead, so that the web side
// stores what the server now runs and tells the administrator the rest.
#pragma once

#include <string>
#include <tuple>
#include <vector>

#include "base/json.h"

namespace hostagent {

struct MailApplyReply {
  bool OK = true;
  // "name: before → after" for a Postfix setting, "<path> neu geschrieben"
  // for a file; nothing in test mode, where nothing changes.
  std::vector<std::string> Changed;
  // One German sentence for each step that did not take.
  std::vector<std::string> Warnings;

  static constexpr auto jsonFields() {
    namespace json = base::json;
    using R = MailApplyReply;
    return std::tuple{json::field("ok", &R::OK), json::omitEmpty("changed", &R::Changed),
                      json::omitEmpty("warnings", &R::Warnings)};
  }
};

}  // namespace hostagent
