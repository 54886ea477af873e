// The host firewall through ufw, guarded so the administrator cannot lock
// himself out: SSH and the panel's port stay open. In test mode a small JSON
// file in the data folder stands in for ufw.
#pragma once

#include <string>
#include <tuple>
#include <vector>

#include "agent/fw_needs.h"
#include "base/error.h"
#include "base/json.h"

namespace agent {

struct FWRule {
  int Num = 0;
  std::string To;
  std::string Action;  // ALLOW, DENY, REJECT, LIMIT
  std::string From;
  bool V6 = false;
  std::string Comment;
  std::string Raw;  // identifies the rule when the front end asks to delete it
  bool Guard = false;

  static constexpr auto jsonFields() {
    namespace json = base::json;
    return std::tuple{json::field("num", &FWRule::Num),       json::field("to", &FWRule::To),
                      json::field("action", &FWRule::Action), json::field("from", &FWRule::From),
                      json::field("v6", &FWRule::V6),         json::field("comment", &FWRule::Comment),
                      json::field("raw", &FWRule::Raw),       json::field("guard", &FWRule::Guard)};
  }
};

struct FWStatus {
  bool Installed = false;
  bool Active = false;
  std::string Incoming = "deny";
  std::vector<FWRule> Rules;
  std::vector<FWNeed> Needs;
  int SSHPort = 22;

  static constexpr auto jsonFields() {
    namespace json = base::json;
    return std::tuple{json::field("installed", &FWStatus::Installed), json::field("active", &FWStatus::Active),
                      json::field("incoming", &FWStatus::Incoming),   json::field("rules", &FWStatus::Rules),
                      json::field("needs", &FWStatus::Needs),         json::field("ssh_port", &FWStatus::SSHPort)};
  }
};

struct UFWList {
  bool active = false;
  std::vector<FWRule> rules;
};

int sshdPort();
std::string panelPort();
// SSH first, the panel second, then every provider's needs in order.
std::vector<FWNeed> fwNeeds();

// The text of `ufw status numbered`.
UFWList parseUFW(const std::string& text);
// The text of `ufw show added`, which is all ufw lists while it is off. The
// rules are numbered in order; each one's raw text is its ufw command
// without "ufw", which is also how such a rule is deleted.
std::vector<FWRule> parseAdded(const std::string& text);
// Sets the guard flags from the first two needs.
// The words of a command as ufw prints it ('…' quoting only).
std::vector<std::string> ufwWords(const std::string& line);
void markGuards(std::vector<FWRule>& rules, const std::vector<FWNeed>& needs);
base::Result<FWStatus> fwStatus();

// Runs ufw (always in the C locale: its translations change the words the
// parsers read); nothing in test mode.
base::Error ufw(const std::vector<std::string>& args);
base::Error fwEnsureNeeds();

// The test-mode stand-in, firewall-test.json in the data folder.
struct FWSim {
  bool Active = false;
  std::vector<std::string> Rules;  // "to|ACTION|from|comment"

  static constexpr auto jsonFields() {
    namespace json = base::json;
    return std::tuple{json::field("active", &FWSim::Active), json::field("rules", &FWSim::Rules, json::NullWhenEmpty)};
  }
};
std::string simFile();
// A missing file is an empty, inactive firewall; one that cannot be read
// or decoded is refused (and kept), never taken for empty.
base::Result<FWSim> loadSim();
base::Error saveSim(const FWSim& sim);
base::Error simAdd(const std::string& to, const std::string& action, const std::string& from,
                   const std::string& comment, bool first);
// The text ufw would print for the simulation.
std::string simText(const FWSim& sim);

// Whether the port text ("22", "1:1000", "22/tcp") covers the port of need.
bool portCovers(const std::string& port, const std::string& needPort);

void registerFirewallActions();

}  // namespace agent
