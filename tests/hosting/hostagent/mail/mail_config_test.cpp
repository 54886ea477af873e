// The one validation rule of the mail configuration, which both processes
// run, and the configuration's JSON form as the store and the agent see it.
#include "hosting/hostagent/mail/mail_config.h"

#include <gtest/gtest.h>

namespace {

using hostagent::MailAlias;
using hostagent::MailBox;
using hostagent::MailConfig;

// Checks the mail configuration without touching a mail server: what Validate() accepts, the text
// of the first error it reports, how addresses are split, and the exact JSON. base() builds a
// valid configuration, and each failure case changes a fresh copy of it, so an error can come only
// from that change. box() fills in a hash of accepted form, the scheme prefix and 108 letters. The
// JSON test writes one configuration, reads another and writes that again.
const std::string kBoxHash = "{SSHA512}" + std::string(108, 'A');

// Sets only the address and the hash, the two members the cases below show to be checked in a
// mailbox; the others keep their defaults.
MailBox box(const std::string& address) {
  MailBox b;
  b.Address = address;
  b.Hash = kBoxHash;
  return b;
}

// Two domains, a mailbox in each, an alias and a catch-all: valid.
MailConfig base() {
  MailConfig c;
  c.Hostname = "mail.example.de";
  c.Domains = {"example.de", "shop.example.org"};
  c.Boxes = {box("anna@example.de"), box("info@shop.example.org")};
  // One target is a mailbox of this configuration and the other lies in a foreign domain, so a
  // valid alias may lead outside.
  c.Aliases = {MailAlias{"kontakt@example.de", {"anna@example.de", "extern@elsewhere.net"}}};
  c.CatchAll = {{"example.de", "anna@example.de"}};
  return c;
}

// A configuration with nothing in it is valid, and so is one with domains and mailboxes but no
// host name: an empty name passes, while a wrong one such as localhost does not.
TEST(MailValidate, EmptyAndFullConfigurationsAreValid) {
  EXPECT_FALSE(MailConfig{}.Validate());
  MailConfig noHost = base();
  noHost.Hostname = "";
  EXPECT_FALSE(noHost.Validate());
  EXPECT_FALSE(base().Validate());
  MailConfig forwards = base();
  forwards.Boxes[0].Forward = {"someone@outside.example.com"};  // any domain, also elsewhere
  EXPECT_FALSE(forwards.Validate());
}

TEST(MailValidate, FirstFailureWithItsText) {
  struct Case {
    const char* name;
    // A plain function pointer is enough, because the lambdas in the table capture nothing and
    // convert to it.
    void (*change)(MailConfig&);
    const char* want;
  };
  const Case cases[] = {
      {"host name", [](MailConfig& c) { c.Hostname = "localhost"; }, "ungültiger Mail-Hostname"},
      {"domain", [](MailConfig& c) { c.Domains.push_back("Bad_Domain.de"); }, "ungültige Domain Bad_Domain.de"},
      {"host before domain",
       [](MailConfig& c) {
         // Host name and domain are both wrong here; the expected text fixes that the host name is
         // looked at first.
         c.Hostname = "-x.de";
         c.Domains = {"nope"};
       },
       "ungültiger Mail-Hostname"},
      {"upper case", [](MailConfig& c) { c.Boxes[0].Address = "Anna@example.de"; }, "ungültige Adresse Anna@example.de"},
      {"domain not enabled", [](MailConfig& c) { c.Boxes[0].Address = "anna@other.de"; },
       "ungültige Adresse anna@other.de"},
      {"local part ends in a dot", [](MailConfig& c) { c.Boxes[0].Address = "anna.@example.de"; },
       "ungültige Adresse anna.@example.de"},
      {"local part begins with a plus", [](MailConfig& c) { c.Boxes[0].Address = "+anna@example.de"; },
       "ungültige Adresse +anna@example.de"},
      {"local part of 65 characters",
       [](MailConfig& c) { c.Boxes[0].Address = std::string(65, 'a') + "@example.de"; },
       "ungültige Adresse aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa@example.de"},
      {"no at sign", [](MailConfig& c) { c.Boxes[0].Address = "anna"; }, "ungültige Adresse anna"},
      {"empty hash", [](MailConfig& c) { c.Boxes[1].Hash = ""; }, "Passwort von info@shop.example.org fehlt"},
      {"other scheme", [](MailConfig& c) { c.Boxes[1].Hash = "{PLAIN}" + std::string(108, 'A'); },
       "Passwort von info@shop.example.org fehlt"},
      {"forward", [](MailConfig& c) { c.Boxes[0].Forward = {"ok@x.de", "kaputt"}; }, "ungültige Weiterleitung kaputt"},
      {"second mailbox twice",
       [](MailConfig& c) { c.Boxes.push_back(box("anna@example.de")); }, "anna@example.de doppelt"},
      {"alias of a mailbox", [](MailConfig& c) { c.Aliases[0].Address = "anna@example.de"; },
       "ungültige Weiterleitung anna@example.de"},
      {"alias twice", [](MailConfig& c) { c.Aliases.push_back(c.Aliases[0]); },
       "ungültige Weiterleitung kontakt@example.de"},
      {"alias without targets", [](MailConfig& c) { c.Aliases[0].Targets.clear(); },
       "ungültige Weiterleitung kontakt@example.de"},
      {"alias of a domain not enabled", [](MailConfig& c) { c.Aliases[0].Address = "a@other.de"; },
       "ungültige Weiterleitung a@other.de"},
      {"alias target", [](MailConfig& c) { c.Aliases[0].Targets.push_back("X@Y.de"); }, "ungültiges Ziel X@Y.de"},
      {"catch-all of a domain not enabled", [](MailConfig& c) { c.CatchAll["other.de"] = "anna@example.de"; },
       "ungültige Sammeladresse für other.de"},
      {"catch-all target", [](MailConfig& c) { c.CatchAll["example.de"] = "niemand"; },
       "ungültige Sammeladresse für example.de"},
  };
  for (const auto& tc : cases) {
    // A fresh copy for each case keeps one change from leaking into the next.
    MailConfig c = base();
    tc.change(c);
    // The function base() does not hide the namespace of the same name here, since a name before
    // :: is looked up only among namespaces, types and templates.
    base::Error e = c.Validate();
    EXPECT_EQ(e.text(), tc.want) << tc.name;
  }
}

TEST(MailValidate, SplitAddressAtTheFirstAt) {
  EXPECT_EQ(hostagent::splitAddr("anna@example.de"), (std::pair<std::string, std::string>{"anna", "example.de"}));
  EXPECT_EQ(hostagent::splitAddr("a@b@c.de"), (std::pair<std::string, std::string>{"a", "b@c.de"}));
  EXPECT_EQ(hostagent::splitAddr("anna"), (std::pair<std::string, std::string>{"anna", ""}));
  // The home turns the address round: the domain is the outer folder and the local part the inner
  // one.
  EXPECT_EQ(hostagent::mailHome("anna@example.de"), "/var/vmail/example.de/anna");
}

// Fixes the JSON form in both directions. Key names and their order count, as the text is compared
// whole.
TEST(MailConfigJSON, KeysAndLeftOutMembers) {
  MailConfig c;
  c.Hostname = "mail.example.de";
  c.Domains = {"example.de"};
  MailBox b = box("anna@example.de");
  b.QuotaMB = 2048;
  c.Boxes = {b};
  c.SpamLevel = "high";
  c.MaxSizeMB = 25;
  const std::string text = base::json::Marshal(c);
  // Members such as forward, disabled, until and catch_all are left out while empty or false, but
  // keep_copy, greylist and the empty list of aliases are still written. Giving one of the latter
  // the leave-out rule would change this text.
  EXPECT_EQ(text,
            R"({"hostname":"mail.example.de","domains":["example.de"],"boxes":[{"address":"anna@example.de","hash":")" +
                kBoxHash +
                R"(","quota_mb":2048,"keep_copy":false,"autoreply":{"on":false,"subject":"","text":""}}],"aliases":[],)"
                R"("spam_level":"high","greylist":false,"antivirus":false,"max_size_mb":25})");

  MailConfig back;
  // Members missing from the input, such as quota_mb and spam_level, are no error. Parsing does
  // not judge the values either: the hash is just "x" here.
  ASSERT_FALSE(base::json::Unmarshal(
      R"({"hostname":"h.de","domains":["h.de"],"catch_all":{"h.de":"a@h.de"},"boxes":[{"address":"a@h.de",)"
      R"("hash":"x","forward":["b@c.de"],"keep_copy":true,"disabled":true,)"
      R"("autoreply":{"on":true,"subject":"Weg","text":"Bis bald","until":"2026-12-31"}}],)"
      R"("aliases":[{"address":"k@h.de","targets":["a@h.de"]}],"greylist":true,"max_size_mb":10})",
      back));
  EXPECT_EQ(back.CatchAll.at("h.de"), "a@h.de");
  ASSERT_EQ(back.Boxes.size(), 1u);
  EXPECT_TRUE(back.Boxes[0].Disabled);
  EXPECT_TRUE(back.Boxes[0].KeepCopy);
  EXPECT_EQ(back.Boxes[0].Forward, std::vector<std::string>{"b@c.de"});
  EXPECT_EQ(back.Boxes[0].Reply.Until, "2026-12-31");
  EXPECT_EQ(back.Aliases[0].Targets, std::vector<std::string>{"a@h.de"});
  EXPECT_TRUE(back.Greylist);
  EXPECT_EQ(back.MaxSizeMB, 10);
  // Written again, the members left out of the first text appear, because they now hold a value.
  const std::string again = base::json::Marshal(back);
  EXPECT_NE(again.find(R"("catch_all":{"h.de":"a@h.de"})"), std::string::npos) << again;
  EXPECT_NE(again.find(R"("disabled":true)"), std::string::npos) << again;
}

}  // namespace
