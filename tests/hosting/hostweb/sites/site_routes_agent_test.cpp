// The site routes against an agent served from this process with its
// actions scripted (SFTP, FTPS, cron jobs, certificate jobs that end as told,
// the deletion of a site): what the routes send, store, log and answer.
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "agent/jobs.h"
#include "agent/registry.h"
#include "agent/serve.h"
#include "base/files.h"
#include "hosting/hostweb/h.h"
#include "hosting/hostweb/password.h"
#include "support/testenv.h"

namespace hostweb {
namespace {

namespace json = base::json;

// The routes under test run in this process and talk through a real socket to an agent whose
// handlers follow a shared script. A handler notes each call with its parameters and then answers
// with a scripted error, a scripted reply or a plain success; the two certificate actions start
// real jobs that end as the script tells. Agent, store and web server are created once for the
// process, so SetUp empties script and store before a test. A test fills the script, calls a route
// method directly and checks the reply, the recorded calls, the stored record and the activity.
// Where a job runs, it has to wait for the outcome before it reads the record.
struct Call {
  std::string action;
  std::string params;
};

// What the scripted actions saw and what they answer next.
struct Script {
  // Handlers run on the agent's side while the test reads, so calls and the answer maps are used
  // under this lock.
  std::mutex mu;
  // Kept in order of arrival, which is what lets a test check the sequence of steps in a route.
  std::vector<Call> calls;
  std::map<std::string, std::string> errors;   // action → error text to answer
  // (action, parameters as sent) → error text, for one call among several
  std::map<std::pair<std::string, std::string>, std::string> errorsFor;
  // An action without an entry here or in the error maps answers {"ok":true}.
  std::map<std::string, std::string> replies;  // action → JSON reply
  std::string wildcardJobError;                // "" lets the wildcard job succeed
  std::string issueJobError;                   // "" lets the webroot certificate job succeed

  // Returns the names as a copy, so the caller can compare them after the lock is gone.
  std::vector<std::string> actions() {
    std::lock_guard<std::mutex> l(mu);
    std::vector<std::string> out;
    for (const auto& c : calls) out.push_back(c.action);
    return out;
  }

  // Filters by action and keeps the order, so back() is the latest call. The result is empty if
  // the action was not called, and back() or an index needs at least one entry.
  std::vector<Call> of(const std::string& action) {
    std::lock_guard<std::mutex> l(mu);
    std::vector<Call> out;
    for (const auto& c : calls)
      if (c.action == action) out.push_back(c);
    return out;
  }
};

// The script is created on first use and not freed, because the agent's thread and the job
// watchers may still use it while the process ends.
Script& script() {
  static Script* s = new Script;
  return *s;
}

// Builds the handler for one action. It captures the name by value because the registry keeps the
// handler long after this function has returned.
agent::Handler scripted(const std::string& action) {
  return [action](const json::Raw& params) -> base::Result<json::Raw> {
    Script& s = script();
    std::lock_guard<std::mutex> l(s.mu);
    // The call is noted before an error is looked up, so refused calls appear in the lists too.
    s.calls.push_back({action, params.text});
    // The first match wins: an error for the action, then one for these exact parameters, then a
    // reply. A leftover error therefore hides a reply set later for the same action.
    if (auto e = s.errors.find(action); e != s.errors.end()) return base::Error(e->second);
    // The parameters are compared as text, so the key must match the agent's JSON down to the
    // order of its members.
    if (auto e = s.errorsFor.find({action, params.text}); e != s.errorsFor.end()) return base::Error(e->second);
    if (auto r = s.replies.find(action); r != s.replies.end()) return json::Raw(r->second);
    return json::Raw("{\"ok\":true}");
  };
}

// The server is built on the store, so the store has to live as long as the server does.
struct Env {
  testenv::TempDir dir;
  std::unique_ptr<store::Store> st;
  std::unique_ptr<web::Server> server;
};

// One agent and one web server value for the whole process: the watchers of
// jobs outlive single tests.
Env& env() {
  // A local static is initialised once, even if several threads arrive together, and the object
  // behind it is not deleted.
  static Env* e = [] {
    auto* made = new Env;
    // The agent and the watchers run until the process ends; only the
    // folder is taken away then.
    static const std::string folder = made->dir.path();
    // Since the environment is not destroyed, the folder's own clean-up does not run. The exit
    // handler takes a function without captures, which is why the path is a static.
    std::atexit([] { testenv::RemoveAll(folder); });
    ::setenv("PANEL_RUN", made->dir.sub("run").c_str(), 1);
    ::setenv("PANEL_LOG", made->dir.sub("log").c_str(), 1);
    ::setenv("PANEL_DATA", made->dir.sub("data").c_str(), 1);
    ::setenv("PANEL_DRYRUN", "1", 1);
    // The variables above are set before the agent is initialised, before the store is opened and
    // before this function starts its thread; changing the environment while other threads read it
    // is not safe in C.
    agent::Init();
    // These actions have nothing beyond the scripted answer. The two certificate actions below
    // need a job as well and are registered on their own.
    for (const char* a : {"domain.apply", "domain.delete", "sftp.set", "sftp.info", "ftp.domain",
                          "ftp.account.delete", "sftp.sessions", "sftp.kick", "cron.apply", "dnsapi.get"}) {
      agent::Register(a, scripted(a));
    }
    // The plain scripted handler is wrapped, so the job variant records calls and obeys scripted
    // errors in the same way.
    auto issue = scripted("ssl.issue");
    agent::Register("ssl.issue", [issue](const json::Raw& params) -> base::Result<json::Raw> {
      // A scripted error ends the request here and no job starts. That is a refusal, which the
      // route answers itself; a failing job shows only later, in the activity.
      if (auto r = issue(params); r.err) return r;
      // The text is copied when the job is started, so a later change of the script does not alter
      // the outcome of a running job.
      const std::string fail = script().issueJobError;
      const std::string id = agent::StartJob("ssl.issue", "SSL-Zertifikat", [fail](agent::Writer&) {
        if (!fail.empty()) return base::Result<json::Raw>(base::Error(fail));
        return base::Result<json::Raw>(json::Raw("{}"));
      });
      // The reply carries only the job's id; success or failure follows once the job has ended.
      return agent::JobReply(id);
    });
    auto wildcard = scripted("ssl.wildcard");
    agent::Register("ssl.wildcard", [wildcard](const json::Raw& params) -> base::Result<json::Raw> {
      if (auto r = wildcard(params); r.err) return r;
      // The wildcard job has an error text of its own, so a test can let it fail without touching
      // the webroot job.
      const std::string fail = script().wildcardJobError;
      const std::string id = agent::StartJob("ssl.wildcard", "Wildcard-Zertifikat", [fail](agent::Writer&) {
        if (!fail.empty()) return base::Result<json::Raw>(base::Error(fail));
        return base::Result<json::Raw>(json::Raw("{}"));
      });
      return agent::JobReply(id);
    });
    // Serving blocks, so it gets a thread, which is detached because it runs until the process
    // ends.
    std::thread([] { (void)agent::Serve(); }).detach();
    const std::string sock = made->dir.sub("run/agent.sock");
    // Waits until the agent's socket exists, at most 300 times 10 ms, about three seconds. Without
    // it the first test could call an agent that is not listening yet.
    for (int i = 0; i < 300 && !base::FileExists(sock); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    auto opened = store::Store::Open(made->dir.sub("data"));
    made->st = std::move(opened.value);
    made->server = std::make_unique<web::Server>(*made->st, web::Product{});
    return made;
  }();
  return *e;
}

// Serves a request body from memory, in place of a network connection.
class Body : public web::BodySource {
 public:
  explicit Body(std::string text) : text_(std::move(text)) {}
  base::Result<size_t> read(char* buf, size_t n) override {
    // Gives at most what is left: for five bytes and a buffer of four the reads return 4, then 1,
    // then 0, which is the end. An empty text returns 0 at once.
    const size_t k = std::min(n, text_.size() - at_);
    std::copy_n(text_.data() + at_, k, buf);
    at_ += k;
    return k;
  }

 private:
  std::string text_;
  size_t at_ = 0;
};

// Keeps the status and the body of a reply in memory; headers and the announced length are
// dropped, so these tests cannot check them.
class Recorder : public web::ResponseSink {
 public:
  base::Error start(int s, const web::Headers&, int64_t) override {
    status = s;
    return {};
  }
  base::Error body(std::string_view d) override {
    // Appended, not assigned, since a body may arrive in several pieces.
    text.append(d);
    return {};
  }
  base::Error finish() override { return {}; }
  // Stays 0 if a route never starts its reply, which no expected status matches.
  int status = 0;
  std::string text;
};

struct Reply {
  int status = 0;
  std::string body;
};

// The members are static helpers because the state they work on belongs to the process, not to the
// single test.
class SiteRoutesAgent : public ::testing::Test {
 protected:
  // Brings script and store back to empty. One test also calls it by hand between its cases.
  void SetUp() override {
    Env& e = env();
    {
      std::lock_guard<std::mutex> l(script().mu);
      script().calls.clear();
      script().errors.clear();
      script().errorsFor.clear();
      script().replies.clear();
      script().wildcardJobError.clear();
      script().issueJobError.clear();
    }
    // Besides the sites this removes the settings, so a test that needs acme_email has to store it
    // itself. The script's lock is already released here.
    ASSERT_FALSE(e.st->Update([](store::Data& d) {
      d.Domains.clear();
      d.Crons.clear();
      d.Activity.clear();
      d.Settings.clear();
      return base::Error();
    }));
  }

  // Calls the route method itself, so neither the path matching nor the login takes part. The name
  // goes in as the path parameter and the user is fixed to "admin".
  static Reply run(void (h::*method)(web::Request&, web::Response&), const std::string& name,
                   const std::string& body) {
    // The request keeps only a pointer to this source, so it has to live until the route has
    // returned.
    Body src(body);
    web::Request req;
    req.method = "POST";
    req.params["name"] = name;
    req.user = "admin";
    req.setBodySource(&src);
    Recorder rec;
    web::Response w(&rec);
    h x{env().server.get()};
    (x.*method)(req, w);
    (void)w.finish();
    // The final line feed is cut off, so expected bodies can be written without it. The recorder
    // is read only after the response has been finished.
    return {rec.status, std::string(base::TrimRight(rec.text, "\n"))};
  }

  // Stores a site directly, without a route or the agent. The shape function runs after the
  // defaults and can override them.
  static void addSite(const std::string& name, const std::function<void(store::Domain&)>& shape = {}) {
    ASSERT_FALSE(env().st->Update([&](store::Data& d) {
      store::Domain s;
      s.Name = name;
      s.PHP = "8.2";
      // For "sftp.test" this gives "w_sftp_test", the user the replies are compared with.
      s.SysUser = "w_" + base::ReplaceAll(name, ".", "_");
      if (shape) shape(s);
      d.Domains.push_back(s);
      // Sorted after each insertion, so a position in the list need not follow the order in which
      // sites were added.
      d.SortDomains();
      return base::Error();
    }));
  }

  // The site must exist: FindDomain gives a negative number for an unknown name, which is no valid
  // index. The record is copied out, so it can be used after the view has ended.
  static store::Domain stored(const std::string& name) {
    store::Domain out;
    env().st->View([&](const store::Data& d) { out = d.Domains[static_cast<size_t>(d.FindDomain(name))]; });
    return out;
  }

  // Texts only, newest first, so front() is the latest entry and must not be called on an empty
  // list.
  static std::vector<std::string> activity() {
    std::vector<std::string> out;
    env().st->View([&](const store::Data& d) {
      for (const auto& a : d.Activity) out.push_back(a.Text);
    });
    return out;
  }

  // Until the job's outcome is recorded and the watcher has let the site go.
  static bool waitActivity(const std::string& text, const std::string& site) {
    // Looks up to 200 times, 50 ms apart, which gives a job about ten seconds.
    for (int i = 0; i < 200; ++i) {
      auto all = activity();
      if (std::find(all.begin(), all.end(), text) != all.end()) {
        // The entry alone is not enough: the watcher may still hold the site, and the next change
        // would then be refused. Up to 100 tries of 10 ms add about a second; the hold gained here
        // ends with the if.
        for (int j = 0; j < 100; ++j) {
          if (auto hold = holdSite(site)) return true;
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  // A parse error fails the test but does not stop it, and the value is returned all the same.
  template <class T>
  static T decode(const std::string& text) {
    T v;
    EXPECT_FALSE(json::Unmarshal(text, v)) << text;
    return v;
  }
};

// The parameters the route sends to the agent for sftp.set, decoded so that a random password can
// be checked by its form.
struct SFTPSet {
  std::string Domain, Password;
  bool Enabled = false;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("domain", &SFTPSet::Domain), json::field("password", &SFTPSet::Password),
                      json::field("enabled", &SFTPSet::Enabled)};
  }
};

struct SFTPReply {
  bool Enabled = false;
  std::string User;
  // Optional, to tell a reply without a password from one with an empty password.
  std::optional<std::string> Password;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("enabled", &SFTPReply::Enabled), json::field("user", &SFTPReply::User),
                      json::field("password", &SFTPReply::Password)};
  }
};

// A made password has exactly 20 characters, all from the alphabet of the generator.
bool madePassword(const std::string& p) {
  return p.size() == 20 && p.find_first_not_of(kPasswordAlphabet) == std::string::npos;
}

TEST_F(SiteRoutesAgent, SFTPSwitchesPasswordsAndFlags) {
  addSite("sftp.test");
  // An unknown site gives 404; a text where a boolean belongs gives 400.
  EXPECT_EQ(run(&h::sftp, "weg.test", R"({"enabled":true})").status, 404);
  EXPECT_EQ(run(&h::sftp, "sftp.test", R"({"enabled":"ja"})").status, 400);

  // First switch-on: a password is made, sent once and answered once.
  auto first = run(&h::sftp, "sftp.test", R"({"enabled":true})");
  ASSERT_EQ(first.status, 200) << first.body;
  auto sent = decode<SFTPSet>(script().of("sftp.set").back().params);
  EXPECT_EQ(sent.Domain, "sftp.test");
  EXPECT_TRUE(sent.Enabled);
  EXPECT_TRUE(madePassword(sent.Password)) << sent.Password;
  auto got = decode<SFTPReply>(first.body);
  EXPECT_TRUE(got.Enabled);
  EXPECT_EQ(got.User, "w_sftp_test");
  // The agent and the caller must get the same password: it is not stored, so this reply is the
  // one chance to learn it.
  EXPECT_EQ(got.Password, sent.Password);
  EXPECT_TRUE(stored("sftp.test").SFTP);
  EXPECT_EQ(activity().front(), "SFTP für sftp.test aktiviert / Passwort gesetzt");
  EXPECT_EQ(testenv::ReadText(env().st->path()).find(sent.Password), std::string::npos) << "never stored";

  // Switched on again: the password stays, nothing is logged.
  const size_t entries = activity().size();
  auto again = run(&h::sftp, "sftp.test", R"({"enabled":true})");
  ASSERT_EQ(again.status, 200);
  EXPECT_EQ(again.body, R"({"enabled":true,"user":"w_sftp_test"})");
  // An empty password in the call stands for leaving the present one as it is; the action is
  // called all the same.
  EXPECT_EQ(decode<SFTPSet>(script().of("sftp.set").back().params).Password, "");
  EXPECT_EQ(activity().size(), entries);

  // reset asks for a new password although SFTP is already on; it must differ from the first one.
  auto reset = run(&h::sftp, "sftp.test", R"({"enabled":true,"reset":true})");
  auto fresh = decode<SFTPReply>(reset.body);
  ASSERT_TRUE(fresh.Password);
  EXPECT_TRUE(madePassword(*fresh.Password));
  EXPECT_NE(*fresh.Password, sent.Password);

  // A password chosen by the caller is passed on unchanged and also answered.
  auto own = run(&h::sftp, "sftp.test", R"({"enabled":true,"password":"Mein-Passwort-1"})");
  EXPECT_EQ(decode<SFTPReply>(own.body).Password, std::optional<std::string>("Mein-Passwort-1"));
  EXPECT_EQ(decode<SFTPSet>(script().of("sftp.set").back().params).Password, "Mein-Passwort-1");

  // The agent's refusal changes nothing.
  ASSERT_FALSE(env().st->Update([](store::Data& d) {
    d.Domains[0].SFTP = false;
    return base::Error();
  }));
  // SFTP was set back to off just before, as otherwise the final check could not tell a refused
  // switch-on from an earlier successful one.
  script().errors["sftp.set"] = "Passwort muss 10–128 Zeichen haben";
  auto refused = run(&h::sftp, "sftp.test", R"({"enabled":true,"password":"kurz"})");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, R"({"error":"Passwort muss 10–128 Zeichen haben"})");
  EXPECT_FALSE(stored("sftp.test").SFTP);
}

TEST_F(SiteRoutesAgent, SFTPOffTakesFTPSAlongEvenWhenThatFails) {
  // The first site has both services and the second only SFTP, so the two requests show when
  // ftp.domain is called.
  addSite("aus.test", [](store::Domain& s) { s.SFTP = s.FTP = true; });
  addSite("still.test", [](store::Domain& s) { s.SFTP = true; });
  // FTPS cannot be switched off on the agent's side, yet the request below succeeds and the record
  // loses both flags.
  script().errors["ftp.domain"] = "bitte zuerst den FTP-Server einrichten";
  auto off = run(&h::sftp, "aus.test", R"({"enabled":false,"password":"wird-nicht-genutzt"})");
  ASSERT_EQ(off.status, 200) << off.body;
  // A password sent along is answered even when SFTP is switched off.
  EXPECT_EQ(off.body, R"({"enabled":false,"user":"w_aus_test","password":"wird-nicht-genutzt"})");
  ASSERT_EQ(script().of("ftp.domain").size(), 1u);
  EXPECT_EQ(script().of("ftp.domain")[0].params, R"({"domain":"aus.test","on":false})");
  EXPECT_FALSE(stored("aus.test").SFTP);
  EXPECT_FALSE(stored("aus.test").FTP);
  EXPECT_EQ(activity().front(), "SFTP für aus.test deaktiviert");

  ASSERT_EQ(run(&h::sftp, "still.test", R"({"enabled":false})").status, 200);
  EXPECT_EQ(script().of("ftp.domain").size(), 1u) << "FTPS was off already";
}

TEST_F(SiteRoutesAgent, SessionsAskForEverySiteAndAccount) {
  // The agent's null has to reach the caller as an empty list.
  script().replies["sftp.sessions"] = "null";
  Reply empty = run(&h::sftpSessions, "", "");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, R"({"sessions":[]})");
  // Without sites both containers are still sent, as an empty object and an empty list.
  EXPECT_EQ(script().of("sftp.sessions").back().params, R"({"accounts":{},"domains":[]})");

  // One site with two accounts and one without, so the call below must map each account to its
  // site and still list both sites.
  addSite("a.test", [](store::Domain& s) {
    s.Accounts = {{"a_bilder", "public/bilder", true, false, {}}, {"a_upload", "", false, true, {}}};
  });
  addSite("b.test");
  // The agent's entries arrive with their members sorted by name; they go
  // out in the order of the session record.
  script().replies["sftp.sessions"] =
      R"([{"domain":"a.test","ip":"192.0.2.1","pid":4711,"proto":"SFTP","seconds":12,"user":"a_bilder"},)"
      R"({"domain":"b.test","ip":"2001:db8::7","pid":815,"proto":"FTPS","seconds":3600,"user":"w_b_test"}])";
  Reply listed = run(&h::sftpSessions, "", "");
  EXPECT_EQ(listed.status, 200);
  EXPECT_EQ(listed.body,
            R"({"sessions":[{"pid":4711,"proto":"SFTP","user":"a_bilder","domain":"a.test","ip":"192.0.2.1","seconds":12},)"
            R"({"pid":815,"proto":"FTPS","user":"w_b_test","domain":"b.test","ip":"2001:db8::7","seconds":3600}]})");
  EXPECT_EQ(script().of("sftp.sessions").back().params,
            R"({"accounts":{"a_bilder":"a.test","a_upload":"a.test"},"domains":["a.test","b.test"]})");

  // Errors go before replies in the script, so the session list set above need not be removed.
  script().errors["sftp.sessions"] = "ss fehlgeschlagen";
  EXPECT_EQ(run(&h::sftpSessions, "", "").status, 400);
}

TEST_F(SiteRoutesAgent, KickPassesTheSessionOnAndLogsIt) {
  // The extra member is not passed on: the call to the agent holds only account, domain and pid.
  auto kicked = run(&h::sftpKick, "", R"({"pid":4711,"domain":"a.test","account":"a_bilder","extra":1})");
  ASSERT_EQ(kicked.status, 200);
  EXPECT_EQ(kicked.body, R"({"ok":true})");
  EXPECT_EQ(script().of("sftp.kick").back().params, R"({"account":"a_bilder","domain":"a.test","pid":4711})");
  EXPECT_EQ(activity().front(), "SFTP-Sitzung von a.test getrennt");

  script().errors["sftp.kick"] = "Sitzung nicht gefunden – schon beendet?";
  // The number of entries is taken before the refused call, because a session that could not be
  // ended must not be logged.
  const size_t entries = activity().size();
  auto gone = run(&h::sftpKick, "", R"({"pid":99,"domain":"a.test"})");
  EXPECT_EQ(gone.status, 400);
  EXPECT_EQ(gone.body, R"({"error":"Sitzung nicht gefunden – schon beendet?"})");
  EXPECT_EQ(activity().size(), entries);
  EXPECT_EQ(run(&h::sftpKick, "", R"({"pid":"x"})").status, 400);
}

TEST_F(SiteRoutesAgent, PHPAndSettingsResendTheCronJobs) {
  addSite("cron.test");
  addSite("leer.test");
  ASSERT_FALSE(env().st->Update([](store::Data& d) {
    store::Cron c;
    c.ID = "c1";
    c.Domain = "cron.test";
    c.Schedule = "*/5 * * * *";
    c.Type = "php";
    c.Command = "public/cron.php";
    c.Enabled = true;
    d.Crons.push_back(c);
    return base::Error();
  }));
  // The jobs sent to the agent carry the PHP version, so a switch has to send them again, here
  // with 8.3 in place of 8.2.
  auto php = run(&h::php, "cron.test", R"({"php":"8.3"})");
  ASSERT_EQ(php.status, 200) << php.body;
  ASSERT_EQ(script().of("cron.apply").size(), 1u);
  EXPECT_EQ(script().of("cron.apply")[0].params,
            R"({"domain":"cron.test","jobs":[{"command":"public/cron.php","enabled":true,"id":"c1",)"
            R"("schedule":"*/5 * * * *","type":"php"}],"php":"8.3"})");
  EXPECT_EQ(activity().front(), "PHP für cron.test auf 8.3 umgestellt");

  // A failing re-send is not reported; a site without jobs sends nothing.
  script().errors["cron.apply"] = "crontab kaputt";
  // The saved settings go back to 8.2 and the second cron.apply shows it. The scripted refusal is
  // recorded as a call but does not change the status.
  EXPECT_EQ(run(&h::settings, "cron.test", R"({"php":"8.2"})").status, 200);
  EXPECT_EQ(script().of("cron.apply").size(), 2u);
  EXPECT_NE(script().of("cron.apply")[1].params.find("\"php\":\"8.2\""), std::string::npos);
  EXPECT_EQ(run(&h::php, "leer.test", R"({"php":"8.3"})").status, 200);
  EXPECT_EQ(script().of("cron.apply").size(), 2u);

  // The agent's refusal leaves the record as it was.
  script().errors["domain.apply"] = "PHP-Version 7.4 ist nicht installiert";
  auto refused = run(&h::php, "cron.test", R"({"php":"7.4"})");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, R"({"error":"PHP-Version 7.4 ist nicht installiert"})");
  // 8.2 comes from the settings saved above, not from the site's first record.
  EXPECT_EQ(stored("cron.test").PHP, "8.2");
}

// The parameters of ssl.wildcard that matter here; decoding them keeps the checks independent of
// the order of members.
struct WildcardSent {
  std::string Domain, Email, Provider, CertName;
  bool Force = false, SSL = false;
  static constexpr auto jsonFields() {
    using W = WildcardSent;
    return std::tuple{json::field("domain", &W::Domain),     json::field("email", &W::Email),
                      json::field("provider", &W::Provider), json::field("cert_name", &W::CertName),
                      json::field("force", &W::Force),       json::field("ssl", &W::SSL)};
  }
};

TEST_F(SiteRoutesAgent, WildcardRenewalUsesTheRememberedProvider) {
  addSite("wild.test", [](store::Domain& s) { s.SSL = s.Wildcard = true; });
  // SetUp has emptied the settings, so no address is stored. The route must stop before it calls
  // the agent, which the empty list below shows.
  auto noMail = run(&h::renewSSL, "wild.test", "");
  EXPECT_EQ(noMail.status, 400);
  EXPECT_EQ(noMail.body, R"({"error":"E-Mail-Adresse für Let's Encrypt fehlt"})");
  EXPECT_TRUE(script().of("ssl.wildcard").empty());

  ASSERT_FALSE(env().st->Update([](store::Data& d) {
    d.Settings["acme_email"] = "dns@wild.de";
    return base::Error();
  }));
  // The agent's reply maps a site to the provider used for it; the route picks "cloudflare" from
  // the entry for wild.test.
  script().replies["dnsapi.get"] = R"({"names":{"cloudflare":"Cloudflare"},"domains":{"wild.test":"cloudflare"}})";
  auto renewed = run(&h::renewSSL, "wild.test", "");
  // 202 means that the job was started, not that a certificate exists.
  ASSERT_EQ(renewed.status, 202) << renewed.body;
  auto sent = decode<WildcardSent>(script().of("ssl.wildcard").back().params);
  EXPECT_EQ(sent.Domain, "wild.test");
  EXPECT_EQ(sent.Email, "dns@wild.de");
  EXPECT_EQ(sent.Provider, "cloudflare");
  EXPECT_TRUE(sent.Force);
  EXPECT_TRUE(sent.SSL);
  EXPECT_EQ(sent.CertName, "");
  // The record is read only after this wait, because the watcher writes it once the job has ended.
  // The wait also frees the site for the next renewal.
  ASSERT_TRUE(waitActivity("Wildcard-Zertifikat für *.wild.test ausgestellt", "wild.test"));
  const store::Domain s = stored("wild.test");
  EXPECT_TRUE(s.SSL && s.Wildcard);
  EXPECT_FALSE(s.SSLDate.IsZero());

  // Without a remembered provider (or the agent not telling) the provider
  // stays empty; a failed job is logged and changes nothing.
  script().errors["dnsapi.get"] = "dns-api.json nicht lesbar";
  script().wildcardJobError = "DNS-Eintrag nicht sichtbar";
  // The failing lookup of the provider does not stop the renewal: the job still starts, with an
  // empty provider.
  ASSERT_EQ(run(&h::renewSSL, "wild.test", "").status, 202);
  EXPECT_EQ(decode<WildcardSent>(script().of("ssl.wildcard").back().params).Provider, "");
  ASSERT_TRUE(waitActivity("Wildcard-Zertifikat für wild.test fehlgeschlagen: DNS-Eintrag nicht sichtbar", "wild.test"));
  // The date is compared with the one from the successful run, so a failed job may not renew it.
  EXPECT_EQ(stored("wild.test").SSLDate, s.SSLDate);

  // Here the action itself is refused, so the caller gets 400 at once, unlike the failed job
  // above, which was answered with 202.
  script().errors["ssl.wildcard"] = "unbekannter DNS-Anbieter";
  auto refused = run(&h::renewSSL, "wild.test", "");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, R"({"error":"unbekannter DNS-Anbieter"})");
}

// The job id of a route's reply: "job" for the certificate routes, "ssl_job"
// when a saved change widens the certificate.
std::string startedJob(const Reply& r) {
  // All three members are decoded at once; those a reply does not have stay empty.
  struct Started {
    std::string Job, SSLJob, SSLError;
    static constexpr auto jsonFields() {
      return std::tuple{json::field("job", &Started::Job), json::field("ssl_job", &Started::SSLJob),
                        json::field("ssl_error", &Started::SSLError)};
    }
  } got;
  EXPECT_FALSE(json::Unmarshal(r.body, got)) << r.body;
  // A certificate error in the reply would mean that no job was started, so it fails the test here
  // already.
  EXPECT_EQ(got.SSLError, "") << r.body;
  return got.Job.empty() ? got.SSLJob : got.Job;
}

TEST_F(SiteRoutesAgent, FailedCertificateJobIsLoggedAndChangesNoRecord) {
  const std::string err = "Zertifikat konnte nicht ausgestellt werden – zeigt die Domain (A/AAAA-Eintrag) auf diesen "
                          "Server? certbot: exit status 1";
  // Thirty days back, so a date wrongly set to the present would differ from it.
  const base::Time issued = base::Time::Now().Add(-std::chrono::hours(24 * 30));
  // Each case names a route that starts ssl.issue, with the body it needs and the one entry
  // expected after the failure.
  struct Case {
    const char* what;
    void (h::*route)(web::Request&, web::Response&);
    const char* body;
    bool ssl;  // the site has its own certificate already
    std::string logged;
  } cases[] = {
      {"first issue", &h::ssl, R"({"email":"admin@erst.de"})", false, "SSL für erst.test fehlgeschlagen: " + err},
      {"renewal", &h::renewSSL, "", true, "SSL-Zertifikat für erst.test nicht erneuert: " + err},
      {"www through the settings", &h::settings, R"({"php":"8.2","www":true})", true,
       "SSL-Zertifikat für erst.test nicht erweitert: " + err},
      {"www through its redirect", &h::redirects, R"({"https_redirect":true,"hsts":true,"canonical":"www"})", true,
       "SSL-Zertifikat für erst.test nicht erweitert: " + err},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The cases share one test, so the state is emptied by hand; otherwise the site would be added
    // twice and older entries would be found.
    SetUp();
    addSite("erst.test", [&](store::Domain& s) {
      s.SSL = c.ssl;
      if (c.ssl) s.SSLDate = issued;
    });
    ASSERT_FALSE(env().st->Update([](store::Data& d) {
      d.Settings["acme_email"] = "admin@erst.de";
      return base::Error();
    }));
    // Set after SetUp, which clears it, and before the route runs, since the job takes the text
    // when it starts.
    script().issueJobError = err;
    const Reply started = run(c.route, "erst.test", c.body);
    // Only the class is checked: 200 and 202 both give 2, as a saved change and a started job are
    // answered differently.
    ASSERT_EQ(started.status / 100, 2) << started.body;
    ASSERT_FALSE(startedJob(started).empty()) << started.body;
    ASSERT_EQ(script().of("ssl.issue").size(), 1u);
    ASSERT_TRUE(waitActivity(c.logged, "erst.test")) << ::testing::PrintToString(activity());

    const store::Domain after = stored("erst.test");
    EXPECT_EQ(after.SSL, c.ssl);
    EXPECT_EQ(after.SSLDate, c.ssl ? issued : base::Time());
    // Two of the cases ask for www and one also for the redirect to it. Neither may be in the
    // record when the certificate could not be widened.
    EXPECT_FALSE(after.WWW);
    EXPECT_EQ(after.Canonical, "");
    std::vector<std::string> told;  // what the log says of the certificate
    for (const std::string& text : activity())
      if (text.rfind("SSL", 0) == 0) told.push_back(text);
    // The list must hold exactly one entry, so an additional message of success or a second
    // failure would be noticed.
    EXPECT_EQ(told, std::vector<std::string>{c.logged});
  }
}

TEST_F(SiteRoutesAgent, DeleteRemovesTheAccountsFirstAndStopsAtTheFirstRefusal) {
  // Three accounts, so that the refusal of the middle one shows both what ran before it and what
  // no longer runs.
  addSite("konto.test", [](store::Domain& s) {
    s.FTP = true;
    s.Accounts = {{"k_eins", "public", true, false, {}}, {"k_zwei", "", false, true, {}}, {"k_drei", "", true, true, {}}};
  });
  addSite("nachbar.test");
  ASSERT_FALSE(env().st->Update([](store::Data& d) {
    for (const char* site : {"konto.test", "nachbar.test"}) {
      store::Cron c;
      c.ID = std::string("c-") + site;
      c.Domain = site;
      c.Schedule = "0 3 * * *";
      c.Type = "php";
      c.Command = "public/cron.php";
      c.Enabled = true;
      d.Crons.push_back(c);
    }
    return base::Error();
  }));
  // The whole file is kept as text, so any change to the store would show, not only one to the
  // accounts.
  const std::string before = testenv::ReadText(env().st->path());

  // The second account cannot go: the first one is gone on the server, the
  // store still lists all three.
  script().errorsFor[{"ftp.account.delete", R"({"name":"k_zwei"})"}] = "userdel: Benutzer k_zwei ist angemeldet";
  const Reply refused = run(&h::remove, "konto.test", "");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, R"({"error":"Zugang k_zwei: userdel: Benutzer k_zwei ist angemeldet"})");
  // Two deletions were tried, k_eins and k_zwei; k_drei and the steps after the accounts were not
  // reached.
  EXPECT_EQ(script().actions(), (std::vector<std::string>{"cron.apply", "ftp.account.delete", "ftp.account.delete"}));
  EXPECT_EQ(script().of("ftp.account.delete")[0].params, R"({"name":"k_eins"})");
  EXPECT_EQ(testenv::ReadText(env().st->path()), before) << "the store is not touched";

  // Once the accounts go, FTPS is switched off for the site's user (its
  // refusal does not stop the deletion) and the site goes.
  {
    // Emptying the calls lets the next sequence be compared from its start, and removing the error
    // lets k_zwei go this time.
    std::lock_guard<std::mutex> l(script().mu);
    script().calls.clear();
    script().errorsFor.clear();
  }
  script().errors["ftp.domain"] = "bitte zuerst den FTP-Server einrichten";
  script().replies["domain.delete"] = R"({"archive":"/var/www/.deleted/konto.test-1700000000"})";
  const Reply gone = run(&h::remove, "konto.test", "");
  ASSERT_EQ(gone.status, 200) << gone.body;
  EXPECT_EQ(gone.body, R"({"archive":"/var/www/.deleted/konto.test-1700000000"})");
  // The accounts are deleted again from the first one on, since the store still listed k_eins.
  // FTPS follows, and the site itself goes last.
  EXPECT_EQ(script().actions(), (std::vector<std::string>{"cron.apply", "ftp.account.delete", "ftp.account.delete",
                                                          "ftp.account.delete", "ftp.domain", "domain.delete"}));
  std::vector<std::string> accounts;
  for (const auto& c : script().of("ftp.account.delete")) accounts.push_back(c.params);
  EXPECT_EQ(accounts, (std::vector<std::string>{R"({"name":"k_eins"})", R"({"name":"k_zwei"})", R"({"name":"k_drei"})"}));
  EXPECT_EQ(script().of("ftp.domain")[0].params, R"({"domain":"konto.test","on":false})");
  // The PHP version is sent along with the name; it comes from the record, which is removed
  // afterwards.
  EXPECT_EQ(script().of("domain.delete")[0].params, R"({"domain":"konto.test","php":"8.2"})");
  env().st->View([](const store::Data& d) {
    EXPECT_LT(d.FindDomain("konto.test"), 0);
    EXPECT_GE(d.FindDomain("nachbar.test"), 0);
    // The deleted site takes its cron job along, while the neighbour's job has to stay.
    ASSERT_EQ(d.Crons.size(), 1u);
    EXPECT_EQ(d.Crons[0].Domain, "nachbar.test");
  });
  EXPECT_EQ(activity().front(), "Domain konto.test gelöscht (Dateien archiviert unter /var/www/.deleted/konto.test-1700000000)");

  // A site without FTPS and without accounts asks for neither.
  {
    std::lock_guard<std::mutex> l(script().mu);
    script().calls.clear();
  }
  // cron.apply is still called, so it does not depend on accounts or FTPS.
  ASSERT_EQ(run(&h::remove, "nachbar.test", "").status, 200);
  EXPECT_EQ(script().actions(), (std::vector<std::string>{"cron.apply", "domain.delete"}));
}

TEST_F(SiteRoutesAgent, DetailCarriesTheSSHPortOrNull) {
  addSite("port.test");
  struct Case {
    const char* reply;  // of sftp.info; nullptr: the action fails
    const char* shown;
  } cases[] = {
      {R"({"port":2222})", R"("sftp":{"port":2222})"},
      {R"({"port":22})", R"("sftp":{"port":22})"},
      {nullptr, R"("sftp":null)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    // Errors win over replies, so one left behind would hide the reply of the case.
    script().errors.erase("sftp.info");
    if (c.reply) {
      script().replies["sftp.info"] = c.reply;
    } else {
      // The reply of the case before may stay in the script, because the error is looked up first.
      script().errors["sftp.info"] = "sshd -T fehlgeschlagen";
    }
    const Reply detail = run(&h::detail, "port.test", "");
    // The page is answered with 200 even when the port cannot be read; only that member becomes
    // null.
    ASSERT_EQ(detail.status, 200) << detail.body;
    EXPECT_NE(detail.body.find(c.shown), std::string::npos) << detail.body;
    EXPECT_EQ(script().of("sftp.info").back().params, "") << "asked without parameters";
  }
}

}  // namespace
}  // namespace hostweb
