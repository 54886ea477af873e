// Every route that asks the agent for a change and then records it, against
// a store whose save fails: the change is taken back on the server and the
// store's error answered, or, where it cannot be taken back, the answer
// says that the server changed and the panel's list did not. Never a
// success, and the document stays as it was.
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hosting/hostweb/unrecorded.h"
#include "support/hosting_router.h"

namespace hostweb {
namespace {

testenv::ScriptedAgent& hostingAgent() { return testenv::HostingAgent(); }

// The document every case starts from: a site on a wildcard certificate
// with an extra account, a cron job and a database, a subdomain of it, and
// the session the requests carry.
void baseline() {
  ASSERT_FALSE(hostingAgent().st().Update([](store::Data& d) {
    store::Domain site;
    site.Name = "beispiel.de";
    site.PHP = "8.2";
    site.SysUser = "beispiel";
    site.SFTP = true;
    site.Accounts = {{"f_alt", "web", true, false, base::Time::Now()}};
    site.SSL = true;
    site.Wildcard = true;
    store::Domain sub;
    sub.Name = "shop.beispiel.de";
    sub.PHP = "8.2";
    sub.SysUser = "shop";
    d.Domains = {site, sub};
    d.Crons = {{"abc123", "beispiel.de", "*/5 * * * *", "cmd", "true", true, base::Time::Now()}};
    d.DBs = {{"shop_db", "shop", "beispiel.de", base::Time::Now()}};
    d.Activity.clear();
    return base::Error();
  }));
  testenv::HostingSession();
}

std::string document() {
  std::string out;
  hostingAgent().st().View([&](const store::Data& d) { out = store::Encode(d); });
  return out;
}

enum class Outcome { Undone, NotRecorded };

struct UnrecordedCase {
  std::string name, method, target, body;
  Outcome outcome;
  std::string undo;       // the action that takes the change back ("" for none)
  std::string undoHolds;  // a text the undoing call's parameters contain
  std::function<void(testenv::ScriptedAgent&)> script = nullptr;
};

TEST(StoreWriteFailure, EveryChangeIsTakenBackOrReportedAsUnrecorded) {
  auto& a = hostingAgent();
  const std::vector<UnrecordedCase> cases = {
      {"database created", "POST", "/api/databases", R"({"name":"neu_db","password":"Geheim-12345-xyz"})",
       Outcome::Undone, "db.delete", R"("neu_db")"},
      {"database created, drop refused", "POST", "/api/databases",
       R"({"name":"neu_db","password":"Geheim-12345-xyz"})", Outcome::NotRecorded, "db.delete", R"("neu_db")",
       [](testenv::ScriptedAgent& s) { s.fail("db.delete", "Server weg"); }},
      {"database deleted", "DELETE", "/api/databases/shop_db", "", Outcome::NotRecorded, "", "",
       [](testenv::ScriptedAgent& s) { s.reply("db.delete", R"({"archive":"/var/backups/shop_db.sql.gz"})"); }},
      {"cron job created", "POST", "/api/domains/beispiel.de/cron",
       R"({"schedule":"0 3 * * *","type":"cmd","command":"true","enabled":true})", Outcome::Undone, "cron.apply",
       R"("abc123")"},
      {"cron job deleted", "DELETE", "/api/domains/beispiel.de/cron/abc123", "", Outcome::Undone, "cron.apply",
       R"("abc123")"},
      {"PHP switched", "POST", "/api/domains/beispiel.de/php", R"({"php":"8.3"})", Outcome::Undone, "domain.apply",
       R"("php":"8.2")"},
      {"settings saved", "POST", "/api/domains/beispiel.de/settings", R"({"php":"8.3","docroot":"public/web"})",
       Outcome::Undone, "domain.apply", R"("php":"8.2")"},
      {"redirects saved", "POST", "/api/domains/beispiel.de/redirects", R"({"https_redirect":false,"hsts":true})",
       Outcome::Undone, "domain.apply", R"("domain":"beispiel.de")"},
      {"FTPS switched on", "POST", "/api/domains/beispiel.de/ftp", R"({"on":true})", Outcome::Undone, "ftp.domain",
       R"("on":false)"},
      {"account created", "POST", "/api/domains/beispiel.de/accounts",
       R"({"name":"neu","folder":"web","sftp":true,"new":true})", Outcome::Undone, "ftp.account.delete",
       R"("f_neu")"},
      {"account changed", "POST", "/api/domains/beispiel.de/accounts",
       R"({"name":"f_alt","folder":"logs","sftp":true,"reset":true})", Outcome::NotRecorded, "", ""},
      {"account deleted", "DELETE", "/api/domains/beispiel.de/accounts/f_alt", "", Outcome::NotRecorded, "", ""},
      {"SFTP switched off", "POST", "/api/domains/beispiel.de/sftp", R"({"enabled":false})", Outcome::NotRecorded,
       "", ""},
      {"site moved onto its parent's wildcard certificate", "POST", "/api/domains/shop.beispiel.de/ssl/parent", "{}",
       Outcome::Undone, "domain.apply", R"("domain":"shop.beispiel.de")"},
      {"site created", "POST", "/api/domains", R"({"domain":"neu.de","php":"8.2"})", Outcome::NotRecorded, "", "",
       [](testenv::ScriptedAgent& s) { s.reply("domain.apply", R"({"user":"neu"})"); }},
      {"site deleted", "DELETE", "/api/domains/beispiel.de", "", Outcome::NotRecorded, "", "",
       [](testenv::ScriptedAgent& s) { s.reply("domain.delete", R"({"archive":"/var/www/.archiv/beispiel.de"})"); }},
  };
  // A folder where the temporary file belongs makes every save fail, even for root.
  const std::string blocker = a.st().path() + ".tmp";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    a.reset();
    baseline();
    if (c.script) c.script(a);
    const std::string before = document();
    ASSERT_EQ(::mkdir(blocker.c_str(), 0700), 0);
    auto got = testenv::ServeHosting(c.method, c.target, c.body);
    ASSERT_EQ(::rmdir(blocker.c_str()), 0);

    EXPECT_EQ(got.status, 500) << got.body;
    const bool unrecorded = got.body.find(kNotRecorded) != std::string::npos;
    EXPECT_EQ(unrecorded, c.outcome == Outcome::NotRecorded) << got.body;
    EXPECT_EQ(document(), before) << "the store took part of a change it could not save";
    if (!c.undo.empty()) {
      auto calls = a.calls(c.undo);
      ASSERT_FALSE(calls.empty()) << "nothing was taken back";
      EXPECT_NE(calls.back().find(c.undoHolds), std::string::npos) << calls.back();
      // Where the change itself was this action, the undo sends what was there before.
      if (c.undo == "domain.apply" || c.undo == "cron.apply" || c.undo == "ftp.domain") {
        ASSERT_EQ(calls.size(), 2u);
        EXPECT_NE(calls.front(), calls.back());
      }
    }
  }
}

}  // namespace
}  // namespace hostweb
