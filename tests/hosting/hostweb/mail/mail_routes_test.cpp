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
#include "hosting/hostagent/mail/mail_config.h"
#include "hosting/hostweb/h.h"
#include "hosting/hostweb/mail/mail_state.h"
#include "support/scripted_agent.h"

namespace hostweb {
namespace {

namespace json = base::json;
using testenv::HandlerCall;
using testenv::HandlerReply;

const char* kInstalled = R"({"installed":true,"services":{"postfix":"active"},"hostname":"mail.web.test","cert_ok":true,"webmail":false,"webmail_port":8445,"antivirus":false})";
const std::string kHash = "{SSHA512}" + std::string(108, 'A');

testenv::ScriptedAgent& agentOf() {
  return testenv::ScriptedAgent::get({"mail.status", "mail.apply", "mail.install", "mail.cert", "mail.webmail",
                                      "mail.antivirus", "mail.dkim", "mail.usage", "mail.purge", "mail.queue",
                                      "mail.queue.action", "mail.log"});
}

// An action that starts a job, which ends as the test says when it says.
struct JobGate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  std::string error;
  void release(std::string err) {
    {
      std::lock_guard<std::mutex> l(mu);
      error = std::move(err);
      open = true;
    }
    cv.notify_all();
  }
};

testenv::ScriptedAgent::Answer jobOf(const std::string& type, std::shared_ptr<JobGate> gate = nullptr) {
  return [type, gate](const std::string&) -> base::Result<json::Raw> {
    return agent::JobReply(agent::StartJob(type, type, [gate](agent::Writer&) -> base::Result<json::Raw> {
      if (!gate) return json::Raw("{}");
      std::unique_lock<std::mutex> l(gate->mu);
      gate->cv.wait(l, [&] { return gate->open; });
      if (!gate->error.empty()) return base::Error(gate->error);
      return json::Raw("{}");
    }));
  };
}

class MailRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    agentOf().reset();
    ASSERT_FALSE(agentOf().st().Update([](store::Data& d) {
      d.Domains.clear();
      d.Activity.clear();
      d.Settings.clear();
      return base::Error();
    }));
    addSite("web.test");
  }

  static h x() { return h{&agentOf().server()}; }

  static HandlerReply run(void (h::*method)(web::Request&, web::Response&), HandlerCall call) {
    h self = x();
    return testenv::RunHandler([&](web::Request& r, web::Response& w) { (self.*method)(r, w); }, call);
  }
  static HandlerReply post(void (h::*method)(web::Request&, web::Response&), const std::string& body,
                           const std::string& name = "web.test") {
    return run(method, {"/", {{"name", name}}, body});
  }
  static std::string errorOf(const HandlerReply& r) {
    json::Object o;
    std::string e;
    if (json::Unmarshal(r.body, o) || !o.has("error") || json::Unmarshal(o.members().at("error").text, e)) return r.body;
    return e;
  }

  static void addSite(const std::string& name) {
    ASSERT_FALSE(agentOf().st().Update([&](store::Data& d) {
      store::Domain s;
      s.Name = name;
      s.PHP = "8.2";
      d.Domains.push_back(s);
      d.SortDomains();
      return base::Error();
    }));
  }
  static void removeSite(const std::string& name) {
    ASSERT_FALSE(agentOf().st().Update([&](store::Data& d) {
      std::erase_if(d.Domains, [&](const store::Domain& s) { return s.Name == name; });
      return base::Error();
    }));
  }
  static void storeMail(const std::string& doc) {
    ASSERT_FALSE(agentOf().st().Update([&](store::Data& d) {
      d.Settings["mail"] = doc;
      return base::Error();
    }));
  }
  static std::string storedMail() {
    std::string out = "<none>";
    agentOf().st().View([&](const store::Data& d) {
      if (auto it = d.Settings.find("mail"); it != d.Settings.end()) out = it->second;
    });
    return out;
  }
  static MailState stored() { return decodeMailState(storedMail()); }
  static std::vector<std::string> activity() {
    std::vector<std::string> out;
    agentOf().st().View([&](const store::Data& d) {
      for (const auto& a : d.Activity) out.push_back(a.Text);
    });
    return out;
  }
  static std::string lastActivity() {
    auto all = activity();
    return all.empty() ? "" : all.front();
  }
  static std::vector<std::string> addresses(const MailState& st) {
    std::vector<std::string> out;
    for (const auto& b : st.Boxes) out.push_back(b.Address);
    return out;
  }
  static void installed() { agentOf().reply("mail.status", kInstalled); }
};

TEST_F(MailRoutes, StateDefaultsAndWhatReachesTheAgent) {
  MailState none = x().mailState();
  EXPECT_EQ(none.SpamLevel, "medium");
  EXPECT_TRUE(none.Greylist);
  EXPECT_EQ(none.MaxSizeMB, 50);
  EXPECT_FALSE(none.Antivirus);
  EXPECT_TRUE(none.CatchAll.empty());
  EXPECT_TRUE(none.Domains.empty() && none.Boxes.empty() && none.Aliases.empty() && none.Hostname.empty());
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
  ASSERT_FALSE(x().saveMail(req, "", st));
  EXPECT_TRUE(activity().empty()) << "no entry for an empty text";
  MailState back = stored();
  EXPECT_EQ(back.Boxes.size(), 3u);
  EXPECT_EQ(back.CatchAll.at("off.test"), "ungültig");
  EXPECT_EQ(back.Domains, std::vector<std::string>{"web.test"});
  EXPECT_EQ(storedMail().find("gone.test"), std::string::npos) << "gone from the document after the save";
  EXPECT_TRUE(agentOf().calls("mail.apply").empty()) << "no mail server: only checked";
}

TEST_F(MailRoutes, SaveAppliesWhenInstalledAndStoresNothingWhenRefused) {
  storeMail(R"({"domains":["web.test"],"spam_level":"low","boxes":[{"address":"keep@web.test","hash":")" + kHash + R"("}]})");
  const std::string before = storedMail();
  // Not installed (or the agent cannot tell): the local check refuses.
  agentOf().fail("mail.status", "Agent nicht erreichbar");
  auto bad = post(&h::mailAliasSave, R"({"local":"Info","targets":["nicht gültig"]})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(errorOf(bad), "ungültiges Ziel nicht gültig");
  EXPECT_EQ(storedMail(), before);
  EXPECT_TRUE(agentOf().calls("mail.apply").empty());

  installed();
  agentOf().fail("mail.apply", "postmap: fatal: Tabelle kaputt");
  auto refused = post(&h::mailAliasSave, R"({"local":"info","targets":["keep@web.test"]})");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(errorOf(refused), "postmap: fatal: Tabelle kaputt");
  EXPECT_EQ(storedMail(), before);
  EXPECT_TRUE(activity().empty());

  agentOf().answer("mail.apply", nullptr);
  ASSERT_EQ(post(&h::mailAliasSave, R"({"local":"info","targets":["keep@web.test"]})").status, 200);
  EXPECT_EQ(agentOf().calls("mail.status").back(), R"({"hostname":""})");
  auto sent = agentOf().calls("mail.apply");
  ASSERT_EQ(sent.size(), 2u);
  hostagent::MailConfig cfg;
  ASSERT_FALSE(json::Unmarshal(sent.back(), cfg));
  EXPECT_EQ(cfg.Aliases.size(), 1u);
  EXPECT_EQ(cfg.Boxes.size(), 1u);
  EXPECT_EQ(cfg.SpamLevel, "low");
  EXPECT_EQ(sent.back().find("\"email\""), std::string::npos) << "the agent gets the configuration, not the state";
  EXPECT_EQ(lastActivity(), "Weiterleitung gespeichert: info@web.test");
}

TEST_F(MailRoutes, SimultaneousChangesAreAllKept) {
  installed();
  // Every apply takes a while, as a real reload does: without one lock from
  // load to store the changes would overwrite each other.
  agentOf().answer("mail.apply", [](const std::string&) -> base::Result<json::Raw> {
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    return json::Raw("{\"ok\":true}");
  });
  std::vector<std::thread> threads;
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
  EXPECT_EQ(addresses(st), (std::vector<std::string>{"user0@web.test", "user1@web.test", "user2@web.test",
                                                     "user3@web.test", "user4@web.test", "user5@web.test"}));
  EXPECT_EQ(st.Domains, std::vector<std::string>{"web.test"});
  EXPECT_EQ(st.Hostname, "mail.web.test");
  EXPECT_EQ(st.MaxSizeMB, 20);
  EXPECT_EQ(activity().size(), 8u);
}

TEST_F(MailRoutes, Settings) {
  storeMail(R"({"domains":["web.test"],"antivirus":true,"aliases":[{"address":"a@web.test","targets":["b@c.test"]}]})");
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
  agentOf().fail("mail.apply", "ungültige Sammeladresse für web.test");
  auto refused = run(&h::mailSettings, {"/", {}, R"({"hostname":"mx.web.test","spam_level":"low","max_size_mb":5})"});
  EXPECT_EQ(errorOf(refused), "ungültige Sammeladresse für web.test");
  EXPECT_EQ(stored().Hostname, "");
}

TEST_F(MailRoutes, InstallationJobs) {
  agentOf().answer("mail.install", jobOf("mail.install"));
  agentOf().answer("mail.cert", jobOf("mail.cert"));
  agentOf().answer("mail.webmail", jobOf("mail.webmail"));
  // Nothing starts before the host name (and for the certificate the
  // e-mail address) is stored.
  auto noHost = run(&h::mailInstall, {});
  EXPECT_EQ(noHost.status, 400);
  EXPECT_EQ(errorOf(noHost), "bitte zuerst den Mail-Hostnamen speichern");
  storeMail(R"({"hostname":"mail.web.test","domains":["web.test"],"boxes":[{"address":"a@web.test","hash":"x"},{"address":"b@off.test","hash":"y"}]})");
  EXPECT_EQ(errorOf(run(&h::mailCert, {})), "Mail-Hostname und E-Mail für Let's Encrypt fehlen");
  EXPECT_TRUE(agentOf().calls("mail.install").empty());
  EXPECT_TRUE(agentOf().calls("mail.cert").empty());

  auto install = run(&h::mailInstall, {});
  EXPECT_EQ(install.status, 202) << install.body;
  EXPECT_EQ(install.body.rfind(R"({"job":")", 0), 0u) << install.body;
  EXPECT_EQ(lastActivity(), "E-Mail-Server wird installiert");
  hostagent::MailConfig sent;
  ASSERT_FALSE(json::Unmarshal(agentOf().calls("mail.install").at(0), sent));
  ASSERT_EQ(sent.Boxes.size(), 1u) << "the configuration to apply, not the whole state";
  EXPECT_EQ(sent.Boxes[0].Address, "a@web.test");

  storeMail(R"({"hostname":"mail.web.test","email":"ich@web.test"})");
  EXPECT_EQ(run(&h::mailCert, {}).status, 202);
  EXPECT_EQ(agentOf().calls("mail.cert").at(0), R"({"email":"ich@web.test","hostname":"mail.web.test"})");
  EXPECT_EQ(lastActivity(), "Zertifikat für mail.web.test angefordert");

  storeMail("{}");
  EXPECT_EQ(run(&h::mailWebmail, {}).status, 202);
  EXPECT_EQ(agentOf().calls("mail.webmail").at(0), R"({"hostname":""})");
  EXPECT_EQ(lastActivity(), "Webmail wird installiert");

  agentOf().fail("mail.webmail", "Agent nicht erreichbar");
  auto down = run(&h::mailWebmail, {});
  EXPECT_EQ(down.status, 400);
  EXPECT_EQ(errorOf(down), "Agent nicht erreichbar");
  EXPECT_EQ(activity().size(), 3u);
}

TEST_F(MailRoutes, TheAntivirusFlagFollowsItsJob) {
  auto gate = std::make_shared<JobGate>();
  agentOf().answer("mail.antivirus", jobOf("mail.antivirus", gate));
  EXPECT_EQ(errorOf(run(&h::mailAntivirus, {"/", {}, R"({"on":"ja"})"})), "ungültige Anfrage");
  auto started = run(&h::mailAntivirus, {"/", {}, R"({"on":true})"});
  ASSERT_EQ(started.status, 202) << started.body;
  EXPECT_EQ(agentOf().calls("mail.antivirus").at(0), R"({"on":true})");
  EXPECT_TRUE(activity().empty()) << "nothing is logged before the job is done";
  // A mailbox added while the job runs is kept when it ends.
  ASSERT_EQ(post(&h::mailBoxSave, R"({"local":"neu","password":"geheim-12345"})").status, 200);
  gate->release("");
  bool done = false;
  for (int i = 0; i < 200 && !done; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    done = lastActivity() == "Virenscanner eingeschaltet";
  }
  ASSERT_TRUE(done) << lastActivity();
  EXPECT_TRUE(stored().Antivirus);
  EXPECT_EQ(addresses(stored()), std::vector<std::string>{"neu@web.test"});

  // A failed job leaves the flag as it was. Its watcher polls before the
  // watcher of a job started after it ended, so once that one is recorded
  // the failure has been seen too.
  auto failing = std::make_shared<JobGate>();
  failing->release("apt-get: Fehler");
  agentOf().answer("mail.antivirus", jobOf("mail.antivirus", failing));
  ASSERT_EQ(run(&h::mailAntivirus, {"/", {}, R"({"on":false})"}).status, 202);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  agentOf().answer("mail.antivirus", jobOf("mail.antivirus"));
  ASSERT_EQ(run(&h::mailAntivirus, {"/", {}, R"({"on":true})"}).status, 202);
  auto count = [] {
    auto all = activity();
    return std::count(all.begin(), all.end(), "Virenscanner eingeschaltet");
  };
  for (int i = 0; i < 200 && count() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(count(), 2);
  auto all = activity();
  EXPECT_EQ(std::count(all.begin(), all.end(), "Virenscanner ausgeschaltet"), 0);
  EXPECT_TRUE(stored().Antivirus);
}

}  // namespace
}  // namespace hostweb
