// The whole mail configuration of the server as one value. The web side
// keeps it in the store and sends it whole with every change; the agent
// renders every managed mail file from it and keeps nothing else. Both
// processes run the same Validate: the agent before it writes anything, the
// web side when it saves while no mail server is installed.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace hostagent {

// The vacation reply of a mailbox; Until is the last day (YYYY-MM-DD) on
// which replies are sent.
struct AutoReply {
  bool On = false;
  std::string Subject;
  std::string Text;
  std::string Until;

  static constexpr auto jsonFields() {
    namespace json = base::json;
    return std::tuple{json::field("on", &AutoReply::On), json::field("subject", &AutoReply::Subject),
                      json::field("text", &AutoReply::Text), json::omitEmpty("until", &AutoReply::Until)};
  }
  bool operator==(const AutoReply&) const = default;
};

struct MailBox {
  std::string Address;  // lower case, local part "@" domain
  std::string Hash;     // "{SSHA512}" and Base64
  int64_t QuotaMB = 0;  // 0: unlimited
  std::vector<std::string> Forward;
  bool KeepCopy = false;
  bool Disabled = false;  // no login, no delivery, no forwarding
  AutoReply Reply;

  static constexpr auto jsonFields() {
    namespace json = base::json;
    using B = MailBox;
    return std::tuple{json::field("address", &B::Address),    json::field("hash", &B::Hash),
                      json::field("quota_mb", &B::QuotaMB),   json::omitEmpty("forward", &B::Forward),
                      json::field("keep_copy", &B::KeepCopy), json::omitEmpty("disabled", &B::Disabled),
                      json::field("autoreply", &B::Reply)};
  }
  bool operator==(const MailBox&) const = default;
};

// A forwarding address without a mailbox.
struct MailAlias {
  std::string Address;
  std::vector<std::string> Targets;

  static constexpr auto jsonFields() {
    namespace json = base::json;
    return std::tuple{json::field("address", &MailAlias::Address), json::field("targets", &MailAlias::Targets)};
  }
  bool operator==(const MailAlias&) const = default;
};

struct MailConfig {
  std::string Hostname;
  std::vector<std::string> Domains;  // in the order mail was switched on
  std::map<std::string, std::string> CatchAll;  // domain -> target
  std::vector<MailBox> Boxes;
  std::vector<MailAlias> Aliases;
  std::string SpamLevel;  // "low", "medium" or "high"
  bool Greylist = false;
  bool Antivirus = false;
  int64_t MaxSizeMB = 0;

  static constexpr auto jsonFields() {
    namespace json = base::json;
    using C = MailConfig;
    return std::tuple{json::field("hostname", &C::Hostname),   json::field("domains", &C::Domains),
                      json::omitEmpty("catch_all", &C::CatchAll), json::field("boxes", &C::Boxes),
                      json::field("aliases", &C::Aliases),     json::field("spam_level", &C::SpamLevel),
                      json::field("greylist", &C::Greylist),   json::field("antivirus", &C::Antivirus),
                      json::field("max_size_mb", &C::MaxSizeMB)};
  }
  bool operator==(const MailConfig&) const = default;

  // The first failing rule as its German text; changes nothing.
  base::Error Validate() const;
};

// The address rules of Validate for one mailbox and one alias: well formed,
// and the domain part one of the enabled domains. The refusal's text or
// nothing.
base::Error CheckBoxAddress(std::string_view address, const std::set<std::string, std::less<>>& enabled);
base::Error CheckAliasAddress(std::string_view address, const std::set<std::string, std::less<>>& enabled);

// Local part and domain, cut at the first "@"; without one the whole text
// is the local part and the domain is empty.
std::pair<std::string, std::string> splitAddr(std::string_view address);

// The mail store of a mailbox: /var/vmail/<domain>/<local>.
std::string mailHome(std::string_view address);

// The patterns of addresses and stored hashes.
bool ValidMailAddress(std::string_view address);  // mailbox, alias, target, catch-all
bool ValidMailLocal(std::string_view local);      // local part of a mailbox
bool ValidMailHash(std::string_view hash);

}  // namespace hostagent
