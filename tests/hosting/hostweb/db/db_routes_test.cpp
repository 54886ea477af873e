// The database routes against an agent served from this process with its
// actions scripted: what they send, store, log and answer, and that the
// list and the server never disagree after a refused call.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <mutex>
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

// What the scripted agent answers and what it was asked. The handlers run on the agent's side of
// the socket while the test runs on its own thread, so they share this object through mu. An entry
// in errors wins over one in replies, and an action with neither gets an empty reply.
struct Script {
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> calls;  // action, parameters
  std::map<std::string, std::string> errors;                // action → error
  std::map<std::string, std::string> replies;               // action → JSON reply
  std::string setupError;                                   // "" lets the setup job succeed

  // Returns a copy in the order of the calls, so back() is the latest one and an empty result
  // means that the action was never asked for.
  std::vector<std::string> of(const std::string& action) {
    std::lock_guard<std::mutex> l(mu);
    std::vector<std::string> out;
    for (const auto& [a, p] : calls)
      if (a == action) out.push_back(p);
    return out;
  }
};

// Never freed, so the detached agent thread can still reach it while the process ends.
Script& script() {
  static Script* s = new Script;
  return *s;
}

// The handler keeps its own copy of the action's name, since it outlives this call.
agent::Handler scripted(const std::string& action) {
  return [action](const json::Raw& params) -> base::Result<json::Raw> {
    Script& s = script();
    std::lock_guard<std::mutex> l(s.mu);
    // Noted before the error is looked up, so a refused call is listed as well.
    s.calls.push_back({action, params.text});
    if (auto e = s.errors.find(action); e != s.errors.end()) return base::Error(e->second);
    if (auto r = s.replies.find(action); r != s.replies.end()) return json::Raw(r->second);
    return json::Raw();
  };
}

struct Env {
  testenv::TempDir dir;
  std::unique_ptr<store::Store> st;
  std::unique_ptr<web::Server> server;
};

// Built at the first call and then shared by all tests of the process. The order counts: the
// variables are set before the agent and the store start, and the agent listens before the server
// is made.
Env& env() {
  static Env* e = [] {
    auto* made = new Env;
    // Static because atexit takes a plain function: a lambda passed to it cannot capture, but it
    // can use a static. The Env is never deleted, so the destructor of its TempDir does not run
    // and the folder has to be removed this way.
    static const std::string folder = made->dir.path();
    std::atexit([] { testenv::RemoveAll(folder); });
    ::setenv("PANEL_RUN", made->dir.sub("run").c_str(), 1);
    ::setenv("PANEL_LOG", made->dir.sub("log").c_str(), 1);
    ::setenv("PANEL_DATA", made->dir.sub("data").c_str(), 1);
    ::setenv("PANEL_DRYRUN", "1", 1);
    agent::Init();
    // Registered before the serving thread starts, so the first request already meets the scripts.
    for (const char* a : {"db.status", "db.sizes", "db.create", "db.delete", "db.password"}) {
      agent::Register(a, scripted(a));
    }
    // Reused inside the handler below, so that db.setup is noted and can be refused like the other
    // actions before a job exists.
    auto setup = scripted("db.setup");
    agent::Register("db.setup", [setup](const json::Raw& params) -> base::Result<json::Raw> {
      if (auto r = setup(params); r.err) return r;
      // Copied into the job when it starts. A test therefore has to set setupError before it calls
      // the route; a later change does not reach a job already running.
      const std::string fail = script().setupError;
      return agent::JobReply(agent::StartJob("db.setup", "MariaDB und phpMyAdmin einrichten", [fail](agent::Writer&) {
        if (!fail.empty()) return base::Result<json::Raw>(base::Error(fail));
        return base::Result<json::Raw>(json::Raw("{}"));
      }));
    });
    // Detached because the agent serves until the process ends and nobody joins it.
    std::thread([] { (void)agent::Serve(); }).detach();
    const std::string sock = made->dir.sub("run/agent.sock");
    // Waits up to three seconds for the socket, 300 times 10 ms, since the thread needs a moment
    // before it listens.
    for (int i = 0; i < 300 && !base::FileExists(sock); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    made->st = std::move(store::Store::Open(made->dir.sub("data")).value);
    // The server works on the store by reference, so the store is opened first and lives as long
    // as the Env does.
    made->server = std::make_unique<web::Server>(*made->st, web::Product{});
    return made;
  }();
  return *e;
}

// Hands out a request body from memory, in pieces of at most n bytes. Once the text is used up, k
// is 0, and a read of no bytes marks the end.
class Body : public web::BodySource {
 public:
  explicit Body(std::string text) : text_(std::move(text)) {}
  base::Result<size_t> read(char* buf, size_t n) override {
    const size_t k = std::min(n, text_.size() - at_);
    std::copy_n(text_.data() + at_, k, buf);
    at_ += k;
    return k;
  }

 private:
  std::string text_;
  size_t at_ = 0;
};

// Collects the answer in memory. The body may come in several pieces, so they are appended;
// headers and length are not kept.
class Recorder : public web::ResponseSink {
 public:
  base::Error start(int s, const web::Headers&, int64_t) override {
    status = s;
    return {};
  }
  base::Error body(std::string_view d) override {
    text.append(d);
    return {};
  }
  base::Error finish() override { return {}; }
  int status = 0;
  std::string text;
};

struct Reply {
  int status = 0;
  std::string body;
};

const char* kRunning = R"({"installed":true,"running":true,"version":"10.11.6-MariaDB","pma":true,"pma_version":"5.2.2","port":8444})";

class DBRoutes : public ::testing::Test {
 protected:
  // The store, the agent and the script are shared, so whatever an earlier test left is cleared
  // here. Each test starts with an agent that reports a running MariaDB and accepts the other
  // calls.
  void SetUp() override {
    Env& e = env();
    {
      std::lock_guard<std::mutex> l(script().mu);
      script().calls.clear();
      script().errors.clear();
      script().replies.clear();
      script().setupError.clear();
      script().replies["db.status"] = kRunning;
    }
    // Update returns an error that counts as false on success, so ASSERT_FALSE stops the test when
    // the store could not be saved.
    ASSERT_FALSE(e.st->Update([](store::Data& d) {
      d.Domains.clear();
      d.DBs.clear();
      d.Activity.clear();
      return base::Error();
    }));
  }

  // Calls the handler directly, without routing and without the session guard. What these would
  // supply, the name from the path and the user, is therefore set by hand, and the method stays
  // POST even for lists and deletes.
  static Reply run(void (h::*method)(web::Request&, web::Response&), const std::string& body,
                   const std::string& name = "") {
    Body src(body);
    web::Request req;
    req.method = "POST";
    if (!name.empty()) req.params["name"] = name;
    req.user = "admin";
    req.setBodySource(&src);
    Recorder rec;
    web::Response w(&rec);
    h x{env().server.get()};
    (x.*method)(req, w);
    (void)w.finish();
    // The line break at the end of the answer is cut off, so the expected texts in the tests do
    // without it.
    return {rec.status, std::string(base::TrimRight(rec.text, "\n"))};
  }

  static void addSite(const std::string& name) {
    ASSERT_FALSE(env().st->Update([&](store::Data& d) {
      store::Domain s;
      s.Name = name;
      s.PHP = "8.2";
      d.Domains.push_back(s);
      // Keeps the sites in sorted order whatever the order in which a test adds them.
      d.SortDomains();
      return base::Error();
    }));
  }

  // Puts only the record into the store; the agent is not asked, so the list of its calls stays
  // empty.
  static void addDB(const std::string& name, const std::string& user, const std::string& domain = "") {
    ASSERT_FALSE(env().st->Update([&](store::Data& d) {
      d.DBs.push_back({name, user, domain, base::Time::Now()});
      return base::Error();
    }));
  }

  static std::vector<store::Database> stored() {
    std::vector<store::Database> out;
    // Copies the records inside View, so the test can look at them after the store's data is no
    // longer open to it.
    env().st->View([&](const store::Data& d) { out = d.DBs; });
    return out;
  }

  static std::vector<std::string> activity() {
    std::vector<std::string> out;
    env().st->View([&](const store::Data& d) {
      for (const auto& a : d.Activity) out.push_back(a.Text);
    });
    return out;
  }

  // The end of a setup job is recorded after the route has answered, so the entry is polled for up
  // to ten seconds. It may stand anywhere in the list.
  static bool waitActivity(const std::string& text) {
    for (int i = 0; i < 200; ++i) {
      auto all = activity();
      if (std::find(all.begin(), all.end(), text) != all.end()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  static json::Object decode(const std::string& text) {
    json::Object v;
    EXPECT_FALSE(json::Unmarshal(text, v)) << text;
    return v;
  }
  // "<absent>" tells a missing member from an empty one. A string comes back decoded, and a value
  // of another type as its JSON text, so the number 5 gives "5".
  static std::string member(const std::string& text, const std::string& key) {
    auto o = decode(text);
    if (!o.has(key)) return "<absent>";
    std::string s;
    if (json::Unmarshal(o.members().at(key).text, s)) return o.members().at(key).text;
    return s;
  }
};

bool madePassword(const std::string& p) {
  return p.size() == 20 && p.find_first_not_of(kPasswordAlphabet) == std::string::npos;
}

TEST_F(DBRoutes, CreateNormalisesMakesAPasswordAndStoresNoSecret) {
  // The name is trimmed and put in lower case, so "  Shop_DB " becomes shop_db. The empty user
  // takes over that name, and the empty password makes the server generate one.
  auto made = run(&h::dbCreate, R"({"name":"  Shop_DB ","user":"","password":"","domain":"fehlt.test"})");
  ASSERT_EQ(made.status, 201) << made.body;
  const std::string password = member(made.body, "password");
  EXPECT_TRUE(madePassword(password)) << password;
  EXPECT_EQ(made.body, R"({"host":"localhost","name":"shop_db","user":"shop_db","password":")" + password + "\"}");
  // Compared with the whole list of calls, which also shows that the agent was asked exactly once.
  // The password it got is the one in the answer.
  EXPECT_EQ(script().of("db.create"),
            std::vector<std::string>{R"({"name":"shop_db","password":")" + password + R"(","user":"shop_db"})"});
  auto dbs = stored();
  ASSERT_EQ(dbs.size(), 1u);
  EXPECT_EQ(dbs[0].Domain, "") << "a site that does not exist is dropped";
  EXPECT_EQ(activity().front(), "Datenbank shop_db (Benutzer shop_db) angelegt");
  // Searches the raw text of the store's file, so the password would be found under whatever field
  // it was saved.
  EXPECT_EQ(testenv::ReadText(env().st->path()).find(password), std::string::npos);

  addSite("shop.test");
  // Given values are kept: the user is only trimmed and put in lower case, the password is left as
  // it is. The site exists this time, so the link is stored.
  auto linked = run(&h::dbCreate, R"({"name":"blog","user":" Blog_User ","password":"eigenes-geheim","domain":"shop.test"})");
  ASSERT_EQ(linked.status, 201);
  EXPECT_EQ(member(linked.body, "user"), "blog_user");
  EXPECT_EQ(member(linked.body, "password"), "eigenes-geheim");
  EXPECT_EQ(stored().back().Domain, "shop.test");
}

TEST_F(DBRoutes, CreateRefusalsLeaveTheStoreAlone) {
  addDB("shop", "shop");
  // SHOP is normalised before the comparison and so meets the stored shop. The refusal comes
  // before the agent is asked, as the empty list of calls shows.
  auto dup = run(&h::dbCreate, R"({"name":"SHOP"})");
  EXPECT_EQ(dup.status, 400);
  EXPECT_EQ(dup.body, R"({"error":"Datenbank shop existiert bereits"})");
  EXPECT_TRUE(script().of("db.create").empty());

  // The form of the name is judged by the agent, and its text reaches the user unchanged as a 400.
  script().errors["db.create"] = "Datenbankname: 2–48 Zeichen, Kleinbuchstaben, Ziffern und _ , beginnt mit einem Buchstaben";
  auto bad = run(&h::dbCreate, R"({"name":"1x"})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(member(bad.body, "error"), script().errors["db.create"]);
  EXPECT_EQ(run(&h::dbCreate, R"({"name":5})").status, 400);
  EXPECT_EQ(stored().size(), 1u);
  EXPECT_TRUE(activity().empty());
}

TEST_F(DBRoutes, ListCarriesStatusSizesAndSitesSortedByName) {
  addSite("b.test");
  addSite("a.test");
  addDB("zeta", "zeta", "a.test");
  addDB("alpha", "alpha_user");
  addDB("mitte", "mitte", "gone.test");
  // Sizes are matched by name: mitte has none and is listed with 0, while "other" has no record in
  // the store and does not appear.
  script().replies["db.sizes"] = R"({"alpha":16384,"zeta":98304,"other":1})";
  auto list = run(&h::dbList, "");
  ASSERT_EQ(list.status, 200) << list.body;
  auto reply = decode(list.body);
  EXPECT_EQ(reply.members().at("status").text, json::Compact(kRunning).value) << "the agent's status as it is";
  EXPECT_EQ(reply.members().at("domains").text, R"(["a.test","b.test"])");
  std::vector<json::Object> items;
  ASSERT_FALSE(json::Unmarshal(reply.members().at("databases").text, items));
  ASSERT_EQ(items.size(), 3u);
  std::vector<std::string> names, sizes, domains;
  for (auto& it : items) {
    names.push_back(it.members().at("name").text);
    sizes.push_back(it.members().at("size").text);
    // A database without a site has no "domain" member at all, which the dash stands for here.
    domains.push_back(it.has("domain") ? it.members().at("domain").text : "-");
  }
  EXPECT_EQ(names, (std::vector<std::string>{"\"alpha\"", "\"mitte\"", "\"zeta\""}));
  EXPECT_EQ(sizes, (std::vector<std::string>{"16384", "0", "98304"}));
  EXPECT_EQ(domains, (std::vector<std::string>{"-", "\"gone.test\"", "\"a.test\""})) << "stored as it is";
}

TEST_F(DBRoutes, ListWithoutServerOrAgent) {
  script().replies["db.status"] = R"({"installed":true,"running":false,"version":"","pma":false,"pma_version":"","port":8444})";
  addDB("shop", "shop");
  auto stopped = run(&h::dbList, "");
  ASSERT_EQ(stopped.status, 200);
  EXPECT_TRUE(script().of("db.sizes").empty()) << "sizes are asked only while MariaDB runs";
  EXPECT_NE(stopped.body.find(R"("size":0)"), std::string::npos);
  EXPECT_NE(stopped.body.find(R"("domains":[])"), std::string::npos);

  ASSERT_FALSE(env().st->Update([](store::Data& d) {
    d.DBs.clear();
    return base::Error();
  }));
  // With no records and a db.sizes that would fail, the list still answers 200, and "databases" is
  // an empty array, not null.
  script().replies["db.status"] = kRunning;
  script().errors["db.sizes"] = "kaputt";
  auto empty = run(&h::dbList, "");
  ASSERT_EQ(empty.status, 200);
  EXPECT_NE(empty.body.find(R"("databases":[])"), std::string::npos) << empty.body;

  // A failing status is a 502, unlike the refusals of create, delete and password, which are
  // passed on as a 400.
  script().errors["db.status"] = "Agent nicht erreichbar – läuft der Dienst kovra-agent?";
  auto down = run(&h::dbList, "");
  EXPECT_EQ(down.status, 502);
  EXPECT_EQ(member(down.body, "error"), "Agent nicht erreichbar – läuft der Dienst kovra-agent?");
}

TEST_F(DBRoutes, DeleteRemovesTheRecordOnlyAfterTheAgentDropped) {
  addDB("shop", "shop_user", "shop.test");
  EXPECT_EQ(run(&h::dbDelete, "", "fehlt").status, 404);
  EXPECT_EQ(run(&h::dbDelete, "", "fehlt").body, R"({"error":"Datenbank nicht gefunden"})");

  // The agent saves the database before it drops it. When it refuses, the record has to stay, or
  // the database would remain on the server without an entry in the list.
  script().errors["db.delete"] = "Sicherung fehlgeschlagen: nach 8 Minuten abgebrochen – die Datenbank bleibt bestehen";
  auto refused = run(&h::dbDelete, "", "shop");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(member(refused.body, "error"), script().errors["db.delete"]);
  EXPECT_EQ(stored().size(), 1u);
  // Needed before the reply below can take effect, because the script looks at errors first.
  script().errors.erase("db.delete");

  script().replies["db.delete"] = R"({"archive":"/var/lib/kovra/db-archive/shop-20250101-120000.sql.gz"})";
  auto gone = run(&h::dbDelete, "", "shop");
  ASSERT_EQ(gone.status, 200);
  EXPECT_EQ(gone.body, R"({"archive":"/var/lib/kovra/db-archive/shop-20250101-120000.sql.gz"})");
  // The request gave only the name; the user shop_user comes from the stored record.
  EXPECT_EQ(script().of("db.delete").back(), R"({"name":"shop","user":"shop_user"})");
  EXPECT_TRUE(stored().empty());
  EXPECT_EQ(activity().front(), "Datenbank shop gelöscht (Sicherung: /var/lib/kovra/db-archive/shop-20250101-120000.sql.gz)");
}

TEST_F(DBRoutes, PasswordOfTheRecordsUser) {
  addDB("shop", "shop_user");
  EXPECT_EQ(run(&h::dbPassword, "{}", "fehlt").status, 404);
  // An empty body is an invalid request, while "{}" is a valid one without a password and makes
  // the server generate it.
  EXPECT_EQ(run(&h::dbPassword, "", "shop").body, R"({"error":"ungültige Anfrage"})");
  auto made = run(&h::dbPassword, "{}", "shop");
  ASSERT_EQ(made.status, 200);
  const std::string password = member(made.body, "password");
  EXPECT_TRUE(madePassword(password));
  EXPECT_EQ(made.body, R"({"user":"shop_user","password":")" + password + "\"}");
  EXPECT_EQ(script().of("db.password").back(), R"({"password":")" + password + R"(","user":"shop_user"})");
  EXPECT_EQ(activity().front(), "Passwort für Datenbank-Benutzer shop_user geändert");

  auto own = run(&h::dbPassword, R"({"password":"mein-eigenes-1"})", "shop");
  EXPECT_EQ(member(own.body, "password"), "mein-eigenes-1");
  // The length is judged by the agent, not by the route, so the script supplies the refusal and
  // the test checks that its text is passed on.
  script().errors["db.password"] = "Passwort muss 10–128 Zeichen haben";
  auto shortOne = run(&h::dbPassword, R"({"password":"kurz"})", "shop");
  EXPECT_EQ(shortOne.status, 400);
  EXPECT_EQ(member(shortOne.body, "error"), "Passwort muss 10–128 Zeichen haben");
}

TEST_F(DBRoutes, SetupStartsTheJobAndRecordsItsEnd) {
  auto started = run(&h::dbSetup, "");
  ASSERT_EQ(started.status, 202) << started.body;
  EXPECT_NE(member(started.body, "job"), "<absent>");
  // The 202 only says that the job has started. Waiting for its entry also makes sure that this
  // job is over before the next one begins.
  EXPECT_TRUE(waitActivity("MariaDB und phpMyAdmin eingerichtet"));

  // The job starts and fails later, so the route still answers 202 and the reason appears only in
  // the activity.
  script().setupError = "kein PHP-FPM installiert";
  ASSERT_EQ(run(&h::dbSetup, "").status, 202);
  EXPECT_TRUE(waitActivity("Einrichtung des Datenbank-Servers fehlgeschlagen: kein PHP-FPM installiert"));

  // Here the agent refuses the action itself, so no job is started and the error comes back at
  // once as a 502.
  script().errors["db.setup"] = "keine Antwort vom Agenten";
  auto down = run(&h::dbSetup, "");
  EXPECT_EQ(down.status, 502);
  EXPECT_EQ(member(down.body, "error"), "keine Antwort vom Agenten");
}

}  // namespace
}  // namespace hostweb
