// The managed mail files as texts: the Postfix tables, the Dovecot users,
// the vacation script, the rspamd options and the Postfix main settings.
#include "hosting/hostagent/mail/mail_render.h"

#include <unistd.h>

#include <cstdint>

#include <gtest/gtest.h>

namespace {

using hostagent::MailAlias;
using hostagent::MailBox;
using hostagent::MailConfig;

// Configurations are built in memory and the rendered texts are compared character for character,
// so order, spacing and line ends are part of what is checked. The helper fills in only address
// and hash, and each test then sets just the fields whose effect it examines. The tables come
// first, with the catch-all on its own, followed by the Sieve script, the rspamd option files and
// the Postfix settings.
MailBox box(const std::string& address, const std::string& hash) {
  MailBox b;
  b.Address = address;
  b.Hash = hash;
  return b;
}

TEST(MailMaps, EmptyConfigurationGivesEmptyTables) {
  const hostagent::MailMaps m = hostagent::renderMaps(MailConfig{});
  EXPECT_EQ(m.domains, "");
  EXPECT_EQ(m.mailboxes, "");
  EXPECT_EQ(m.aliases, "");
  EXPECT_EQ(m.users, "");
  EXPECT_EQ(m.senders, "");
  EXPECT_EQ(m.disabled, "");
}

TEST(MailMaps, EveryTableOfAConfiguration) {
  MailConfig c;
  // The domains are given out of order because the rendered table is expected sorted, alpha.de
  // before zeta.de.
  c.Domains = {"zeta.de", "alpha.de"};
  MailBox anna = box("anna@zeta.de", "{H1}");
  anna.QuotaMB = 2048;
  anna.Forward = {"a@x.de", "b@y.de"};
  // With KeepCopy the mailbox's own address leads its alias line, so a local copy is delivered
  // next to the forwards. bert below lacks it and his mail only goes out.
  anna.KeepCopy = true;
  MailBox bert = box("bert@alpha.de", "{H2}");
  bert.Forward = {"c@x.de", "d@y.de"};
  MailBox gone = box("gone@alpha.de", "{H3}");
  // A disabled mailbox keeps its mailbox and sender lines, but loses its user line and its forward
  // and gains a 550 line in the disabled table.
  gone.Disabled = true;
  gone.Forward = {"e@x.de"};
  c.Boxes = {anna, bert, gone};
  c.Aliases = {MailAlias{"info@zeta.de", {"anna@zeta.de", "x@extern.org"}}};

  const hostagent::MailMaps m = hostagent::renderMaps(c);
  EXPECT_EQ(m.domains, "alpha.de OK\nzeta.de OK\n");
  // The paths are relative, domain before local part, and the trailing slash makes Postfix deliver
  // in maildir format.
  EXPECT_EQ(m.mailboxes,
            "anna@zeta.de zeta.de/anna/Maildir/\n"
            "bert@alpha.de alpha.de/bert/Maildir/\n"
            "gone@alpha.de alpha.de/gone/Maildir/\n");
  // The colons separate passwd-style fields, so the empty ones must stay. Only anna has a quota,
  // which is why bert's line ends after the last colon.
  EXPECT_EQ(m.users,
            "anna@zeta.de:{H1}:5000:5000::/var/vmail/zeta.de/anna::userdb_quota_rule=*:storage=2048M\n"
            "bert@alpha.de:{H2}:5000:5000::/var/vmail/alpha.de/bert::\n");
  EXPECT_EQ(m.aliases,
            "anna@zeta.de anna@zeta.de, a@x.de, b@y.de\n"
            "bert@alpha.de c@x.de, d@y.de\n"
            "info@zeta.de anna@zeta.de, x@extern.org\n");
  // Each address maps to itself as the login that may send under it.
  EXPECT_EQ(m.senders, "anna@zeta.de anna@zeta.de\nbert@alpha.de bert@alpha.de\ngone@alpha.de gone@alpha.de\n");
  EXPECT_EQ(m.disabled, "gone@alpha.de 550 5.2.1 Postfach gesperrt\n");
}

// Postfix rewrites every recipient through the alias table before it looks
// for a mailbox: the domain's mailboxes must stand there ahead of "@domain",
// or the catch-all takes their mail. A mailbox whose own forward line is
// there already needs no second one.
TEST(MailMaps, CatchAllLeavesTheMailboxesTheirMail) {
  MailConfig c;
  c.Domains = {"a.de", "b.de"};
  MailBox fwd = box("fwd@a.de", "{H}");
  fwd.Forward = {"out@z.de"};
  MailBox locked = box("locked@a.de", "{H}");
  locked.Disabled = true;
  c.Boxes = {box("anna@a.de", "{H}"), fwd, locked, box("bert@b.de", "{H}")};
  c.Aliases = {MailAlias{"info@a.de", {"anna@a.de"}}};
  c.CatchAll = {{"a.de", "anna@a.de"}};
  EXPECT_EQ(hostagent::renderMaps(c).aliases,
            "fwd@a.de out@z.de\n"
            "info@a.de anna@a.de\n"
            "anna@a.de anna@a.de\n"
            "locked@a.de locked@a.de\n"
            "@a.de anna@a.de\n");
}

TEST(MailSieve, QuotingAndVacationScript) {
  EXPECT_EQ(hostagent::sieveQuote(""), "\"\"");
  EXPECT_EQ(hostagent::sieveQuote("Er sagte \"nein\" \\ ja"), "\"Er sagte \\\"nein\\\" \\\\ ja\"");
  // A line break stays as it is, since a quoted Sieve string may span lines. Only quotes and
  // backslashes are escaped.
  EXPECT_EQ(hostagent::sieveQuote("zwei\nZeilen"), "\"zwei\nZeilen\"");

  MailBox b = box("anna@a.de", "{H}");
  b.Reply = {false, "Urlaub", "Bin weg", ""};
  // While the reply is off the script is empty, even though subject and text are set.
  EXPECT_EQ(hostagent::renderSieve(b), "");
  b.Reply.On = true;
  EXPECT_EQ(hostagent::renderSieve(b),
            "require [\"vacation\", \"date\", \"relational\"];\n"
            "# verwaltet vom Panel – Abwesenheitsnotiz\n"
            "vacation :days 1 :subject \"Urlaub\" \"Bin weg\";\n");
  b.Reply.Until = "2026-08-31";
  // The last day is included: "le" still holds on 2026-08-31 and fails from 2026-09-01. Dates in
  // this form sort as text in calendar order.
  EXPECT_EQ(hostagent::renderSieve(b),
            "require [\"vacation\", \"date\", \"relational\"];\n"
            "# verwaltet vom Panel – Abwesenheitsnotiz\n"
            "if currentdate :value \"le\" \"date\" \"2026-08-31\" {\n"
            "  vacation :days 1 :subject \"Urlaub\" \"Bin weg\";\n"
            "}\n");
}

TEST(MailRspamd, OptionFiles) {
  // An empty or unknown level gets the medium values, and the names are case-sensitive, so "HIGH"
  // counts as unknown.
  const struct {
    const char* level;
    const char* want;
  } levels[] = {
      {"low", "reject = 20;\nadd_header = 9;\ngreylist = 6;\n"},
      {"medium", "reject = 15;\nadd_header = 6;\ngreylist = 4;\n"},
      {"high", "reject = 12;\nadd_header = 4.5;\ngreylist = 3;\n"},
      {"", "reject = 15;\nadd_header = 6;\ngreylist = 4;\n"},
      {"HIGH", "reject = 15;\nadd_header = 6;\ngreylist = 4;\n"},
  };
  for (const auto& l : levels) {
    EXPECT_EQ(hostagent::spamActions(l.level), std::string("# verwaltet vom Panel\n") + l.want) << l.level;
  }
  EXPECT_EQ(hostagent::greylistConf(true), "# verwaltet vom Panel\nenabled = true;\n");
  EXPECT_EQ(hostagent::greylistConf(false), "# verwaltet vom Panel\nenabled = false;\n");
  // Switched off, the file still has content, namely two comment lines and no clamav block.
  EXPECT_EQ(hostagent::antivirusConf(false), "# verwaltet vom Panel\n# Virenscanner aus\n");
  const std::string on = hostagent::antivirusConf(true);
  EXPECT_EQ(on.size(), 139u);
  EXPECT_EQ(on,
            "# verwaltet vom Panel\nclamav {\n  action = \"reject\";\n  type = \"clamav\";\n"
            "  servers = \"/var/run/clamav/clamd.ctl\";\n  symbol = \"CLAM_VIRUS\";\n}\n");
  EXPECT_EQ(hostagent::redisConf(), "# verwaltet vom Panel\nservers = \"127.0.0.1\";\n");
}

TEST(MailPostfix, MainSettingsInOrder) {
  MailConfig c;
  c.Hostname = "mail.example.de";
  c.MaxSizeMB = 25;
  // The recipient restrictions are one entry made of two adjacent literals. Postfix evaluates them
  // from left to right, so the check for disabled mailboxes must stand before the permits, or a
  // logged-in sender could still write to a locked mailbox.
  const std::vector<std::string> want = {
      "myhostname=mail.example.de",
      "mydestination=localhost",
      "virtual_mailbox_domains=hash:/etc/postfix/kovra/domains",
      "virtual_mailbox_maps=hash:/etc/postfix/kovra/mailboxes",
      "virtual_alias_maps=hash:/etc/postfix/kovra/aliases",
      "virtual_transport=lmtp:unix:private/dovecot-lmtp",
      "smtpd_sasl_type=dovecot",
      "smtpd_sasl_path=private/auth",
      "smtpd_tls_cert_file=/c.pem",
      "smtpd_tls_key_file=/k.pem",
      "smtpd_tls_security_level=may",
      "smtpd_tls_auth_only=yes",
      "smtp_tls_security_level=may",
      "smtpd_tls_protocols=!SSLv2,!SSLv3,!TLSv1,!TLSv1.1",
      "smtpd_tls_mandatory_protocols=!SSLv2,!SSLv3,!TLSv1,!TLSv1.1",
      "smtpd_relay_restrictions=permit_mynetworks,permit_sasl_authenticated,reject_unauth_destination",
      "smtpd_recipient_restrictions=check_recipient_access hash:/etc/postfix/kovra/disabled,"
      "permit_mynetworks,permit_sasl_authenticated,reject_unauth_destination",
      "smtpd_sender_login_maps=hash:/etc/postfix/kovra/senders",
      "smtpd_milters=inet:127.0.0.1:11332",
      "non_smtpd_milters=inet:127.0.0.1:11332",
      "milter_default_action=accept",
      "milter_protocol=6",
      "message_size_limit=26214400",
      "mailbox_size_limit=0",
      "disable_vrfy_command=yes",
      "smtpd_helo_required=yes",
  };
  EXPECT_EQ(hostagent::postfixSettings("/c.pem", "/k.pem", c), want);

  c.Hostname = "";
  c.MaxSizeMB = 0;
  const auto noHost = hostagent::postfixSettings("/c.pem", "/k.pem", c);
  // The buffer is zeroed and gethostname gets one byte less than its size, so the name stays
  // terminated even if it is cut off.
  char machine[256] = {};
  ASSERT_EQ(::gethostname(machine, sizeof machine - 1), 0);
  EXPECT_EQ(noHost[0], std::string("myhostname=") + machine);
  // Index 22 is the position of message_size_limit in the list above and shifts when a setting is
  // inserted before it. A size of 0 means 50 MB: 50 * 1048576 = 52428800.
  EXPECT_EQ(noHost[22], "message_size_limit=52428800");
}

TEST(MailPostfix, SizeLimitInBytes) {
  EXPECT_EQ(hostagent::messageSizeLimit(25), 26214400);
  EXPECT_EQ(hostagent::messageSizeLimit(0), 52428800);
  // A negative size is treated like 0 and gives the default.
  EXPECT_EQ(hostagent::messageSizeLimit(-3), 52428800);
  // No overflow into a negative limit that Postfix would refuse.
  EXPECT_GT(hostagent::messageSizeLimit(INT64_MAX), 0);
}

}  // namespace
