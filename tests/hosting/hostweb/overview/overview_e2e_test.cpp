// The overview and picture routes against the real web server and agent in
// test mode, whose shot.take stores the tinted placeholder.
#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/json.h"
#include "hosting/hostagent/shots/picture.h"
#include "support/panel_for_cases.h"

namespace {

using testenv::PanelProcess;
namespace json = base::json;
using Members = std::map<std::string, json::Raw>;

// Parses one level of a JSON object and keeps each value as raw JSON, so the tests compare exact
// spelling: a string keeps its quotes and a boolean is the word true. A nested object is opened by
// calling this again on its text. A parse error marks the test as failed but does not stop it.
Members members(const std::string& text) {
  Members m;
  EXPECT_FALSE(json::Unmarshal(text, m)) << text;
  return m;
}

// Waits up to 15 s for the condition.
bool eventually(const std::function<bool()>& ok) {
  for (int i = 0; i < 150; ++i) {
    if (ok()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // One more check after the last pause, so a condition that came true during those final 100 ms
  // still counts.
  return ok();
}

// The four sites are created through the API before each test body. A refused creation is a fatal
// failure in SetUp, and the body is then skipped.
class OverviewE2E : public ::testing::Test {
 protected:
  static void TearDownTestSuite() { panels_.stop(); }
  void SetUp() override {
    c = p.loggedIn();
    for (const char* name : {"web.test", "other.test", "main.test", "sub.main.test"}) {
      auto made = c->post("/api/domains", std::string(R"({"domain":")") + name + R"(","php":"8.2"})");
      ASSERT_EQ(made.status, 201) << made.body;
    }
  }
  Members overview(const std::string& site) {
    auto r = c->get("/api/domains/" + site + "/overview");
    EXPECT_EQ(r.status, 200) << r.body;
    return members(r.body);
  }
  // Asking has a side effect: the overview request behind this starts a capture when the picture
  // is missing or too old. Polling with shot() can therefore trigger the very work it waits for,
  // while mtime() just looks at the disk.
  Members shot(const std::string& site) { return members(overview(site)["shot"].text); }
  std::string picture(const std::string& site) const { return p.dir().sub("data/shots/" + site + ".jpg"); }
  // Backdates the picture file instead of waiting for hours. The file must already exist, or
  // utimensat fails. Nanoseconds are zeroed because mtime() compares whole seconds. The ASSERT
  // leaves this helper only, so the calling test runs on after a failure.
  void age(const std::string& site, std::chrono::hours by) {
    const auto then = std::chrono::system_clock::now() - by;
    struct timespec times[2];
    times[0].tv_sec = times[1].tv_sec = std::chrono::system_clock::to_time_t(then);
    times[0].tv_nsec = times[1].tv_nsec = 0;
    ASSERT_EQ(::utimensat(AT_FDCWD, picture(site).c_str(), times, 0), 0);
  }
  // Gives 0 for a missing file, so a non-zero result also means that a picture exists. Two
  // pictures written within the same second look alike, which is why the tests age the file before
  // they wait for a newer one.
  int64_t mtime(const std::string& site) const {
    struct stat st;
    return ::stat(picture(site).c_str(), &st) == 0 ? st.st_mtim.tv_sec : 0;
  }

  static testenv::PanelForCases panels_;
  PanelProcess& p = panels_.next();
  std::unique_ptr<testenv::HttpClient> c;
};
testenv::PanelForCases OverviewE2E::panels_;

TEST_F(OverviewE2E, AMissingPictureIsTakenInTheBackgroundAndServed) {
  // This has to come before the first overview request, which starts the capture and could put a
  // picture in place.
  auto none = c->get("/api/domains/web.test/shot.jpg");
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(none.body, "404 page not found\n");

  const Members first = overview("web.test");
  EXPECT_EQ(first.at("name").text, R"("web.test")");
  const Members s = members(first.at("shot").text);
  EXPECT_EQ(s.at("available").text, "true");
  // The time is left out while no picture is stored; further down it has to equal the file's
  // modification time.
  EXPECT_EQ(s.count("at"), 0u);
  EXPECT_EQ(s.at("busy").text, "true") << "the refresh this answer started already counts";

  // Declared outside the lambda so that the reply which ended the polling is still there for the
  // header and pixel checks.
  testenv::HttpReply got;
  ASSERT_TRUE(eventually([&] { return (got = c->get("/api/domains/web.test/shot.jpg")).status == 200; })) << got.body;
  EXPECT_EQ(got.header("content-type"), "image/jpeg");
  EXPECT_EQ(got.header("cache-control"), "private, max-age=60");
  auto pic = hostagent::decodePicture(got.body);
  ASSERT_FALSE(pic.err) << pic.err.text();
  EXPECT_EQ(pic.value.width, 640);
  EXPECT_EQ(pic.value.height, 400);
  const hostagent::Picture want = hostagent::testImage("web.test");
  // JPEG is lossy, so each of the three channels of the sampled pixel may differ by up to 8 from
  // the generated image.
  for (int k = 0; k < 3; ++k) EXPECT_NEAR(pic.value.at(300, 180)[k], want.at(300, 180)[k], 8);

  // Both ends of a byte range are inclusive, so 0-2 asks for three bytes, the ones a JPEG file
  // begins with. The added query does not change which picture is served.
  auto part = c->get("/api/domains/web.test/shot.jpg?t=1", {{"Range", "bytes=0-2"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, std::string("\xff\xd8\xff", 3));

  Members later;
  // The picture can be served before its task has ended, so the time is read only once busy has
  // dropped to false.
  ASSERT_TRUE(eventually([&] { return (later = shot("web.test")).at("busy").text == "false"; }));
  base::Time at;
  ASSERT_FALSE(json::Unmarshal(later.at("at").text, at)) << later.at("at").text;
  EXPECT_EQ(at.Unix(), mtime("web.test"));
}

TEST_F(OverviewE2E, OnlyAPictureOlderThanTwelveHoursIsRenewed) {
  // The first shot() call starts the capture and later ones watch it. The mtime check also rules
  // out a task that ended without leaving a picture.
  ASSERT_TRUE(eventually([&] { return shot("web.test").at("busy").text == "false" && mtime("web.test") != 0; }));
  age("web.test", std::chrono::hours(11));
  // Read after the ageing, so an unchanged value below proves that an 11-hour-old picture was left
  // alone.
  const int64_t fresh = mtime("web.test");
  const Members s = shot("web.test");
  EXPECT_EQ(s.at("busy").text, "false");
  EXPECT_EQ(mtime("web.test"), fresh);
  ASSERT_TRUE(s.count("at"));

  age("web.test", std::chrono::hours(13));
  const int64_t stale = mtime("web.test");
  // The answer that finds the 13-hour-old picture already reports the refresh it started. The new
  // file is dated about now, some 13 hours past the stale time, so whole seconds are enough to
  // tell them apart.
  EXPECT_EQ(shot("web.test").at("busy").text, "true");
  EXPECT_TRUE(eventually([&] { return mtime("web.test") > stale; })) << "a new picture replaced the stale one";

  // Asked for by hand, a picture is taken whatever its age.
  ASSERT_TRUE(eventually([&] { return shot("web.test").at("busy").text == "false"; }));
  // One hour is far below the twelve-hour limit, so age cannot explain the new picture; it also
  // sets the old time clearly apart from the new one.
  age("web.test", std::chrono::hours(1));
  const int64_t recent = mtime("web.test");
  // The body is not JSON and the request is still accepted, so the route does not depend on its
  // content.
  auto posted = c->post("/api/domains/web.test/shot", "kein JSON");
  EXPECT_EQ(posted.status, 202);
  EXPECT_EQ(posted.body, "{\"ok\":true}\n");
  EXPECT_TRUE(eventually([&] { return mtime("web.test") > recent; }));
  EXPECT_EQ(c->post("/api/domains/none.test/shot", "").status, 404);
}

TEST_F(OverviewE2E, KeyFiguresComeFromTheStoreAndTheAgent) {
  p.editStore([](store::Data& d) {
    auto db = [](const char* name, const char* site) {
      store::Database x;
      x.Name = name;
      x.User = name;
      x.Domain = site;
      return x;
    };
    // Two databases belong to web.test and one to other.test, so a count that ignored the site
    // would give 3 instead of 2 and 1.
    d.DBs = {db("w1", "web.test"), db("o1", "other.test"), db("w2", "web.test")};
    auto cron = [](const char* id, const char* site, bool on) {
      store::Cron x;
      x.ID = id;
      x.Domain = site;
      x.Schedule = "* * * * *";
      x.Type = "command";
      x.Command = "true";
      x.Enabled = on;
      return x;
    };
    d.Crons = {cron("a1", "web.test", true), cron("a2", "web.test", false), cron("a3", "other.test", true)};
    // Mail is on for main.test only; web.test keeps two mailboxes all the
    // same, and a box of a sub-domain is not one of its parent's.
    d.Settings["mail"] =
        R"({"domains":["main.test","gone.test"],"boxes":[{"address":"a@web.test"},{"address":"b@web.test"},)"
        R"({"address":"c@main.test"},{"address":"d@sub.main.test"}]})";
    for (auto& site : d.Domains) {
      if (site.Name == "web.test") site.NoBackup = true;
      if (site.Name == "main.test") site.SSL = true;
      if (site.Name == "sub.main.test") {
        site.SSL = true;
        site.CertName = "main.test";
      }
    }
  });
  c = p.loggedIn();

  Members web = overview("web.test");
  EXPECT_EQ(web.at("databases").text, "2");
  EXPECT_EQ(web.at("crons").text, "1") << "the disabled job is not counted";
  // Mailboxes are counted by the domain of their address even where mail is off, hence two boxes
  // beside on:false.
  EXPECT_EQ(web.at("mail").text, R"({"boxes":2,"on":false})");
  EXPECT_EQ(overview("main.test").at("mail").text, R"({"boxes":1,"on":true})");
  // NoBackup on web.test turns auto off; other.test, which leaves the flag alone, reports true
  // below.
  EXPECT_EQ(web.at("backups").text, R"({"auto":false,"count":0})");
  EXPECT_EQ(web.count("cert"), 0u) << "no certificate, no entry";
  EXPECT_EQ(web.at("wildcard").text, "false");
  EXPECT_EQ(web.at("cert_name").text, R"("")");
  EXPECT_EQ(web.count("stats"), 1u);
  EXPECT_EQ(web.count("usage"), 1u);

  Members other = overview("other.test");
  EXPECT_EQ(other.at("databases").text, "1");
  EXPECT_EQ(other.at("backups").text, R"({"auto":true,"count":0})");

  // The subdomain on its parent's certificate shows the parent's entry.
  for (const char* site : {"main.test", "sub.main.test"}) {
    Members m = overview(site);
    ASSERT_EQ(m.count("cert"), 1u) << site;
    Members cert = members(m.at("cert").text);
    EXPECT_EQ(cert.at("domain").text, R"("main.test")") << site;
    EXPECT_EQ(cert.at("days").text, "59") << site;  // the test-mode sample: 60 days less the moment since
  }
  EXPECT_EQ(overview("sub.main.test").at("cert_name").text, R"("main.test")");

  auto missing = c->get("/api/domains/none.test/overview");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(testenv::ErrorOf(missing), "Domain nicht gefunden");
  // The picture route answers an unknown site with the same plain text as a missing picture,
  // whereas the overview route sends an error message.
  auto noPicture = c->get("/api/domains/none.test/shot.jpg");
  EXPECT_EQ(noPicture.status, 404);
  EXPECT_EQ(noPicture.body, "404 page not found\n");
}

TEST_F(OverviewE2E, WithoutTheAgentOnlyTheStoresFiguresRemain) {
  // With the agent running, the setup request is accepted and names a job. The same request is
  // repeated at the end, after the agent has stopped, and must then fail.
  auto setup = c->post("/api/shot/setup", "");
  EXPECT_EQ(setup.status, 202) << setup.body;
  EXPECT_EQ(members(setup.body).count("job"), 1u) << setup.body;

  p.editStore([](store::Data& d) {
    d.Domains[0].SSL = true;
    store::Database x;
    x.Name = "w1";
    x.User = "w1";
    x.Domain = "web.test";
    d.DBs = {x};
  });
  // No overview may be requested before this point: it could start a capture, and the check below
  // that no picture file exists would no longer hold.
  p.stopAgent();
  c = p.loggedIn();
  const Members m = overview("web.test");
  EXPECT_EQ(m.at("shot").text, R"({"available":false,"busy":false})");
  // Figures that need the agent are left out rather than sent as zero, while the database count
  // and backup setting still come from the store.
  EXPECT_EQ(m.count("stats"), 0u);
  EXPECT_EQ(m.count("usage"), 0u);
  EXPECT_EQ(m.count("cert"), 0u);
  EXPECT_EQ(m.at("databases").text, "1");
  EXPECT_EQ(m.at("backups").text, R"({"auto":true,"count":0})");
  EXPECT_FALSE(base::FileExists(picture("web.test")));

  auto failed = c->post("/api/shot/setup", "");
  EXPECT_EQ(failed.status, 400);
  EXPECT_FALSE(testenv::ErrorOf(failed).empty());
}

}  // namespace
