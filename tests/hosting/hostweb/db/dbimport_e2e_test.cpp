// The import routes through the real web server and agent in test mode:
// the chunked protocol (position checks, repeated and oversized chunks, the
// size question), finishing into the agent's simulated import job and its
// activity entries, cancelling uploads and jobs, imports from a site's file
// through the file-manager helper, and the 24-hour clean-up.
#include <dirent.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <thread>

#include <gtest/gtest.h>

#include "base/json.h"
#include "hosting/hostweb/db/dbimport.h"
#include "support/panel_for_cases.h"
#include "support/raw_tls.h"

namespace {

using testenv::HttpReply;
using testenv::PanelProcess;

using testenv::JSONMember;

// Entries starting with a dot are skipped, which also drops "." and "..". A folder that can't be
// opened gives an empty list, so a check for emptiness also holds when the folder was never
// created. Sorting makes the result comparable, as readdir promises no order.
std::vector<std::string> names(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (struct dirent* e = ::readdir(d)) {
      if (e->d_name[0] != '.') out.push_back(e->d_name);
    }
    ::closedir(d);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Every test gets a new fixture object and with it the next panel, a logged-in client and one
// database named shop. The panels are shared by the suite and stopped once after its last test.
class ImportRoutes : public ::testing::Test {
 protected:
  static void TearDownTestSuite() { panels_.stop(); }
  void SetUp() override {
    c = p.loggedIn();
    ASSERT_EQ(c->post("/api/databases", R"({"name":"shop"})").status, 201);
  }

  std::string imports() const { return p.dir().sub("data/imports"); }
  // The request text is put together by hand and file goes in unescaped, so a name with
  // backslashes must arrive here already escaped for JSON.
  HttpReply start(const std::string& file, int64_t size, const std::string& db = "shop") {
    return c->post("/api/databases/" + db + "/import/start",
                   R"({"file":")" + file + R"(","size":)" + std::to_string(size) + "}");
  }
  // The offset is a string, not a number, so that tests can also send values such as "", "5x" or
  // "-1".
  HttpReply chunk(const std::string& id, const std::string& offset, const std::string& data,
                  const std::string& db = "shop") {
    return c->post("/api/databases/" + db + "/import/" + id + "/chunk?offset=" + offset, data,
                   {{"Content-Type", "application/octet-stream"}});
  }
  HttpReply finish(const std::string& id, const std::string& db = "shop") {
    return c->post("/api/databases/" + db + "/import/" + id + "/finish", R"({"drop":false,"clean":true})");
  }
  // Sends all the data as one chunk at offset 0, so the size announced and the size sent agree.
  // The checks are EXPECT because ASSERT needs a function returning void; after a failure the id
  // is returned all the same.
  std::string upload(const std::string& file, const std::string& data) {
    auto s = start(file, static_cast<int64_t>(data.size()));
    EXPECT_EQ(s.status, 200) << s.body;
    const std::string id = JSONMember(s.body, "id");
    EXPECT_EQ(chunk(id, "0", data).status, 200);
    return id;
  }
  // The job's final state.
  std::string waitJob(const std::string& job) {
    // 600 rounds of 50 ms give the job about 30 seconds. Any status other than "running" ends the
    // wait, failure included, so callers must check which one it was.
    for (int i = 0; i < 600; ++i) {
      auto r = c->get("/api/jobs/" + job);
      if (JSONMember(r.body, "status") != "running") return r.body;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return "<still running>";
  }
  // An activity entry can show up later than the job's own end, so it is polled for, up to about
  // 20 seconds. The text is searched in the raw reply, not in a parsed entry.
  bool waitActivity(const std::string& text) {
    for (int i = 0; i < 400; ++i) {
      if (c->get("/api/activity").body.find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  static testenv::PanelForCases panels_;
  PanelProcess& p = panels_.next();
  std::unique_ptr<testenv::HttpClient> c;
};
testenv::PanelForCases ImportRoutes::panels_({}, {testenv::kQuickJobPoll});

TEST_F(ImportRoutes, StartChecksNameAndSize) {
  // Name and size are acceptable here, so the refusal can only come from the database.
  EXPECT_EQ(testenv::ErrorOf(start("a.sql", 10, "none")), "Datenbank nicht gefunden");
  EXPECT_EQ(start("a.sql", 10, "none").status, 404);
  const std::string tooBig = "Datei ist größer als 5 GB";
  // A size of 0 gets the same message as one byte above the maximum: both ends of the allowed
  // range share one answer.
  EXPECT_EQ(testenv::ErrorOf(start("a.sql", 0)), tooBig);
  EXPECT_EQ(testenv::ErrorOf(start("a.sql", hostweb::kImportMaxSize + 1)), tooBig);
  EXPECT_EQ(testenv::ErrorOf(start("dump.tar", 10)), "nur .sql, .sql.gz und .zip können importiert werden");
  EXPECT_EQ(c->post("/api/databases/shop/import/start", "{").status, 400);
  EXPECT_TRUE(names(imports()).empty()) << "a refused start writes nothing";

  // Four backslashes in the source are two in the request and one after JSON decoding. Only the
  // part after the last backslash is kept as the file name, in its own spelling, while the ending
  // is accepted in capitals too.
  auto ok = start("C:\\\\Backups\\\\Shop.SQL.GZ", 10);
  ASSERT_EQ(ok.status, 200) << ok.body;
  const std::string id = JSONMember(ok.body, "id");
  EXPECT_EQ(JSONMember(ok.body, "chunk"), "16777216");
  // An upload is a pair of files: the data under the bare id, and its description under the id
  // with .json. The bare id sorts first because it is a prefix of the other.
  EXPECT_EQ(names(imports()), (std::vector<std::string>{id, id + ".json"}));
  // The whole text is compared, so a fresh description has these three members and no others.
  EXPECT_EQ(testenv::ReadText(imports() + "/" + id + ".json"), R"({"db":"shop","file":"Shop.SQL.GZ","size":10})");
  struct stat st;
  ASSERT_EQ(::stat((imports() + "/" + id).c_str(), &st), 0);
  // The mask drops the file type but keeps the permission and special bits, so the mode must be
  // 0600 exactly.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_size, 0);
  ASSERT_EQ(::stat(imports().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
}

TEST_F(ImportRoutes, ChunksContinueOnlyAtTheEndAndNeverPassTheAnnouncedSize) {
  auto s = start("dump.sql", 10);
  const std::string id = JSONMember(s.body, "id");
  const std::string data = imports() + "/" + id;
  // No file can end at -1, so this offset never matches and serves as the client's question: the
  // 409 reply tells how many bytes have been received.
  auto asked = chunk(id, "-1", "");
  EXPECT_EQ(asked.status, 409);
  EXPECT_EQ(JSONMember(asked.body, "received"), "0");
  EXPECT_EQ(JSONMember(asked.body, "error"), "Position stimmt nicht");
  EXPECT_EQ(JSONMember(chunk(id, "0", "hello").body, "received"), "5");
  // The file now ends at 5, so offset 0 is refused and nothing is stored twice. A client that
  // missed the first reply learns from "received" that its bytes did arrive.
  auto again = chunk(id, "0", "hello");
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(JSONMember(again.body, "received"), "5");
  // 5 bytes stored and 6 more make 11, one above the announced 10. The whole chunk is dropped, not
  // just the surplus byte.
  auto over = chunk(id, "5", "world!");
  EXPECT_EQ(over.status, 400);
  EXPECT_EQ(testenv::ErrorOf(over), "mehr Daten als angekündigt");
  EXPECT_EQ(testenv::ReadText(data), "hello") << "cut back to where the chunk began";
  EXPECT_EQ(testenv::ErrorOf(chunk(id, "", "x")), "offset fehlt");
  // Digits followed by other characters are refused outright and not read as 5.
  EXPECT_EQ(testenv::ErrorOf(chunk(id, "5x", "x")), "offset fehlt");
  EXPECT_EQ(chunk(id, "5", "world", "other").status, 404);
  EXPECT_EQ(chunk("0123456789abcdef01234567", "0", "x").status, 404);
  // 5 of 10 bytes are there. The refused finish leaves the upload usable, as the next chunk
  // completes it.
  EXPECT_EQ(testenv::ErrorOf(finish(id)), "Upload ist unvollständig");
  EXPECT_EQ(JSONMember(chunk(id, "5", "world").body, "received"), "10");
  EXPECT_EQ(testenv::ReadText(data), "helloworld");
  EXPECT_EQ(finish(id, "other").status, 404);

  // Cancelling under another database's name leaves the upload alone.
  EXPECT_EQ(c->post("/api/databases/other/import/" + id + "/cancel", "").body, "{\"ok\":true}\n");
  // Both cancel requests get the same reply, so only the folder shows whether anything was
  // removed; here data and description are still present.
  EXPECT_EQ(names(imports()).size(), 2u);
  EXPECT_EQ(c->post("/api/databases/shop/import/" + id + "/cancel", "").body, "{\"ok\":true}\n");
  EXPECT_TRUE(names(imports()).empty());
}

// A connection that breaks in the middle of a chunk leaves the file at the
// chunk's start, so that the client's question and retry continue cleanly.
TEST_F(ImportRoutes, BrokenChunkIsCutBackToItsStart) {
  auto s = start("dump.sql", 20);
  const std::string id = JSONMember(s.body, "id");
  ASSERT_EQ(chunk(id, "0", "0123").status, 200);
  std::string cookies;
  // The raw connection doesn't go through the client, so the login has to be carried over by hand
  // as a Cookie header.
  for (const auto& [k, v] : c->cookies) cookies += k + "=" + v + "; ";
  {
    testenv::RawTLS raw(p.port());
    ASSERT_TRUE(raw.ok());
    // The header announces 16 bytes, the rest of the 20, but only "abcdef" follows. The server
    // therefore keeps waiting for ten more bytes until the connection closes.
    ASSERT_TRUE(raw.send("POST /api/databases/shop/import/" + id + "/chunk?offset=4 HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                         "X-Requested-With: panel\r\nCookie: " + cookies +
                         "\r\nContent-Type: application/octet-stream\r\nContent-Length: 16\r\n\r\nabcdef"));
    // The six bytes are written while the request still holds the upload;
    // only then does the connection break.
    for (int i = 0; i < 400 && testenv::ReadText(imports() + "/" + id).size() < 10; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    // Proves that the partial bytes reached the file. Without it, a connection closed too early
    // would leave "0123" as well, and the test would pass with nothing cut back.
    ASSERT_EQ(testenv::ReadText(imports() + "/" + id), "0123abcdef");
  }  // closed after 6 of 16 bytes
  HttpReply asked;
  // The server notices the closed connection in its own time, so the question is repeated for up
  // to about 5 seconds until the file is back at 4 bytes.
  for (int i = 0; i < 200; ++i) {
    asked = chunk(id, "-1", "");
    if (JSONMember(asked.body, "received") == "4") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  EXPECT_EQ(JSONMember(asked.body, "received"), "4") << asked.body;
  EXPECT_EQ(testenv::ReadText(imports() + "/" + id), "0123");
  EXPECT_EQ(JSONMember(chunk(id, "4", "456789abcdefghij").body, "received"), "20");
  EXPECT_EQ(testenv::ReadText(imports() + "/" + id), "0123456789abcdefghij");
}

TEST_F(ImportRoutes, FinishedUploadIsImportedByTheJobAndCleanedUp) {
  // The three statements with their line ends are 19 + 7 + 10 = 36 bytes. The result below reports
  // 36, so it counts the data as uploaded, including the two statements the log calls removed.
  const std::string id = upload("dump.sql", "CREATE DATABASE x;\nUSE x;\nSELECT 1;\n");
  auto f = finish(id);
  ASSERT_EQ(f.status, 202) << f.body;
  const std::string job = JSONMember(f.body, "job");
  EXPECT_TRUE(waitActivity("SQL-Import in shop gestartet (dump.sql)"));
  const std::string end = waitJob(job);
  EXPECT_EQ(JSONMember(end, "status"), "done") << end;
  EXPECT_EQ(JSONMember(end, "title"), "SQL-Import in shop");
  EXPECT_EQ(JSONMember(end, "result"), R"({"bytes":36})");
  EXPECT_EQ(JSONMember(end, "progress"), "100");
  EXPECT_NE(JSONMember(end, "log").find("[test] Import simuliert, 2 Anweisungen entfernt"), std::string::npos) << end;
  EXPECT_TRUE(waitActivity("SQL-Import in shop abgeschlossen"));
  // The description may still exist just after the job has ended, so up to about 2 seconds are
  // allowed for two files to become one.
  for (int i = 0; i < 100 && names(imports()).size() > 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Test mode changes nothing, so the data stays for the clean-up; the
  // description goes with the job's success.
  EXPECT_EQ(names(imports()), std::vector<std::string>{id});
  // With the description gone, the id no longer names an upload, even though its data file is
  // still there.
  EXPECT_EQ(finish(id).status, 404);
}

TEST_F(ImportRoutes, RunningImportIsCancelledThroughTheJobRoute) {
  // 4 MiB in 64 reads is 64 KiB each, and 64 times 20 ms is about 1.3 seconds: the time in which
  // the cancel request must find the job running.
  const std::string id = upload("dump.sql", std::string(4 << 20, '-'));  // 64 reads of 20 ms in test mode
  auto f = finish(id);
  ASSERT_EQ(f.status, 202) << f.body;
  const std::string job = JSONMember(f.body, "job");
  auto cancelled = c->post("/api/jobs/" + job + "/cancel", "");
  EXPECT_EQ(cancelled.status, 200) << cancelled.body;
  EXPECT_EQ(cancelled.body, "{\"ok\":true}\n");
  // The reply to the cancel request doesn't prove that the job has ended, so its final state is
  // waited for. A cancelled job ends as "failed" and differs from other failures by its error
  // text.
  const std::string end = waitJob(job);
  EXPECT_EQ(JSONMember(end, "status"), "failed");
  EXPECT_EQ(JSONMember(end, "error"), "Import abgebrochen");
  EXPECT_TRUE(waitActivity("SQL-Import in shop fehlgeschlagen: Import abgebrochen"));
  EXPECT_EQ(names(imports()).size(), 2u) << "kept for the clean-up";
  // The job has ended by now, so a second cancel is an error and not a repeated success.
  EXPECT_EQ(testenv::ErrorOf(c->post("/api/jobs/" + job + "/cancel", "")), "Job läuft nicht");
  EXPECT_EQ(c->post("/api/jobs/" + job + "/cancel", "").status, 400);
}

TEST_F(ImportRoutes, SitesFileIsReadThroughTheHelper) {
  ASSERT_EQ(c->post("/api/domains", R"({"domain":"shop.test","php":"8.2"})").status, 201);
  // 11 + 10 = 21 bytes, which the result reports exactly and the log shows as 0 KB. The path in
  // the request is relative to the site's folder, so it begins with public/.
  testenv::WriteText(p.dir().sub("www/shop.test/public/dump.sql"), "USE other;\nSELECT 1;\n");
  const std::string url = "/api/databases/shop/import/file";
  auto r = c->post(url, R"({"domain":"shop.test","path":"public/dump.sql","drop":false,"clean":true})");
  ASSERT_EQ(r.status, 202) << r.body;
  const std::string end = waitJob(JSONMember(r.body, "job"));
  EXPECT_EQ(JSONMember(end, "status"), "done") << end;
  EXPECT_EQ(JSONMember(end, "result"), R"({"bytes":21})");
  EXPECT_NE(JSONMember(end, "log").find("Datei: dump.sql (0 KB)"), std::string::npos) << end;
  EXPECT_TRUE(waitActivity("SQL-Import in shop gestartet (dump.sql)"));

  // An unknown domain and an unsuitable ending are refused by the route itself, before any job
  // exists.
  EXPECT_EQ(testenv::ErrorOf(c->post(url, R"({"domain":"none.test","path":"a.sql"})")), "Domain nicht gefunden");
  EXPECT_EQ(testenv::ErrorOf(c->post(url, R"({"domain":"shop.test","path":"public/index.php"})")),
            "nur .sql, .sql.gz und .zip können importiert werden");
  EXPECT_EQ(c->post("/api/databases/none/import/file", R"({"domain":"shop.test","path":"a.sql"})").status, 404);
  // The ending is .sql so that the path passes the route's check on names and the refusal has to
  // come from the job.
  auto outside = c->post(url, R"({"domain":"shop.test","path":"../../etc/x.sql"})");
  ASSERT_EQ(outside.status, 202) << "the agent confines the path in the job";
  EXPECT_EQ(JSONMember(waitJob(JSONMember(outside.body, "job")), "error"), "ungültiger Pfad");
  testenv::WriteText(p.dir().sub("www/shop.test/public/dump.zip"), "PK");
  // The route accepts .zip by its ending, since uploads may be ZIP files; for a site's file the
  // job then refuses it with advice on what to do.
  auto zip = c->post(url, R"({"domain":"shop.test","path":"public/dump.zip"})");
  ASSERT_EQ(zip.status, 202) << zip.body;
  EXPECT_EQ(JSONMember(waitJob(JSONMember(zip.body, "job")), "error"),
            "ZIP-Dateien bitte direkt hochladen oder vorher im Dateimanager entpacken");
}

TEST_F(ImportRoutes, CleanupJudgesAnUploadByItsLastChunk) {
  ::mkdir(imports().c_str(), 0750);
  const std::string growing = "aaaaaaaaaaaaaaaaaaaaaaaa", stale = "bbbbbbbbbbbbbbbbbbbbbbbb";
  for (const std::string& name : {growing, growing + ".json", stale, stale + ".json", std::string("old.tmp"),
                                  std::string("new.tmp")}) {
    testenv::WriteText(imports() + "/" + name, "x", 0600);
  }
  // 25 hours ago, one hour past the limit. utimes takes the access time first and the modification
  // time second.
  const struct timeval old[2] = {{::time(nullptr) - 25 * 3600, 0}, {::time(nullptr) - 25 * 3600, 0}};
  // The data file of the growing upload is left out and keeps its present time. It stands for an
  // upload started over a day ago that still receives chunks, so its old description must survive
  // too.
  for (const std::string& name : {growing + ".json", stale, stale + ".json", std::string("old.tmp")}) {
    ASSERT_EQ(::utimes((imports() + "/" + name).c_str(), old), 0);
  }
  // Starting another upload triggers the clean-up, and its effect is checked right after the reply
  // without waiting.
  auto made = start("a.sql", 10);
  ASSERT_EQ(made.status, 200);
  const std::string id = JSONMember(made.body, "id");
  std::vector<std::string> want = {growing, growing + ".json", id, id + ".json", "new.tmp"};
  // The new id isn't known beforehand, so its place among the fixed names has to be found by
  // sorting.
  std::sort(want.begin(), want.end());
  EXPECT_EQ(names(imports()), want);
}

TEST(ImportSpace, RoomForTheFileATenthMoreAndHalfAGigabyte) {
  const int64_t gb = int64_t{1} << 30, spare = int64_t{512} << 20;
  // Needed are 1073741824 + 107374182 (a tenth, rounded down) + 536870912 = 1717986918 bytes.
  // Exactly that much is enough; the next line takes one byte away and is refused.
  EXPECT_TRUE(hostweb::roomForUpload(static_cast<uint64_t>(gb + gb / 10 + spare), gb));
  EXPECT_FALSE(hostweb::roomForUpload(static_cast<uint64_t>(gb + gb / 10 + spare - 1), gb));
  // A tenth of 1 rounds down to 0, so one byte plus the reserve is needed and the reserve alone
  // falls short by one.
  EXPECT_FALSE(hostweb::roomForUpload(static_cast<uint64_t>(spare), 1));
  // Free space is unsigned. Converted to a signed 64-bit number this value would become -1 and
  // look like a full disk.
  EXPECT_TRUE(hostweb::roomForUpload(UINT64_MAX, hostweb::kImportMaxSize));
}

}  // namespace
