/*
 * Checks a complete mail configuration and takes addresses apart. Validate runs from the hostname
 * through domains, mailboxes and aliases to the catch-all targets, and the order counts: the
 * domain loop fills the set the address checks look in, and the mailbox loop fills the one that
 * aliases must not collide with. The first broken rule ends the run.
 */
#include "hosting/hostagent/mail/mail_config.h"

#include <set>

#include "hosting/hostagent/patterns.h"
#include "hosting/hostagent/sites/domain_spec.h"

namespace hostagent {

std::pair<std::string, std::string> splitAddr(std::string_view address) {
  const size_t at = address.find('@');
  if (at == std::string_view::npos) return {std::string(address), ""};
  return {std::string(address.substr(0, at)), std::string(address.substr(at + 1))};
}

std::string mailHome(std::string_view address) {
  auto [local, domain] = splitAddr(address);
  return "/var/vmail/" + domain + "/" + local;
}

bool ValidMailAddress(std::string_view address) { return matches(patterns().mailAddr, address); }
bool ValidMailLocal(std::string_view local) { return matches(patterns().mailLocal, local); }
bool ValidMailHash(std::string_view hash) { return matches(patterns().mailHash, hash); }

// Stricter than the alias check: the local part must also match mailLocal, as mailHome turns it
// into a directory name.
base::Error CheckBoxAddress(std::string_view address, const std::set<std::string, std::less<>>& enabled) {
  auto [local, domain] = splitAddr(address);
  if (!ValidMailAddress(address) || !ValidMailLocal(local) || !enabled.count(domain)) {
    return base::Error("ungültige Adresse " + std::string(address));
  }
  return {};
}

base::Error CheckAliasAddress(std::string_view address, const std::set<std::string, std::less<>>& enabled) {
  if (!ValidMailAddress(address) || !enabled.count(splitAddr(address).second)) {
    return base::Error("ungültige Weiterleitung " + std::string(address));
  }
  return {};
}

base::Error MailConfig::Validate() const {
  // An empty hostname passes here; mailInstall refuses it on its own.
  if (!Hostname.empty() && !ValidDomain(Hostname)) return base::Error("ungültiger Mail-Hostname");
  std::set<std::string, std::less<>> enabled;
  for (const auto& d : Domains) {
    if (!ValidDomain(d)) return base::Error("ungültige Domain " + d);
    enabled.insert(d);
  }
  std::set<std::string, std::less<>> seen;
  for (const auto& box : Boxes) {
    if (base::Error e = CheckBoxAddress(box.Address, enabled)) return e;
    if (!ValidMailHash(box.Hash)) return base::Error("Passwort von " + box.Address + " fehlt");
    for (const auto& target : box.Forward) {
      // Targets need only be well formed; their domain may lie on another server.
      if (!ValidMailAddress(target)) return base::Error("ungültige Weiterleitung " + target);
    }
    if (!seen.insert(box.Address).second) return base::Error(box.Address + " doppelt");
  }
  for (const auto& alias : Aliases) {
    if (base::Error e = CheckAliasAddress(alias.Address, enabled)) return e;
    // seen holds the mailboxes and the aliases before this one, so an alias can repeat neither.
    if (seen.count(alias.Address) || alias.Targets.empty()) return base::Error("ungültige Weiterleitung " + alias.Address);
    for (const auto& target : alias.Targets) {
      if (!ValidMailAddress(target)) return base::Error("ungültiges Ziel " + target);
    }
    seen.insert(alias.Address);
  }
  for (const auto& [domain, target] : CatchAll) {
    // The domain needs no pattern check, because enabled holds only names that passed ValidDomain
    // above.
    if (!enabled.count(domain) || !ValidMailAddress(target)) {
      return base::Error("ungültige Sammeladresse für " + domain);
    }
  }
  return {};
}

}  // namespace hostagent
