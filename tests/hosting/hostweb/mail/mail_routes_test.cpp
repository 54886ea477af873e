// The mail routes against an agent served from this process with its
// actions scripted: what they refuse, what they send to the agent, what the
// store keeps and logs, and that simultaneous changes lose nothing.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <thread>

#include <gtest/gtest.h>

#include "agent/jobs.h"
#include "base/identity.h"
#include "hosting/hostagent/mail/mail_config.h"
#include "hosting/hostweb/h.h"
#include "hosting/hostweb/mail/mail_refresh.h"
#include "hosting/hostweb/mail/mail_state.h"
#include "support/scripted_agent.h"

namespace hostweb {
namespace {

namespace json = base::json;
using testenv::HandlerCall;
using testenv::HandlerReply;

// Scripted answer to mail.status for a server that is there. The member that matters to the saves
// is "installed": with it true a change goes through mail.apply before it is stored, without it
// the routes only check the change locally.
const char* kInstalled = R"({"installed":true,"services":{"postfix":"active"},"hostname":"mail.web.test","cert_ok":true,"webmail":false,"webmail_port":8445,"antivirus":false})";
// Has only the form of a stored hash: the prefix and 108 characters, made from no password. Boxes
// that go through a save carry it, while tests that only read or count mailboxes get by with "h"
// or "x".
const std::string kHash = "{SSHA512}" + std::string(108, 'A');

// Answers and recorded calls outlive a single call of this function, so all tests share one agent
// and one store. That is why SetUp clears both. An action that is missing from this list has no
// script to answer it.
testenv::ScriptedAgent& mailAgent() {
  return testenv::ScriptedAgent::get({"mail.status", "mail.apply", "mail.install", "mail.cert", "mail.webmail",
                                      "mail.antivirus", "mail.dkim", "mail.usage", "mail.purge", "mail.queue",
                                      "mail.queue.action", "mail.log"});
}

// An action that starts a job, which ends as the test says when it says.
struct JobGate {
  // Guards open and error, which the test thread writes and the job's thread reads.
  std::mutex mu;
  std::condition_variable cv;
  // Goes from false to true once and never back, so a gate serves one ending. Another job with
  // another outcome needs a gate of its own.
  bool open = false;
  std::string error;
  // An empty text lets the job succeed, any other becomes its error. Both members are set under
  // the lock, so a job that sees open also sees the error that belongs to it. Releasing before the
  // job waits is allowed, as the wait looks at open first.
  void release(std::string err) {
    {
      std::lock_guard<std::mutex> l(mu);
      error = std::move(err);
      open = true;
    }
    cv.notify_all();
  }
};

// Without a gate the job ends by itself at once. With one it stays running until release. Both
// lambdas hold the shared pointer by value, so the gate lives as long as the script or a job can
// still reach it, even after the test body has returned.
testenv::ScriptedAgent::Answer jobOf(const std::string& type, std::shared_ptr<JobGate> gate = nullptr) {
  return [type, gate](const std::string&) -> base::Result<json::Raw> {
    // The answer comes back as soon as the job is started, with the reply that names it, and does
    // not wait for the end. The route can therefore reply 202 while the inner function is still
    // blocked on its gate.
    return agent::JobReply(agent::StartJob(type, type, [gate](agent::Writer&) -> base::Result<json::Raw> {
      if (!gate) return json::Raw("{}");
      std::unique_lock<std::mutex> l(gate->mu);
      // The predicate covers both a release that came before this wait and a spurious wake-up.
      // There is no time limit: a gate that nobody releases keeps its job running for good.
      gate->cv.wait(l, [&] { return gate->open; });
      if (!gate->error.empty()) return base::Error(gate->error);
      return json::Raw("{}");
    }));
  };
}

class MailRoutes : public ::testing::Test {
 protected:
  // The agent is reset first, so no script or recorded call of the test before is left, then the
  // store is emptied. Clearing Settings removes the mail document and the recorded build level
  // together. Each test starts with the single site web.test, mail switched off.
  void SetUp() override {
    mailAgent().reset();
    ASSERT_FALSE(mailAgent().st().Update([](store::Data& d) {
      d.Domains.clear();
      d.Activity.clear();
      d.Settings.clear();
      // An empty Error means success throughout these helpers, hence ASSERT_FALSE around every
      // Update.
      return base::Error();
    }));
    addSite("web.test");
  }

  // A new object for every call, holding nothing but the pointer to the server. What one request
  // leaves for the next must therefore have gone through the store or the server, and several
  // threads can call run and post at once without sharing a handler.
  static h x() { return h{&mailAgent().server()}; }

  // Calls the handler method directly, without routing. The path in the call is therefore just
  // "/", and values that a route would take from its pattern, such as name or addr, are handed
  // over in the call's map.
  static HandlerReply run(void (h::*method)(web::Request&, web::Response&), HandlerCall call) {
    h self = x();
    return testenv::RunHandler([&](web::Request& r, web::Response& w) { (self.*method)(r, w); }, call);
  }
  // For the routes below a site: the name goes in as path value and defaults to the site made by
  // SetUp. Tests pass "weg.test", which is never added, to reach the 404 branch.
  static HandlerReply post(void (h::*method)(web::Request&, web::Response&), const std::string& body,
                           const std::string& name = "web.test") {
    return run(method, {"/", {{"name", name}}, body});
  }
  // Unmarshal returns an error that is true on failure, so each part of the condition means "no
  // readable error text". The whole body is then returned instead, and a failed comparison shows
  // what the route really answered.
  static std::string errorOf(const HandlerReply& r) {
    json::Object o;
    std::string e;
    if (json::Unmarshal(r.body, o) || !o.has("error") || json::Unmarshal(o.members().at("error").text, e)) return r.body;
    return e;
  }

  // The list is sorted again after each insertion, so sites added later still appear by name, as
  // the overview test expects with alpha.test before web.test. A failed ASSERT in here leaves only
  // this helper; the calling test goes on.
  static void addSite(const std::string& name) {
    ASSERT_FALSE(mailAgent().st().Update([&](store::Data& d) {
      store::Domain s;
      s.Name = name;
      s.PHP = "8.2";
      d.Domains.push_back(s);
      d.SortDomains();
      return base::Error();
    }));
  }
  static void removeSite(const std::string& name) {
    ASSERT_FALSE(mailAgent().st().Update([&](store::Data& d) {
      std::erase_if(d.Domains, [&](const store::Domain& s) { return s.Name == name; });
      return base::Error();
    }));
  }
  // Writes the text as it is, past every check of the routes. That is how tests get documents into
  // the store that no save would accept: cut-off JSON, wrong types, domains without a site,
  // addresses the mail server refuses.
  static void storeMail(const std::string& doc) {
    ASSERT_FALSE(mailAgent().st().Update([&](store::Data& d) {
      d.Settings["mail"] = doc;
      return base::Error();
    }));
  }
  static std::string storedMail() {
    std::string out = "<none>";
    mailAgent().st().View([&](const store::Data& d) {
      if (auto it = d.Settings.find("mail"); it != d.Settings.end()) out = it->second;
    });
    return out;
  }
  // Decodes the document alone, without looking at the list of sites. mailState() in contrast
  // drops domains that are no site any more, so use this one to check what is really kept.
  static MailState stored() { return decodeMailState(storedMail()); }
  // Entries come in the store's order, newest first, which lastActivity relies on when it takes
  // the front. With nothing logged that one returns an empty text.
  static std::vector<std::string> activity() {
    std::vector<std::string> out;
    mailAgent().st().View([&](const store::Data& d) {
      for (const auto& a : d.Activity) out.push_back(a.Text);
    });
    return out;
  }
  static std::string lastActivity() {
    auto all = activity();
    return all.empty() ? "" : all.front();
  }
  // Keeps the stored order, so comparing the result with a list also checks that mailboxes are
  // sorted after a save.
  static std::vector<std::string> addresses(const MailState& st) {
    std::vector<std::string> out;
    for (const auto& b : st.Boxes) out.push_back(b.Address);
    return out;
  }
  // Has to be called again after mailAgent().reset(), which returns the agent to reporting no mail
  // server.
  static void installed() { mailAgent().reply("mail.status", kInstalled); }
};

TEST_F(MailRoutes, StateDefaultsAndWhatReachesTheAgent) {
  MailState none = x().mailState();
  EXPECT_EQ(none.SpamLevel, "medium");
  EXPECT_TRUE(none.Greylist);
  EXPECT_EQ(none.MaxSizeMB, 50);
  EXPECT_FALSE(none.Antivirus);
  EXPECT_TRUE(none.CatchAll.empty());
  EXPECT_TRUE(none.Domains.empty() && none.Boxes.empty() && none.Aliases.empty() && none.Hostname.empty());
  // Text that is no JSON decodes to the same defaults as a missing setting. This holds for reading
  // only: a save on top of unreadable text is refused, as ADamagedSettingIsRefusedNeverOverwritten
  // shows.
  EXPECT_EQ(x().mailState().SpamLevel, decodeMailState("kein json").SpamLevel);

  // Lists stored as null read as empty; a member missing keeps its default.
  storeMail(R"({"hostname":"mail.web.test","domains":["gone.test","web.test"],"boxes":null,"aliases":null,"spam_level":"high"})");
  MailState st = x().mailState();
  EXPECT_EQ(st.Domains, std::vector<std::string>{"web.test"}) << "a domain that is no site any more is dropped";
  EXPECT_TRUE(st.Boxes.empty());
  EXPECT_EQ(st.SpamLevel, "high");
  EXPECT_TRUE(st.Greylist);
  EXPECT_EQ(st.MaxSizeMB, 50);

  // Only what belongs to an enabled domain goes to the agent; the state
  // keeps the rest.
  addSite("off.test");
  st.Domains = {"web.test"};
  for (const char* a : {"a@off.test", "b@web.test", "nodomain"}) {
    hostagent::MailBox box;
    box.Address = a;
    box.Hash = kHash;
    st.Boxes.push_back(box);
  }
  st.Aliases = {{"x@off.test", {"y@z.test"}}, {"info@web.test", {"b@web.test"}}};
  st.CatchAll = {{"off.test", "ungültig"}, {"web.test", "b@web.test"}};
  // The filter works on the copy that goes to the agent and leaves st untouched. Boxes and aliases
  // are picked by the domain of their address, catch-alls by their key.
  hostagent::MailConfig cfg = st.config();
  ASSERT_EQ(cfg.Boxes.size(), 1u);
  EXPECT_EQ(cfg.Boxes[0].Address, "b@web.test");
  ASSERT_EQ(cfg.Aliases.size(), 1u);
  EXPECT_EQ(cfg.Aliases[0].Address, "info@web.test");
  EXPECT_EQ(cfg.CatchAll, (std::map<std::string, std::string>{{"web.test", "b@web.test"}}));
  EXPECT_EQ(cfg.Hostname, "mail.web.test");
  EXPECT_EQ(cfg.SpamLevel, "high");

  // The switched-off domain's invalid catch-all is never checked.
  web::Request req;
  req.user = "admin";
  // The second argument is the text for the activity list; an empty one saves without an entry.
  // The check covers the filtered configuration, so neither the invalid catch-all of off.test nor
  // the address "nodomain" stops the save.
  ASSERT_FALSE(x().saveMail(req, "", st).err);
  EXPECT_TRUE(activity().empty()) << "no entry for an empty text";
  MailState back = stored();
  EXPECT_EQ(back.Boxes.size(), 3u);
  EXPECT_EQ(back.CatchAll.at("off.test"), "ungültig");
  EXPECT_EQ(back.Domains, std::vector<std::string>{"web.test"});
  EXPECT_EQ(storedMail().find("gone.test"), std::string::npos) << "gone from the document after the save";
  EXPECT_TRUE(mailAgent().calls("mail.apply").empty()) << "no mail server: only checked";
}

// At the first start of a build level the stored configuration is applied
// once while the mail server is installed; a failure is tried again at the
// next start, a setting that does not read is never applied.
TEST_F(MailRoutes, StartAppliesTheStoredConfigurationOncePerLevel) {
  auto level = [] {
    std::string out = "<none>";
    mailAgent().st().View([&](const store::Data& d) {
      if (auto it = d.Settings.find("mail_level"); it != d.Settings.end()) out = it->second;
    });
    return out;
  };
  web::Server& server = mailAgent().server();
  // Sets the level back by hand, so the next refreshMail takes the start for the first one of a
  // new build. Without this it would return early, because the case before has already recorded
  // the current level.
  auto levelOne = [] {
    ASSERT_FALSE(mailAgent().st().Update([](store::Data& d) {
      d.Settings["mail_level"] = "1";
      return base::Error();
    }));
  };
  // A Postfix the panel did not install (no stored host name) is left alone.
  installed();
  storeMail(R"({"domains":["web.test"]})");
  refreshMail(server);
  EXPECT_TRUE(mailAgent().calls("mail.apply").empty());
  // The level is recorded although nothing was applied: leaving a foreign Postfix alone counts as
  // done, not as a failure to be tried again.
  EXPECT_EQ(level(), base::BuildLevel);

  levelOne();
  // Also forgets the calls recorded so far, which is why the list of mail.status calls below can
  // be compared as a whole with a single entry.
  mailAgent().reset();  // no mail server
  storeMail(R"({"hostname":"mail.web.test","domains":["web.test"],"boxes":[{"address":"anna@web.test","hash":")" +
            kHash + R"("}]})");
  refreshMail(server);
  EXPECT_EQ(mailAgent().calls("mail.status"), std::vector<std::string>{R"({"hostname":"mail.web.test"})"});
  EXPECT_TRUE(mailAgent().calls("mail.apply").empty());
  EXPECT_EQ(level(), base::BuildLevel);

  levelOne();
  installed();
  // Only a failed apply keeps the old level. The two cases before, no host name and no mail
  // server, recorded the new one without any apply.
  mailAgent().fail("mail.apply", "postmap: fatal: Tabelle kaputt");
  refreshMail(server);
  EXPECT_EQ(mailAgent().calls("mail.apply").size(), 1u);
  EXPECT_EQ(level(), "1") << "tried again at the next start";

  // A null answer removes the scripted failure and brings back the default success, but keeps the
  // recorded calls. Of the 2 calls counted below, one is therefore the failed attempt and one the
  // successful retry; the second refreshMail in a row sends nothing.
  mailAgent().answer("mail.apply", nullptr);
  refreshMail(server);
  refreshMail(server);
  auto sent = mailAgent().calls("mail.apply");
  ASSERT_EQ(sent.size(), 2u) << "once per level";
  hostagent::MailConfig cfg;
  ASSERT_FALSE(json::Unmarshal(sent.back(), cfg));
  ASSERT_EQ(cfg.Boxes.size(), 1u);
  EXPECT_EQ(cfg.Boxes[0].Address, "anna@web.test");
  EXPECT_EQ(level(), base::BuildLevel);
  EXPECT_TRUE(activity().empty()) << "no change of the administrator's";

  // Valid JSON, but "domains" is a number. The level is erased so that the refresh does not stop
  // early for that reason. It must then neither apply nor record a level, so a mended setting gets
  // its turn at a later start.
  storeMail(R"({"domains": 3})");
  ASSERT_FALSE(mailAgent().st().Update([](store::Data& d) {
    d.Settings.erase("mail_level");
    return base::Error();
  }));
  refreshMail(server);
  EXPECT_EQ(mailAgent().calls("mail.apply").size(), 2u) << "a setting that does not read is not applied";
  EXPECT_EQ(level(), "<none>");
}

TEST_F(MailRoutes, SaveAppliesWhenInstalledAndStoresNothingWhenRefused) {
  // Has no host name, so the mail.status request further down carries an empty one. The text is
  // kept in before and compared byte for byte, which shows that a refused change does not even
  // write the same state again in another form.
  storeMail(R"({"domains":["web.test"],"spam_level":"low","boxes":[{"address":"keep@web.test","hash":")" + kHash + R"("}]})");
  const std::string before = storedMail();
  // Not installed (or the agent cannot tell): the local check refuses.
  mailAgent().fail("mail.status", "Agent nicht erreichbar");
  auto bad = post(&h::mailAliasSave, R"({"local":"Info","targets":["nicht gültig"]})");
  EXPECT_EQ(bad.status, 400);
  // The text comes from the local check, since mail.apply was never called. An agent that cannot
  // be asked for its status is treated like a server without mail: the change is checked, and a
  // valid one could still be stored.
  EXPECT_EQ(errorOf(bad), "ungültiges Ziel nicht gültig");
  EXPECT_EQ(storedMail(), before);
  EXPECT_TRUE(mailAgent().calls("mail.apply").empty());

  installed();
  mailAgent().fail("mail.apply", "postmap: fatal: Tabelle kaputt");
  auto refused = post(&h::mailAliasSave, R"({"local":"info","targets":["keep@web.test"]})");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(errorOf(refused), "postmap: fatal: Tabelle kaputt");
  EXPECT_EQ(storedMail(), before);
  EXPECT_TRUE(activity().empty());

  mailAgent().answer("mail.apply", nullptr);
  ASSERT_EQ(post(&h::mailAliasSave, R"({"local":"info","targets":["keep@web.test"]})").status, 200);
  EXPECT_EQ(mailAgent().calls("mail.status").back(), R"({"hostname":""})");
  auto sent = mailAgent().calls("mail.apply");
  // The first call is the one refused above, the second the accepted one. back() therefore holds
  // the configuration that led to the stored state: the new alias together with the mailbox and
  // spam level that were there before.
  ASSERT_EQ(sent.size(), 2u);
  hostagent::MailConfig cfg;
  ASSERT_FALSE(json::Unmarshal(sent.back(), cfg));
  EXPECT_EQ(cfg.Aliases.size(), 1u);
  EXPECT_EQ(cfg.Boxes.size(), 1u);
  EXPECT_EQ(cfg.SpamLevel, "low");
  EXPECT_EQ(sent.back().find("\"email\""), std::string::npos) << "the agent gets the configuration, not the state";
  EXPECT_EQ(lastActivity(), "Weiterleitung gespeichert: info@web.test");
}

// Once the agent has put the new tables in force, a later step that did
// not take (a read-only rspamd folder, a reload) does not refuse the
// change: the store follows the server, and the administrator reads what
// did not take in the reply and the journal.
TEST_F(MailRoutes, WhatTheServerDidNotTakeIsToldWhileTheChangeIsStored) {
  installed();
  storeMail(R"({"domains":["web.test"],"spam_level":"low"})");
  const std::string warning = "/etc/rspamd/local.d/actions.conf nicht geschrieben, es gilt weiter die bisherige "
                              "Fassung: open: Read-only file system";
  // "changed" and "warnings" are separate lists in the agent's reply. Only the warnings come back
  // to the administrator; the body compared below has no trace of the changed file.
  mailAgent().reply("mail.apply", R"({"ok":true,"changed":["/etc/postfix/kovra/aliases neu geschrieben"],"warnings":[")" +
                                    warning + R"("]})");
  testing::internal::CaptureStderr();
  auto r = run(&h::mailSettings, {"/", {}, R"({"hostname":"mail.web.test","spam_level":"high","max_size_mb":20})"});
  // The capture is ended before the first ASSERT. A failed ASSERT leaves the test at once and
  // would otherwise leave stderr captured for the tests that follow.
  const std::string journal = testing::internal::GetCapturedStderr();
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"ok":true,"warnings":[")" + warning + R"("]})");
  EXPECT_EQ(stored().SpamLevel, "high");
  EXPECT_EQ(lastActivity(), "E-Mail-Einstellungen gespeichert");
  EXPECT_NE(journal.find("E-Mail: nicht übernommen: " + warning + "\n"), std::string::npos) << journal;

  // A reply it cannot read is no reason to store something else than the
  // server now runs.
  mailAgent().reply("mail.apply", R"({"ok":true,"warnings":3})");
  auto odd = post(&h::mailAliasSave, R"({"local":"info","targets":["a@c.test"]})");
  EXPECT_EQ(odd.status, 200) << odd.body;
  // With "warnings" of the wrong type the route answers as if there were none, and the alias is
  // stored all the same. An "ok" from the agent decides about storing, the lists only about what
  // is told.
  EXPECT_EQ(odd.body, R"({"ok":true})");
  EXPECT_EQ(stored().Aliases.size(), 1u);
}

// The refresh at start tells the journal every setting and file that the
// apply changed, from which value to which, and what did not take.
TEST_F(MailRoutes, TheRefreshAtStartSaysWhatItChanged) {
  installed();
  storeMail(R"({"hostname":"mail.web.test","domains":["web.test"]})");
  mailAgent().reply("mail.apply", R"({"ok":true,"changed":["message_size_limit: 20971520 → 52428800",)"
                                R"("/etc/rspamd/local.d/dkim_signing.conf neu geschrieben"],)"
                                R"("warnings":["dovecot nicht neu geladen: systemctl: inactive"]})");
  // No level is stored after SetUp, so this refresh counts as the first start of the build and
  // does apply.
  testing::internal::CaptureStderr();
  refreshMail(mailAgent().server());
  const std::string journal = testing::internal::GetCapturedStderr();
  const std::string level = base::BuildLevel;
  // Each entry of "changed" and of "warnings" gets a line of its own with the build level,
  // followed by the closing line. The search is for whole lines with their line break but not for
  // their order.
  for (const std::string& line : {
           "E-Mail beim Start von Stand " + level + " neu gesetzt: message_size_limit: 20971520 → 52428800\n",
           "E-Mail beim Start von Stand " + level + " neu gesetzt: /etc/rspamd/local.d/dkim_signing.conf neu geschrieben\n",
           "E-Mail beim Start von Stand " + level + " nicht übernommen: dovecot nicht neu geladen: systemctl: inactive\n",
           "E-Mail-Konfiguration für Stand " + level + " neu angewendet\n",
       }) {
    EXPECT_NE(journal.find(line), std::string::npos) << line << "\nin:\n" << journal;
  }

  // The first refresh has recorded the level. Unless it is erased, the second would send nothing
  // and there would be no journal to look at.
  ASSERT_FALSE(mailAgent().st().Update([](store::Data& d) {
    d.Settings.erase("mail_level");
    return base::Error();
  }));
  mailAgent().answer("mail.apply", nullptr);
  testing::internal::CaptureStderr();
  refreshMail(mailAgent().server());
  const std::string quiet = testing::internal::GetCapturedStderr();
  EXPECT_EQ(quiet.find("neu gesetzt"), std::string::npos) << quiet;
  EXPECT_NE(quiet.find("E-Mail-Konfiguration für Stand " + level + " neu angewendet – nichts geändert\n"),
            std::string::npos)
      << quiet;
}

// A setting that does not read any more is never replaced by the defaults:
// every save is refused, nothing is applied, and the text stays for mending.
TEST_F(MailRoutes, ADamagedSettingIsRefusedNeverOverwritten) {
  installed();
  const std::string whole =
      R"({"domains":["web.test"],"boxes":[{"address":"keep@web.test","hash":")" + kHash + R"("}],"spam_level":"low"})";
  // Two kinds of damage: the first half of a valid document, which is no JSON at all, and complete
  // JSON in which "boxes" is a text instead of a list. Both must be refused with the same opening
  // words, so the type error may not pass as an empty list.
  const std::string damaged[] = {whole.substr(0, whole.size() / 2), R"({"domains":["web.test"],"boxes":"keep@web.test"})"};
  for (const std::string& doc : damaged) {
    storeMail(doc);
    // Each of the 2 documents meets all 4 routes that change the state, with a body that is valid
    // by itself. The refusals can thus come only from the stored text.
    for (auto [route, body] : {std::pair{&h::mailBoxSave, R"({"local":"neu","password":"geheim-12345","new":true})"},
                               std::pair{&h::mailAliasSave, R"({"local":"info","targets":["a@c.test"]})"},
                               std::pair{&h::mailSettings, R"({"hostname":"mail.web.test","spam_level":"high","max_size_mb":20})"},
                               std::pair{&h::mailDomainSet, R"({"on":true})"}}) {
      auto r = post(route, body);
      EXPECT_EQ(r.status, 400) << doc << " " << body;
      // rfind with position 0 asks whether the text starts this way. What follows the bracket is
      // the parser's message, which differs between the two documents.
      EXPECT_EQ(errorOf(r).rfind("Mail-Einstellungen beschädigt – die gespeicherte Einstellung „mail“ ist nicht lesbar (", 0),
                0u)
          << errorOf(r);
      EXPECT_EQ(storedMail(), doc);
    }
  }
  EXPECT_TRUE(mailAgent().calls("mail.apply").empty());
  EXPECT_TRUE(activity().empty());
  // Mended, saving works again.
  storeMail(whole);
  ASSERT_EQ(post(&h::mailBoxSave, R"({"local":"neu","password":"geheim-12345","new":true})").status, 200);
  EXPECT_EQ(addresses(stored()), (std::vector<std::string>{"keep@web.test", "neu@web.test"}));
}

TEST_F(MailRoutes, SimultaneousChangesAreAllKept) {
  installed();
  // Every apply takes a while, as a real reload does: without one lock from
  // load to store the changes would overwrite each other.
  mailAgent().answer("mail.apply", [](const std::string&) -> base::Result<json::Raw> {
    // Holds each change in the middle between loading and storing, so that overlapping requests
    // really meet there. With the 8 changes taking turns, the sleeps alone add up to about half a
    // second.
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    return json::Raw("{\"ok\":true}");
  });
  std::vector<std::thread> threads;
  // Counted in an atomic and checked after the joins, since the threads finish in any order and at
  // the same time.
  std::atomic<int> ok{0};
  for (int i = 0; i < 6; ++i) {
    threads.emplace_back([i, &ok] {
      auto r = post(&h::mailBoxSave, R"({"local":"user)" + std::to_string(i) + R"(","password":"geheim-12345","new":true})");
      if (r.status == 200) ++ok;
    });
  }
  threads.emplace_back([&ok] {
    if (post(&h::mailDomainSet, R"({"on":true})").status == 200) ++ok;
  });
  threads.emplace_back([&ok] {
    if (post(&h::mailSettings, R"({"hostname":"mail.web.test","spam_level":"high","max_size_mb":20})").status == 200) ++ok;
  });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 8);
  MailState st = stored();
  // The threads may be served in any order, but the list is sorted at each save, so the result is
  // fixed. A lost update would show as a missing user, an empty Domains or a default in the
  // settings.
  EXPECT_EQ(addresses(st), (std::vector<std::string>{"user0@web.test", "user1@web.test", "user2@web.test",
                                                     "user3@web.test", "user4@web.test", "user5@web.test"}));
  EXPECT_EQ(st.Domains, std::vector<std::string>{"web.test"});
  EXPECT_EQ(st.Hostname, "mail.web.test");
  EXPECT_EQ(st.MaxSizeMB, 20);
  // 6 mailboxes, one domain switch and one settings change: each has left its own entry, so the
  // activity list loses nothing either.
  EXPECT_EQ(activity().size(), 8u);
}

TEST_F(MailRoutes, Settings) {
  // The antivirus flag and the alias are no part of the settings form. They are stored beforehand
  // to show that saving the form changes its own members and does not replace the document.
  storeMail(R"({"domains":["web.test"],"antivirus":true,"aliases":[{"address":"a@web.test","targets":["b@c.test"]}]})");
  // 0 and 501 lie just outside the permitted size; 500 and 1 are accepted further down. A size
  // given as text fails earlier, when the body is read, and so gets the general message. A missing
  // host name is no error, as the spam level is what gets named.
  struct Case {
    std::string body, error;
  } refusals[] = {
      {R"({"hostname":"mail..test","spam_level":"low","max_size_mb":10})", "Mail-Hostname ungültig – z. B. mail.beispiel.de"},
      {R"({"spam_level":"mittel","max_size_mb":10})", "ungültige Spam-Stufe"},
      {R"({"spam_level":"low","max_size_mb":0})", "Mailgröße zwischen 1 und 500 MB"},
      {R"({"spam_level":"low","max_size_mb":501})", "Mailgröße zwischen 1 und 500 MB"},
      {R"({"spam_level":"low","max_size_mb":"10"})", "ungültige Anfrage"},
  };
  const std::string before = storedMail();
  for (const auto& c : refusals) {
    auto r = run(&h::mailSettings, {"/", {}, c.body});
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(errorOf(r), c.error) << c.body;
  }
  EXPECT_EQ(storedMail(), before);

  // The host name is trimmed and put in lower case before it is checked and stored: "
  // MAIL.Web.Test " becomes "mail.web.test". The e-mail address loses its outer spaces too.
  auto ok = run(&h::mailSettings, {"/", {}, R"({"hostname":"  MAIL.Web.Test ","email":" ich@web.test ","spam_level":"high","greylist":false,"max_size_mb":500})"});
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.body, R"({"ok":true})");
  MailState st = stored();
  EXPECT_EQ(st.Hostname, "mail.web.test");
  EXPECT_EQ(st.Email, "ich@web.test");
  EXPECT_EQ(st.SpamLevel, "high");
  EXPECT_FALSE(st.Greylist);
  EXPECT_EQ(st.MaxSizeMB, 500);
  EXPECT_TRUE(st.Antivirus) << "not a member of the settings";
  EXPECT_EQ(st.Aliases.size(), 1u);
  EXPECT_EQ(lastActivity(), "E-Mail-Einstellungen gespeichert");

  ASSERT_EQ(run(&h::mailSettings, {"/", {}, R"({"hostname":"","spam_level":"low","max_size_mb":1})"}).status, 200);
  EXPECT_EQ(stored().Hostname, "");

  // What the agent's check refuses is not stored either.
  installed();
  mailAgent().fail("mail.apply", "ungültige Sammeladresse für web.test");
  auto refused = run(&h::mailSettings, {"/", {}, R"({"hostname":"mx.web.test","spam_level":"low","max_size_mb":5})"});
  EXPECT_EQ(errorOf(refused), "ungültige Sammeladresse für web.test");
  // Still the empty name from the save before. "mx.web.test" passed the route's own check but was
  // refused by the agent, and storing comes after that.
  EXPECT_EQ(stored().Hostname, "");
}

TEST_F(MailRoutes, InstallationJobs) {
  mailAgent().answer("mail.install", jobOf("mail.install"));
  mailAgent().answer("mail.cert", jobOf("mail.cert"));
  mailAgent().answer("mail.webmail", jobOf("mail.webmail"));
  // Nothing starts before the host name (and for the certificate the
  // e-mail address) is stored.
  auto noHost = run(&h::mailInstall, {});
  EXPECT_EQ(noHost.status, 400);
  EXPECT_EQ(errorOf(noHost), "bitte zuerst den Mail-Hostnamen speichern");
  // The host name is there but no e-mail address, so the certificate is refused while the
  // installation may start. The box in off.test belongs to no enabled domain and must be missing
  // from what mail.install receives.
  storeMail(R"({"hostname":"mail.web.test","domains":["web.test"],"boxes":[{"address":"a@web.test","hash":"x"},{"address":"b@off.test","hash":"y"}]})");
  EXPECT_EQ(errorOf(run(&h::mailCert, {})), "Mail-Hostname und E-Mail für Let's Encrypt fehlen");
  EXPECT_TRUE(mailAgent().calls("mail.install").empty());
  EXPECT_TRUE(mailAgent().calls("mail.cert").empty());

  auto install = run(&h::mailInstall, {});
  EXPECT_EQ(install.status, 202) << install.body;
  // The job's id differs from run to run, so only the start of the reply is compared.
  EXPECT_EQ(install.body.rfind(R"({"job":")", 0), 0u) << install.body;
  EXPECT_EQ(lastActivity(), "E-Mail-Server wird installiert");
  hostagent::MailConfig sent;
  ASSERT_FALSE(json::Unmarshal(mailAgent().calls("mail.install").at(0), sent));
  ASSERT_EQ(sent.Boxes.size(), 1u) << "the configuration to apply, not the whole state";
  EXPECT_EQ(sent.Boxes[0].Address, "a@web.test");

  storeMail(R"({"hostname":"mail.web.test","email":"ich@web.test"})");
  EXPECT_EQ(run(&h::mailCert, {}).status, 202);
  EXPECT_EQ(mailAgent().calls("mail.cert").at(0), R"({"email":"ich@web.test","hostname":"mail.web.test"})");
  EXPECT_EQ(lastActivity(), "Zertifikat für mail.web.test angefordert");

  // An empty document on purpose: webmail may be installed without a host name, which is then sent
  // as an empty text, unlike the installation and the certificate above.
  storeMail("{}");
  EXPECT_EQ(run(&h::mailWebmail, {}).status, 202);
  EXPECT_EQ(mailAgent().calls("mail.webmail").at(0), R"({"hostname":""})");
  EXPECT_EQ(lastActivity(), "Webmail wird installiert");

  mailAgent().fail("mail.webmail", "Agent nicht erreichbar");
  auto down = run(&h::mailWebmail, {});
  EXPECT_EQ(down.status, 400);
  EXPECT_EQ(errorOf(down), "Agent nicht erreichbar");
  // One entry each for the installation, the certificate and the webmail. The attempt that never
  // became a job adds none.
  EXPECT_EQ(activity().size(), 3u);
}

TEST_F(MailRoutes, TheAntivirusFlagFollowsItsJob) {
  // Keeps the job running until the test says so, which gives time to look at the state before its
  // end and to change the store meanwhile.
  auto gate = std::make_shared<JobGate>();
  mailAgent().answer("mail.antivirus", jobOf("mail.antivirus", gate));
  EXPECT_EQ(errorOf(run(&h::mailAntivirus, {"/", {}, R"({"on":"ja"})"})), "ungültige Anfrage");
  auto started = run(&h::mailAntivirus, {"/", {}, R"({"on":true})"});
  ASSERT_EQ(started.status, 202) << started.body;
  EXPECT_EQ(mailAgent().calls("mail.antivirus").at(0), R"({"on":true})");
  EXPECT_TRUE(activity().empty()) << "nothing is logged before the job is done";
  // A mailbox added while the job runs is kept when it ends.
  ASSERT_EQ(post(&h::mailBoxSave, R"({"local":"neu","password":"geheim-12345"})").status, 200);
  gate->release("");
  bool done = false;
  // The end is recorded by a watcher in the background, so the test has to poll for it. 200 rounds
  // of 50 ms give it up to about 10 seconds; the loop ends with the first hit.
  for (int i = 0; i < 200 && !done; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    done = lastActivity() == "Virenscanner eingeschaltet";
  }
  ASSERT_TRUE(done) << lastActivity();
  EXPECT_TRUE(stored().Antivirus);
  // The mailbox was saved after the job had started. It is still there, so the flag is set in the
  // state as it is at the end of the job and not in a copy from its beginning.
  EXPECT_EQ(addresses(stored()), std::vector<std::string>{"neu@web.test"});

  // A failed job leaves the flag as it was. Its watcher polls before the
  // watcher of a job started after it ended, so once that one is recorded
  // the failure has been seen too.
  auto failing = std::make_shared<JobGate>();
  // Released before the job exists, so the job finds the gate open and fails without waiting.
  failing->release("apt-get: Fehler");
  mailAgent().answer("mail.antivirus", jobOf("mail.antivirus", failing));
  ASSERT_EQ(run(&h::mailAntivirus, {"/", {}, R"({"on":false})"}).status, 202);
  // Gives the watcher of the failing job a head start, on which the reasoning above about the
  // order of the two watchers depends.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  mailAgent().answer("mail.antivirus", jobOf("mail.antivirus"));
  ASSERT_EQ(run(&h::mailAntivirus, {"/", {}, R"({"on":true})"}).status, 202);
  auto count = [] {
    auto all = activity();
    return std::count(all.begin(), all.end(), "Virenscanner eingeschaltet");
  };
  // The first entry is left from the job at the top of the test, so the successful job that
  // follows the failed one brings the count to 2.
  for (int i = 0; i < 200 && count() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(count(), 2);
  auto all = activity();
  // This is the real proof for the failed job: had it counted as done, switching off would have
  // been logged. The flag below is true after the last job in either case.
  EXPECT_EQ(std::count(all.begin(), all.end(), "Virenscanner ausgeschaltet"), 0);
  EXPECT_TRUE(stored().Antivirus);
}

// A reading copy of one DNS row in the page's JSON, kept apart from the server's types, so the
// test checks the member names that a client sees.
struct DNSRow {
  std::string Type, Name, Value, Hint;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("type", &DNSRow::Type), json::field("name", &DNSRow::Name),
                      json::field("value", &DNSRow::Value), json::field("hint", &DNSRow::Hint)};
  }
};
struct DomainPage {
  std::string Name, CatchAll, Hostname;
  bool On = false;
  // Kept as raw text, not decoded, so the tests can compare exactly which members are written or
  // left out, and tell an empty list "[]" from null.
  json::Raw Boxes, Aliases;
  std::vector<DNSRow> DNS;
  static constexpr auto jsonFields() {
    using D = DomainPage;
    return std::tuple{json::field("name", &D::Name),         json::field("on", &D::On),
                      json::field("catch_all", &D::CatchAll), json::field("boxes", &D::Boxes),
                      json::field("aliases", &D::Aliases),   json::field("dns", &D::DNS),
                      json::field("hostname", &D::Hostname)};
  }
};

// JSON text as the layer writes a value read back: keys sorted.
std::string compact(const std::string& text) { return json::Compact(text).value; }

// Uses EXPECT because an ASSERT cannot be used in a function that returns a value. After a failure
// the caller goes on with a page that is empty or only partly filled.
DomainPage page(const HandlerReply& r) {
  DomainPage p;
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_FALSE(json::Unmarshal(r.body, p)) << r.body;
  return p;
}

// Joins type, name and value to one line per record, so a whole page can be compared with its
// order. The hints are left out and checked one by one where needed.
std::vector<std::string> dnsLines(const DomainPage& p) {
  std::vector<std::string> out;
  for (const auto& d : p.DNS) out.push_back(d.Type + " " + d.Name + " " + d.Value);
  return out;
}

TEST_F(MailRoutes, DomainPageWithItsDNSRecords) {
  EXPECT_EQ(post(&h::mailDomain, "", "weg.test").status, 404);
  EXPECT_EQ(errorOf(post(&h::mailDomain, "", "weg.test")), "Domain nicht gefunden");

  // Mail off, no host name: four records naming mail.<domain>, no key made,
  // no usage asked for a site without mailboxes.
  DomainPage off = page(post(&h::mailDomain, ""));
  EXPECT_FALSE(off.On);
  EXPECT_EQ(off.Boxes.text, "[]");
  EXPECT_EQ(off.Aliases.text, "[]");
  EXPECT_EQ(off.CatchAll, "");
  EXPECT_EQ(off.Hostname, "");
  EXPECT_EQ(dnsLines(off), (std::vector<std::string>{
                               "MX web.test 10 mail.web.test.",
                               "TXT web.test v=spf1 mx a:mail.web.test ~all",
                               "TXT _dmarc.web.test v=DMARC1; p=quarantine; adkim=r; aspf=r; rua=mailto:postmaster@web.test",
                               "CNAME autoconfig.web.test mail.web.test.",
                           }));
  EXPECT_EQ(off.DNS[0].Hint, "Wohin E-Mails für die Domain zugestellt werden");
  EXPECT_EQ(off.DNS[3].Hint, "optional – hilft Mailprogrammen bei der Einrichtung");
  EXPECT_TRUE(mailAgent().calls("mail.dkim").empty());
  EXPECT_TRUE(mailAgent().calls("mail.usage").empty());

  // A site of its own whose name ends in web.test. Its mailbox and alias must not show up on the
  // page of web.test, which a comparison by the end of the address would let happen.
  addSite("sub.web.test");
  storeMail(R"({"hostname":"mx.web.test","domains":["web.test"],"catch_all":{"web.test":"chef@web.test"},)"
            R"("boxes":[{"address":"b@web.test","hash":")" + kHash + R"(","quota_mb":100,"forward":["x@y.test"],"autoreply":{"on":true,"subject":"Urlaub","text":"Bin weg","until":"2027-01-31"}},)"
            R"({"address":"c@sub.web.test","hash":")" + kHash + R"("},{"address":"a@web.test","hash":")" + kHash + R"(","disabled":true}],)"
            R"("aliases":[{"address":"info@web.test","targets":["b@web.test"]},{"address":"info@sub.web.test","targets":["c@sub.web.test"]}]})");
  mailAgent().reply("mail.dkim", R"({"selector":"mail","value":"v=DKIM1; k=rsa; p=MIIB"})");
  mailAgent().reply("mail.usage", R"({"b@web.test":2048,"c@sub.web.test":9})");
  auto raw = post(&h::mailDomain, "");
  DomainPage on = page(raw);
  EXPECT_TRUE(on.On);
  EXPECT_EQ(on.CatchAll, "chef@web.test");
  EXPECT_EQ(on.Hostname, "mx.web.test");
  EXPECT_EQ(on.Boxes.text, compact(
            R"([{"address":"b@web.test","quota_mb":100,"forward":["x@y.test"],"keep_copy":false,"autoreply":{"on":true,"subject":"Urlaub","text":"Bin weg","until":"2027-01-31"},"usage":2048},)"
            R"({"address":"a@web.test","quota_mb":0,"keep_copy":false,"disabled":true,"autoreply":{"on":false,"subject":"","text":""},"usage":0}])"))
      << "stored order, no hash, only this domain's";
  EXPECT_EQ(raw.body.find("SSHA512"), std::string::npos);
  EXPECT_EQ(on.Aliases.text, R"([{"address":"info@web.test","targets":["b@web.test"]}])");
  // Asks for this domain's mailboxes only, in one call and in stored order, b before a.
  EXPECT_EQ(mailAgent().calls("mail.usage"), std::vector<std::string>{R"({"boxes":["b@web.test","a@web.test"]})"});
  EXPECT_EQ(mailAgent().calls("mail.dkim"), std::vector<std::string>{R"({"domain":"web.test"})"});
  // With mail switched on and a key available there are 5 records. The key stands third, between
  // SPF and DMARC, so its hint is found at index 2.
  EXPECT_EQ(dnsLines(on), (std::vector<std::string>{
                              "MX web.test 10 mx.web.test.",
                              "TXT web.test v=spf1 mx a:mx.web.test ~all",
                              "TXT mail._domainkey.web.test v=DKIM1; k=rsa; p=MIIB",
                              "TXT _dmarc.web.test v=DMARC1; p=quarantine; adkim=r; aspf=r; rua=mailto:postmaster@web.test",
                              "CNAME autoconfig.web.test mx.web.test.",
                          }));
  EXPECT_EQ(on.DNS[2].Hint, "DKIM – digitale Unterschrift ausgehender Mails");

  // Failing read-outs leave out the key and the usage, not the page.
  mailAgent().fail("mail.dkim", "DKIM-Schlüssel: rspamadm fehlt");
  mailAgent().fail("mail.usage", "Agent nicht erreichbar");
  DomainPage degraded = page(post(&h::mailDomain, ""));
  // The 5 records less the one for the key. The usage falls back to 0 instead of keeping the 2048
  // read before.
  EXPECT_EQ(degraded.DNS.size(), 4u);
  EXPECT_NE(degraded.Boxes.text.find(R"("usage":0)"), std::string::npos);
  EXPECT_EQ(degraded.Boxes.text.find(R"("usage":2048)"), std::string::npos);
}

TEST_F(MailRoutes, SwitchingADomainWithItsCatchAll) {
  addSite("zwei.test");
  EXPECT_EQ(post(&h::mailDomainSet, R"({"on":true})", "weg.test").status, 404);
  EXPECT_EQ(errorOf(post(&h::mailDomainSet, R"({"on":1})")), "ungültige Anfrage");
  // The catch-all is trimmed and put in lower case. The next request, for zwei.test, sends none,
  // and no entry is made for that domain.
  ASSERT_EQ(post(&h::mailDomainSet, R"({"on":true,"catch_all":" Chef@Web.Test "})").status, 200);
  ASSERT_EQ(post(&h::mailDomainSet, R"({"on":true})", "zwei.test").status, 200);
  EXPECT_EQ(lastActivity(), "E-Mail für zwei.test eingeschaltet");
  EXPECT_EQ(stored().Domains, (std::vector<std::string>{"web.test", "zwei.test"}));
  EXPECT_EQ(stored().CatchAll, (std::map<std::string, std::string>{{"web.test", "chef@web.test"}}));
  // Switched on again, it moves to the end; switched off, it keeps its catch-all.
  ASSERT_EQ(post(&h::mailDomainSet, R"({"on":true,"catch_all":"chef@web.test"})").status, 200);
  EXPECT_EQ(stored().Domains, (std::vector<std::string>{"zwei.test", "web.test"}));
  ASSERT_EQ(post(&h::mailDomainSet, R"({"on":false,"catch_all":"chef@web.test"})").status, 200);
  EXPECT_EQ(lastActivity(), "E-Mail für web.test ausgeschaltet");
  EXPECT_EQ(stored().Domains, std::vector<std::string>{"zwei.test"});
  EXPECT_EQ(stored().CatchAll.at("web.test"), "chef@web.test");
  // A catch-all of nothing but spaces counts as empty and removes the entry. Switching off alone
  // does not, as the step before shows.
  ASSERT_EQ(post(&h::mailDomainSet, R"({"on":false,"catch_all":"  "})").status, 200);
  EXPECT_TRUE(stored().CatchAll.empty());

  // A mailbox the mail server could not take is refused also while mail is
  // off; one stored before is checked when the domain is switched on.
  auto early = post(&h::mailBoxSave, R"({"local":"-falsch","password":"geheim-12345"})");
  EXPECT_EQ(early.status, 400);
  EXPECT_EQ(errorOf(early), "ungültige Adresse -falsch@web.test");
  // The route has just refused this address, so the box is put into the document by hand. It
  // stands for one that was stored while mail was off and comes under the check only when the
  // domain is switched on.
  MailState prepared = stored();
  hostagent::MailBox wrong;
  wrong.Address = "-falsch@web.test";
  wrong.Hash = kHash;
  prepared.Boxes.push_back(wrong);
  storeMail(json::Marshal(prepared));
  auto refused = post(&h::mailDomainSet, R"({"on":true})");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(errorOf(refused), "ungültige Adresse -falsch@web.test");
  EXPECT_EQ(stored().Domains, std::vector<std::string>{"zwei.test"});
  // The bad mailbox has to go first, otherwise the next attempts would be refused because of it
  // and not because of the catch-all. Deleting works although the address itself is invalid.
  ASSERT_EQ(run(&h::mailBoxDelete, {"/", {{"addr", "-falsch@web.test"}}, ""}).status, 200);
  ASSERT_EQ(post(&h::mailDomainSet, R"({"on":true,"catch_all":"kein-ziel"})").status, 400);
  // The same request again, this time for its text. The first one was refused and stored nothing,
  // so both meet the same state.
  EXPECT_EQ(errorOf(post(&h::mailDomainSet, R"({"on":true,"catch_all":"kein-ziel"})")), "ungültige Sammeladresse für web.test");
}

TEST_F(MailRoutes, MailboxesAreCheckedHashedAndSorted) {
  ASSERT_EQ(post(&h::mailDomainSet, R"({"on":true})").status, 200);
  ASSERT_EQ(post(&h::mailAliasSave, R"({"local":"info","targets":["x@y.test"]})").status, 200);
  // Each body has a single fault, so the text shows which check caught it. The date with a line
  // break at its end must fail although the rest is valid. A quota of 1048577 is one above the
  // largest value, which is accepted further down.
  struct Case {
    std::string body, error;
  } refusals[] = {
      {R"({"local":"a","password":"1234567","new":true})", "Passwort mindestens 8 Zeichen"},
      {R"({"local":"a","password":"geheim-12345","quota_mb":-1})", "ungültige Größe"},
      {R"({"local":"a","password":"geheim-12345","quota_mb":1048577})", "ungültige Größe"},
      {R"({"local":"a","password":"geheim-12345","autoreply":{"until":"31.01.2027"}})", "Datum als JJJJ-MM-TT"},
      {R"({"local":"a","password":"geheim-12345","autoreply":{"until":"2027-01-31\n"}})", "Datum als JJJJ-MM-TT"},
      {R"({"local":"a","password":"geheim-12345","autoreply":{"subject":")" + std::string(201, 's') + R"("}})", "Abwesenheitsnotiz zu lang"},
      {R"({"local":"a","password":"geheim-12345","autoreply":{"text":")" + std::string(4001, 't') + R"("}})", "Abwesenheitsnotiz zu lang"},
      {R"({"local":" INFO ","password":"geheim-12345"})", "info@web.test ist schon eine Weiterleitung"},
      {R"({"local":"a"})", "Passwort fehlt"},
      {R"({"local":"a","password":"geheim-12345","forward":"x@y.test"})", "ungültige Anfrage"},
      {R"({"local":"-a","password":"geheim-12345"})", "ungültige Adresse -a@web.test"},
      {R"({"local":"a","password":"geheim-12345","forward":["kaputt"]})", "ungültige Weiterleitung kaputt"},
  };
  const std::string before = storedMail();
  for (const auto& c : refusals) {
    auto r = post(&h::mailBoxSave, c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(errorOf(r), c.error) << c.body;
  }
  EXPECT_EQ(storedMail(), before);
  EXPECT_EQ(post(&h::mailBoxSave, R"({"local":"a","password":"geheim-12345"})", "weg.test").status, 404);

  // Seven characters, eight bytes: long enough. new false for a mailbox
  // that does not exist still creates it.
  auto made = post(&h::mailBoxSave, R"({"local":" Zora ","password":"geheimä","quota_mb":1048576,"forward":[" Ext@Other.Test ",""],)"
                                    R"("keep_copy":true,"autoreply":{"on":true,"subject":"Urlaub","text":"Ab Montag","until":"2027-01-31"}})");
  ASSERT_EQ(made.status, 200) << made.body;
  EXPECT_EQ(made.body, R"({"address":"zora@web.test"})");
  EXPECT_EQ(lastActivity(), "Postfach angelegt: zora@web.test");
  ASSERT_EQ(post(&h::mailBoxSave, R"({"local":"anna","password":"anderes-geheim","new":true})").status, 200);
  MailState st = stored();
  EXPECT_EQ(addresses(st), (std::vector<std::string>{"anna@web.test", "zora@web.test"}));
  // A copy taken now, because its hash is compared with that of later states further down.
  const hostagent::MailBox zora = st.Boxes[1];
  EXPECT_TRUE(hostagent::ValidMailHash(zora.Hash)) << zora.Hash;
  EXPECT_EQ(zora.QuotaMB, 1048576);
  // Targets are trimmed and put in lower case, and the empty one is dropped instead of being
  // refused.
  EXPECT_EQ(zora.Forward, std::vector<std::string>{"ext@other.test"});
  EXPECT_TRUE(zora.KeepCopy);
  EXPECT_EQ(zora.Reply, (hostagent::AutoReply{true, "Urlaub", "Ab Montag", "2027-01-31"}));
  // "geheim" occurs in both passwords used so far, so one search covers the two mailboxes.
  EXPECT_EQ(storedMail().find("geheim"), std::string::npos) << "a password was stored";
  EXPECT_EQ(errorOf(post(&h::mailBoxSave, R"({"local":"zora","password":"geheim-12345","new":true})")),
            "zora@web.test gibt es schon");

  // A change without a password keeps the hash, one with a password makes
  // a new one; everything else is taken from the request.
  ASSERT_EQ(post(&h::mailBoxSave, R"({"local":"zora","disabled":true})").status, 200);
  EXPECT_EQ(lastActivity(), "Postfach geändert: zora@web.test");
  hostagent::MailBox changed = stored().Boxes[1];
  EXPECT_EQ(changed.Hash, zora.Hash);
  EXPECT_TRUE(changed.Disabled);
  // The request named neither a forward nor an auto reply, so both are emptied. A client that
  // changes one member has to send all the others again; only a missing password means "leave as
  // it is".
  EXPECT_TRUE(changed.Forward.empty());
  EXPECT_FALSE(changed.Reply.On);
  ASSERT_EQ(post(&h::mailBoxSave, R"({"local":"zora","password":"ganz-neues-geheim"})").status, 200);
  EXPECT_NE(stored().Boxes[1].Hash, zora.Hash);
}

// A local part the mail server would refuse is refused at the route with
// the server's text, whether the domain's mail is on or off: stored, it
// would be acknowledged and never work.
TEST_F(MailRoutes, AddressesTheMailServerCannotTakeAreRefusedAtOnce) {
  struct Case {
    void (h::*route)(web::Request&, web::Response&);
    std::string body, error;
  } cases[] = {
      {&h::mailBoxSave, R"({"local":"x@b.test","password":"geheim-12345"})", "ungültige Adresse x@b.test@web.test"},
      {&h::mailBoxSave, R"({"local":"a b","password":"geheim-12345"})", "ungültige Adresse a b@web.test"},
      {&h::mailBoxSave, R"({"local":"","password":"geheim-12345"})", "ungültige Adresse @web.test"},
      {&h::mailBoxSave, R"({"local":"a.","password":"geheim-12345"})", "ungültige Adresse a.@web.test"},
      {&h::mailAliasSave, R"({"local":"x@b.test","targets":["a@c.test"]})", "ungültige Weiterleitung x@b.test@web.test"},
      {&h::mailAliasSave, R"({"local":"ä","targets":["a@c.test"]})", "ungültige Weiterleitung ä@web.test"},
      {&h::mailAliasSave, R"({"local":"","targets":["a@c.test"]})", "ungültige Weiterleitung @web.test"},
  };
  // The 7 cases run once with mail off and once with mail on. The comparison values are taken
  // after the switch, because that one changes the document and the log itself.
  for (bool on : {false, true}) {
    ASSERT_EQ(post(&h::mailDomainSet, on ? R"({"on":true})" : R"({"on":false})").status, 200);
    const std::string before = storedMail();
    const size_t logged = activity().size();
    for (const auto& c : cases) {
      auto r = post(c.route, c.body);
      EXPECT_EQ(r.status, 400) << c.body << " on " << on;
      EXPECT_EQ(errorOf(r), c.error) << c.body << " on " << on;
    }
    EXPECT_EQ(storedMail(), before);
    EXPECT_EQ(activity().size(), logged);
  }
  // What the server takes still passes, with mail off too.
  ASSERT_EQ(post(&h::mailDomainSet, R"({"on":false})").status, 200);
  // A dot inside the local part is fine, only the one at the end in "a." is refused above.
  // Likewise "+" and a leading "_" pass, but a leading "-" does not.
  EXPECT_EQ(post(&h::mailBoxSave, R"({"local":"a.b+c","password":"geheim-12345"})").status, 200);
  EXPECT_EQ(post(&h::mailAliasSave, R"({"local":"_info","targets":["a@c.test"]})").status, 200);
}

TEST_F(MailRoutes, DeletingMailboxesAndAliases) {
  ASSERT_EQ(post(&h::mailBoxSave, R"({"local":"weg","password":"geheim-12345"})").status, 200);
  ASSERT_EQ(post(&h::mailBoxSave, R"({"local":"bleibt","password":"geheim-12345"})").status, 200);
  // The address in the path is compared exactly as given, so the upper-case form finds nothing.
  // The save routes put the local part in lower case first, which is why stored addresses can be
  // matched this way.
  auto unknown = run(&h::mailBoxDelete, {"/", {{"addr", "WEG@web.test"}}, ""});
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(errorOf(unknown), "Postfach nicht gefunden");
  // The stored mail stays unless purge=1 asks for it.
  ASSERT_EQ(run(&h::mailBoxDelete, {"/?purge=0", {{"addr", "weg@web.test"}}, ""}).status, 200);
  EXPECT_EQ(lastActivity(), "Postfach gelöscht: weg@web.test");
  EXPECT_TRUE(mailAgent().calls("mail.purge").empty());
  EXPECT_EQ(addresses(stored()), std::vector<std::string>{"bleibt@web.test"});
  // The call is recorded even though it fails. The mailbox is gone from the store afterwards, so a
  // failed purge does not bring it back.
  mailAgent().fail("mail.purge", "ungültige Adresse");
  auto purged = run(&h::mailBoxDelete, {"/?purge=1", {{"addr", "bleibt@web.test"}}, ""});
  EXPECT_EQ(purged.status, 200) << "a failed purge is not the route's failure";
  EXPECT_EQ(mailAgent().calls("mail.purge"), std::vector<std::string>{R"({"address":"bleibt@web.test"})"});
  EXPECT_TRUE(stored().Boxes.empty());

  // Aliases: targets cleaned, changed in place, appended otherwise.
  EXPECT_EQ(errorOf(post(&h::mailAliasSave, R"({"local":"info","targets":[" ",""]})")), "mindestens ein Ziel angeben");
  EXPECT_EQ(post(&h::mailAliasSave, R"({"local":"info","targets":["a@b.test"]})", "weg.test").status, 404);
  ASSERT_EQ(post(&h::mailBoxSave, R"({"local":"chef","password":"geheim-12345"})").status, 200);
  // "Chef" is put in lower case before the lookup. An address is either a mailbox or an alias; the
  // opposite order is refused in the mailbox test.
  EXPECT_EQ(errorOf(post(&h::mailAliasSave, R"({"local":"Chef","targets":["a@b.test"]})")),
            "chef@web.test ist ein Postfach – Weiterleitung dort im Postfach einstellen");
  ASSERT_EQ(post(&h::mailAliasSave, R"({"local":"zz","targets":["a@b.test"]})").status, 200);
  ASSERT_EQ(post(&h::mailAliasSave, R"({"local":" Info ","targets":[" A@B.test ","","c@d.test"]})").status, 200);
  ASSERT_EQ(post(&h::mailAliasSave, R"({"local":"zz","targets":["e@f.test"]})").status, 200);
  // Unlike mailboxes, aliases are not sorted. zz was added first and stays at index 0 when its
  // target is replaced; info follows, although it comes first in the alphabet.
  auto aliases = stored().Aliases;
  ASSERT_EQ(aliases.size(), 2u);
  EXPECT_EQ(aliases[0], (hostagent::MailAlias{"zz@web.test", {"e@f.test"}}));
  EXPECT_EQ(aliases[1], (hostagent::MailAlias{"info@web.test", {"a@b.test", "c@d.test"}}));
  ASSERT_EQ(run(&h::mailAliasDelete, {"/", {{"addr", "zz@web.test"}}, ""}).status, 200);
  EXPECT_EQ(lastActivity(), "Weiterleitung gelöscht: zz@web.test");
  // Deleting an alias that does not exist succeeds and is logged, while an unknown mailbox gives
  // 404. The other alias is untouched.
  ASSERT_EQ(run(&h::mailAliasDelete, {"/", {{"addr", "nie@web.test"}}, ""}).status, 200);
  EXPECT_EQ(lastActivity(), "Weiterleitung gelöscht: nie@web.test");
  EXPECT_EQ(stored().Aliases.size(), 1u);
}

TEST_F(MailRoutes, OverviewQueueAndLog) {
  addSite("alpha.test");
  // gone.test is listed but is no site, so the overview leaves it out. alpha.test is a site
  // without mail that still has a mailbox, which is counted with "on" false.
  storeMail(R"({"hostname":"mx.web.test","email":"ich@web.test","domains":["web.test","gone.test"],"greylist":false,)"
            R"("boxes":[{"address":"a@web.test","hash":"h"},{"address":"b@web.test","hash":"h"},{"address":"c@alpha.test","hash":"h"}],)"
            R"("aliases":[{"address":"x@web.test","targets":["a@web.test"]}]})");
  // The agent down: an empty status, not a failure; which services there
  // are is unknown.
  mailAgent().fail("mail.status", "Agent nicht erreichbar");
  auto down = run(&h::mailOverview, {});
  ASSERT_EQ(down.status, 200);
  // "services" is null here, not an empty object, so a page can tell "not known" from "none".
  // Settings and counts come from the store and are complete without the agent: web.test has 2
  // boxes and 1 alias. The rows follow the sites by name.
  EXPECT_EQ(down.body,
            R"({"status":{"installed":false,"services":null,"hostname":"","cert_ok":false,"webmail":false,"webmail_port":0,"antivirus":false},)"
            R"("settings":{"hostname":"mx.web.test","email":"ich@web.test","spam_level":"medium","greylist":false,"antivirus":false,"max_size_mb":50},)"
            R"("domains":[{"name":"alpha.test","on":false,"boxes":1,"aliases":0},{"name":"web.test","on":true,"boxes":2,"aliases":1}]})");
  installed();
  auto up = run(&h::mailOverview, {});
  EXPECT_NE(up.body.find(R"("status":{"installed":true,"services":{"postfix":"active"})"), std::string::npos) << up.body;
  EXPECT_EQ(mailAgent().calls("mail.status").back(), R"({"hostname":"mx.web.test"})");

  // The agent sends a bare list; the route puts it under "items" and leaves the entries as they
  // are.
  mailAgent().reply("mail.queue", R"([{"id":"4Xyz12AbC","arrival":1700000000,"size":2310,"sender":"a@b.test","recipients":["c@d.test"],"reason":"timeout","queue":"deferred"}])");
  EXPECT_EQ(run(&h::mailQueue, {}).body,
            R"({"items":[{"id":"4Xyz12AbC","arrival":1700000000,"size":2310,"sender":"a@b.test","recipients":["c@d.test"],"reason":"timeout","queue":"deferred"}]})");
  mailAgent().reply("mail.queue", "[]");
  EXPECT_EQ(run(&h::mailQueue, {}).body, R"({"items":[]})");
  mailAgent().fail("mail.queue", "Agent nicht erreichbar");
  // The queue exists only at the agent, so a failure is reported as one. The overview above could
  // still answer 200, since most of its content comes from the store.
  EXPECT_EQ(run(&h::mailQueue, {}).status, 400);

  ASSERT_EQ(run(&h::mailQueueAction, {"/", {}, R"({"op":"flush"})"}).status, 200);
  // The entry is made of operation and id. A flush has no id, which leaves the space at the end;
  // the agent still gets "id" as an empty text.
  EXPECT_EQ(lastActivity(), "Mail-Warteschlange: flush ");
  EXPECT_EQ(mailAgent().calls("mail.queue.action").back(), R"({"id":"","op":"flush"})");
  ASSERT_EQ(run(&h::mailQueueAction, {"/", {}, R"({"op":"delete","id":"4Xyz12AbC"})"}).status, 200);
  EXPECT_EQ(lastActivity(), "Mail-Warteschlange: delete 4Xyz12AbC");
  mailAgent().fail("mail.queue.action", "ungültige ID");
  auto bad = run(&h::mailQueueAction, {"/", {}, R"({"op":"delete","id":"a b"})"});
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(errorOf(bad), "ungültige ID");
  // The refused action adds no entry, so the newest one is still that of the deletion before.
  EXPECT_EQ(lastActivity(), "Mail-Warteschlange: delete 4Xyz12AbC");
  // Valid JSON, but a list where an object is needed, which is refused with the same text as a
  // member of the wrong type.
  EXPECT_EQ(errorOf(run(&h::mailQueueAction, {"/", {}, "[]"})), "ungültige Anfrage");

  mailAgent().reply("mail.log", R"({"log":"postfix/smtpd[1]: connect\n"})");
  // The agent's reply is passed on unchanged, with the line break still escaped inside the text.
  EXPECT_EQ(run(&h::mailLog, {}).body, R"({"log":"postfix/smtpd[1]: connect\n"})");
  mailAgent().fail("mail.log", "Agent nicht erreichbar");
  EXPECT_EQ(errorOf(run(&h::mailLog, {})), "Agent nicht erreichbar");
}

}  // namespace
}  // namespace hostweb
