#include "hosting/hostagent/mail/mail_render.h"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <set>

#include "base/text.h"
#include "hosting/hostagent/mail/mail_tls_floor.h"

namespace hostagent {
namespace {

constexpr int64_t kMiB = 1024 * 1024;
constexpr int64_t kDefaultSizeMB = 50;

std::string table(const char* name) { return std::string("hash:") + kPostfixTableDir + "/" + name; }

std::string machineHostname() {
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return "";
  return name;
}

}  // namespace

MailMaps renderMaps(const MailConfig& cfg, const VmailIDs& ids) {
  MailMaps out;
  std::vector<std::string> domains = cfg.Domains;
  std::sort(domains.begin(), domains.end());
  for (const auto& d : domains) out.domains += d + " OK\n";

  for (const auto& box : cfg.Boxes) {
    auto [local, domain] = splitAddr(box.Address);
    out.mailboxes += box.Address + " " + domain + "/" + local + "/Maildir/\n";
    out.senders += box.Address + " " + box.Address + "\n";
    if (box.Disabled) {
      out.disabled += box.Address + " " + kDisabledReply + "\n";
      continue;
    }
    const std::string extra = box.QuotaMB > 0 ? "userdb_quota_rule=*:storage=" + std::to_string(box.QuotaMB) + "M" : "";
    out.users += box.Address + ":" + box.Hash + ":" + std::to_string(ids.uid) + ":" + std::to_string(ids.gid) +
                 "::" + mailHome(box.Address) + "::" + extra + "\n";
    if (!box.Forward.empty()) {
      std::vector<std::string> targets;
      if (box.KeepCopy) targets.push_back(box.Address);
      targets.insert(targets.end(), box.Forward.begin(), box.Forward.end());
      out.aliases += box.Address + " " + base::Join(targets, ", ") + "\n";
    }
  }
  for (const auto& alias : cfg.Aliases) out.aliases += alias.Address + " " + base::Join(alias.Targets, ", ") + "\n";
  // Postfix rewrites every recipient through this table before it looks for
  // a mailbox, and "@domain" matches every address without a line of its
  // own: without these lines a catch-all would take all of the domain's mail.
  for (const auto& box : cfg.Boxes) {
    const bool hasLine = !box.Disabled && !box.Forward.empty();
    if (!hasLine && cfg.CatchAll.count(splitAddr(box.Address).second)) {
      out.aliases += box.Address + " " + box.Address + "\n";
    }
  }
  for (const auto& [domain, target] : cfg.CatchAll) out.aliases += "@" + domain + " " + target + "\n";
  return out;
}

std::string sieveQuote(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string renderSieve(const MailBox& box) {
  if (!box.Reply.On) return "";
  std::string out = "require [\"vacation\", \"date\", \"relational\"];\n# verwaltet vom Panel – Abwesenheitsnotiz\n";
  const std::string command =
      "vacation :days 1 :subject " + sieveQuote(box.Reply.Subject) + " " + sieveQuote(box.Reply.Text) + ";";
  if (box.Reply.Until.empty()) return out + command + "\n";
  return out + "if currentdate :value \"le\" \"date\" " + sieveQuote(box.Reply.Until) + " {\n  " + command + "\n}\n";
}

std::string spamActions(std::string_view level) {
  struct Row {
    const char *reject, *addHeader, *greylist;
  };
  Row row{"15", "6", "4"};
  if (level == "low") row = {"20", "9", "6"};
  if (level == "high") row = {"12", "4.5", "3"};
  return std::string("# verwaltet vom Panel\nreject = ") + row.reject + ";\nadd_header = " + row.addHeader +
         ";\ngreylist = " + row.greylist + ";\n";
}

std::string greylistConf(bool on) {
  return std::string("# verwaltet vom Panel\nenabled = ") + (on ? "true" : "false") + ";\n";
}

std::string antivirusConf(bool on) {
  if (!on) return "# verwaltet vom Panel\n# Virenscanner aus\n";
  return "# verwaltet vom Panel\n"
         "clamav {\n"
         "  action = \"reject\";\n"
         "  type = \"clamav\";\n"
         "  servers = \"/var/run/clamav/clamd.ctl\";\n"
         "  symbol = \"CLAM_VIRUS\";\n"
         "}\n";
}

std::string redisConf() { return "# verwaltet vom Panel\nservers = \"127.0.0.1\";\n"; }

int64_t messageSizeLimit(int64_t maxSizeMB) {
  if (maxSizeMB <= 0) return kDefaultSizeMB * kMiB;
  // Beyond this the product no longer fits, and Postfix stops at a limit it cannot read.
  return std::min(maxSizeMB, INT64_MAX / kMiB) * kMiB;
}

std::string rspamdDKIMSigning() {
  return std::string("# verwaltet vom Panel\n") + "path = \"" + kDKIMDir + "/$domain.$selector.key\";\n" +
         "selector = \"mail\";\n"
         "allow_username_mismatch = true;\n"
         "sign_authenticated = true;\n"
         "use_domain = \"header\";\n"
         // By default rspamd signs with the key of the registrable domain
         // (example.com for kundenpost.example.com); every mail domain has
         // a key of its own, the one its DNS record publishes.
         "use_esld = false;\n";
}

std::string postfixMandatoryTLS() {
  // Where TLS is mandatory (587 with "encrypt", 465 in wrapper mode)
  // Postfix reads this list instead of smtpd_tls_protocols, and its own
  // default still takes TLS 1.0 and 1.1. The cipher grades of both are
  // "medium" by default, so the submission ports offer what port 25 offers.
  return std::string(kPostfixMandatoryTLS) + "=" + kPostfixTLSFloor;
}

std::vector<std::string> postfixSettings(const std::string& certFile, const std::string& keyFile,
                                         const MailConfig& cfg) {
  const std::string restrictions = "permit_mynetworks,permit_sasl_authenticated,reject_unauth_destination";
  return {
      "myhostname=" + (cfg.Hostname.empty() ? machineHostname() : cfg.Hostname),
      "mydestination=localhost",
      "virtual_mailbox_domains=" + table("domains"),
      "virtual_mailbox_maps=" + table("mailboxes"),
      "virtual_alias_maps=" + table("aliases"),
      "virtual_transport=lmtp:unix:private/dovecot-lmtp",
      "smtpd_sasl_type=dovecot",
      "smtpd_sasl_path=private/auth",
      "smtpd_tls_cert_file=" + certFile,
      "smtpd_tls_key_file=" + keyFile,
      "smtpd_tls_security_level=may",
      "smtpd_tls_auth_only=yes",
      "smtp_tls_security_level=may",
      std::string(kPostfixOpportunisticTLS) + "=" + kPostfixTLSFloor,
      postfixMandatoryTLS(),
      "smtpd_relay_restrictions=" + restrictions,
      // Locked mailboxes first: mail for them is refused at once, also from
      // the networks and logins that the later entries let through.
      "smtpd_recipient_restrictions=check_recipient_access " + table("disabled") + "," + restrictions,
      "smtpd_sender_login_maps=" + table("senders"),
      "smtpd_milters=inet:127.0.0.1:11332",
      "non_smtpd_milters=inet:127.0.0.1:11332",
      "milter_default_action=accept",
      "milter_protocol=6",
      "message_size_limit=" + std::to_string(messageSizeLimit(cfg.MaxSizeMB)),
      "mailbox_size_limit=0",
      "disable_vrfy_command=yes",
      "smtpd_helo_required=yes",
  };
}

const std::vector<std::string>& masterServices() {
  static const std::vector<std::string> list = {
      "submission/inet=submission inet n - y - - smtpd",
      "submissions/inet=submissions inet n - y - - smtpd",
  };
  return list;
}

const std::vector<std::string>& masterParams() {
  static const std::vector<std::string> list = {
      "submission/inet/syslog_name=postfix/submission",
      "submission/inet/smtpd_tls_security_level=encrypt",
      "submission/inet/smtpd_sasl_auth_enable=yes",
      "submission/inet/smtpd_client_restrictions=permit_sasl_authenticated,reject",
      "submission/inet/smtpd_sender_restrictions=reject_sender_login_mismatch",
      "submissions/inet/syslog_name=postfix/submissions",
      "submissions/inet/smtpd_tls_wrappermode=yes",
      "submissions/inet/smtpd_sasl_auth_enable=yes",
      "submissions/inet/smtpd_client_restrictions=permit_sasl_authenticated,reject",
      "submissions/inet/smtpd_sender_restrictions=reject_sender_login_mismatch",
  };
  return list;
}

}  // namespace hostagent
