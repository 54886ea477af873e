// The backup routes against the real web server and agent in test mode:
// settings, a site's backup, its archives, downloads, restore, deletion,
// the automatic-backup switch and the run over all sites.
#include <archive.h>
#include <archive_entry.h>
#include <zlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "agent/jobs.h"
#include "base/json.h"
#include "hosting/hostweb/backup/backup_config.h"
#include "support/panel_for_cases.h"

namespace hostweb {
namespace {

namespace json = base::json;
namespace fs = std::filesystem;
using testenv::ErrorOf;
using testenv::HttpReply;
using testenv::PanelProcess;

// The limit is tested after a failed try, so cond runs at least once, even with a limit of zero,
// and a slow cond can overrun it by its own length. The steady clock keeps a change of the system
// time from stretching or cutting the wait.
bool waitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// An ofstream creates no folders, so the parents come first. An existing file is replaced, and the
// temporary stream closes at the end of its statement, so the text is written out before the
// caller goes on. A failed write shows up later, in the test's own checks.
void writeFile(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << text;
}

// A file that can't be opened reads as an empty string, so a comparison with expected text fails
// instead of throwing.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Unpacks one gzip stream in memory. Errors come back as marker texts in angle brackets, which
// match no expected dump and so appear in the failed comparison.
std::string gunzip(const std::string& bytes) {
  z_stream z{};
  // Adding 16 to the window bits makes zlib accept a gzip header and refuse a bare zlib or deflate
  // stream. The header itself is first read by inflate, so wrong data ends in the second marker,
  // not this one.
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return "<kein gzip>";
  std::string out;
  char buf[65536];
  // The cast is there because zlib's input pointer isn't const by default; inflate reads the input
  // and doesn't write to it.
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  int rc = Z_OK;
  // Cut-off input can't loop forever: once inflate can make no more progress it returns
  // Z_BUF_ERROR, which ends the loop and gives the marker for a broken stream.
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    // What was produced is the buffer size less the room left: with 65000 of 65536 bytes still
    // free, 536 are appended. This happens before rc is looked at, so the last block, which
    // arrives together with Z_STREAM_END, is kept.
    out.append(buf, sizeof buf - z.avail_out);
  }
  inflateEnd(&z);
  return rc == Z_STREAM_END ? out : "<kaputt>";
}

// Member names of a tar.gz, with the content of regular files.
std::map<std::string, std::string> tarMembers(const std::string& bytes) {
  std::map<std::string, std::string> out;
  archive* a = archive_read_new();
  archive_read_support_filter_gzip(a);
  archive_read_support_format_tar(a);
  // The reader works directly on the caller's bytes, which therefore have to outlive it; here they
  // do, as it is freed before the return.
  if (archive_read_open_memory(a, bytes.data(), bytes.size()) != ARCHIVE_OK) {
    archive_read_free(a);
    return {{"<unlesbar>", ""}};
  }
  archive_entry* e;
  // Any result but ARCHIVE_OK ends the loop, so a damaged archive gives the members read up to
  // that point and a test notices by a missing name. The entry belongs to the reader and is reused
  // for the next header, hence the copies of name and content.
  while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
    std::string content;
    char buf[8192];
    // A read gives 0 at the end of an entry and a negative number on an error, and both stop here.
    // A folder therefore gets an empty content.
    for (la_ssize_t n; (n = archive_read_data(a, buf, sizeof buf)) > 0;) content.append(buf, static_cast<size_t>(n));
    // If a name occurs twice, the later entry wins.
    out[archive_entry_pathname(e)] = content;
  }
  archive_read_free(a);
  return out;
}

// One archive as the site's list reports it. The tests compare these values with the downloaded
// bytes and with the overview's row for the same site.
struct Listed {
  std::string file, domain, kind, files_dir;
  base::Time created;
  int64_t size = 0;
  // Optional, to tell null (an archive made without databases) from a list of names.
  std::optional<std::vector<std::string>> dbs;
  int64_t left_out_count = 0;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("file", &Listed::file),       json::field("domain", &Listed::domain),
                      json::field("kind", &Listed::kind),       json::field("files_dir", &Listed::files_dir),
                      json::field("created", &Listed::created), json::field("size", &Listed::size),
                      json::field("dbs", &Listed::dbs),         json::field("left_out_count", &Listed::left_out_count)};
  }
};

// The decoded reply of a site's backup list. The JSON key "auto" is a C++ keyword, so the member
// has another name.
struct SiteView {
  std::vector<Listed> backups;
  bool autoOn = false;
  std::vector<std::string> dbs;
  BackupConfig config;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("backups", &SiteView::backups), json::field("auto", &SiteView::autoOn),
                      json::field("dbs", &SiteView::dbs), json::field("config", &SiteView::config)};
  }
};

class BackupRoutesE2E : public ::testing::Test {
 protected:
  static void TearDownTestSuite() { panels_.stop(); }
  // Every test starts with two sites: web.test, which gets files and is backed up, and other.test,
  // which has no database and serves as the foreign or failing site. A failed ASSERT here keeps
  // the test body from running.
  void SetUp() override {
    c = p.loggedIn();
    for (const char* name : {"web.test", "other.test"}) {
      auto made = c->post("/api/domains", std::string(R"({"domain":")") + name + R"(","php":"8.2"})");
      ASSERT_EQ(made.status, 201) << made.body;
    }
    // Test mode lays out the site folder; these files stand in the archive.
    writeFile(site("public/index.html"), "<h1>Hallo</h1>\n");
    writeFile(site("public/css/a.css"), "body{}\n");
    // The archive has to leave this one out; the tests look for its absence in the download and
    // for its survival in a restore.
    writeFile(site("tmp/cache"), "weg\n");
  }

  std::string site(const std::string& rel) const { return p.dir().sub("www/web.test/" + rel); }
  std::string spool() const { return p.dir().sub("data/downloads"); }

  void addDB(const std::string& name, const std::string& domain) {
    // The database is entered straight into the store, not through a route, so this is just a
    // record with its domain.
    p.editStore([&](store::Data& d) {
      store::Database db;
      db.Name = name;
      db.User = name;
      db.Domain = domain;
      d.DBs.push_back(db);
    });
    // The client is replaced after the store was edited; later requests go through the new login.
    c = p.loggedIn();
  }

  // Waits for the job of a {"job": id} reply and gives its final status.
  std::string jobEnd(const HttpReply& started, std::string* error = nullptr) {
    struct Started {
      std::string job;
      static constexpr auto jsonFields() { return std::tuple{json::field("job", &Started::job)}; }
    } s;
    // Unmarshal gives a true value on an error. A refused request has no job number either, so its
    // whole body ends up in the returned text and is shown by the caller's comparison.
    if (json::Unmarshal(started.body, s) || s.job.empty()) return "keine Job-Nummer: " + started.body;
    agent::Job job;
    const bool ended = waitFor([&] {
      // A reply that can't be decoded counts as not finished and is asked for again until the 30
      // seconds are over.
      auto r = c->get("/api/jobs/" + s.job);
      return !json::Unmarshal(r.body, job) && job.Status != "running";
    });
    // Written after a timeout too, and then it holds what the last decoded reply said.
    if (error) *error = job.Error;
    return ended ? job.Status : "läuft noch";
  }

  SiteView view(const std::string& name = "web.test") {
    SiteView v;
    auto r = c->get("/api/domains/" + name + "/backups");
    // EXPECT, not ASSERT, because ASSERT returns without a value and can't stand in a function
    // that gives one. After a failure the caller gets what was decoded, possibly an empty list, so
    // callers check the size or use at() before they touch an entry.
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_FALSE(json::Unmarshal(r.body, v)) << r.body;
    return v;
  }

  std::vector<std::string> spoolFiles() const {
    std::vector<std::string> out;
    // A directory_iterator throws on a missing folder; without this check a spool that was never
    // created would be an error, not an empty one.
    if (fs::exists(spool()))
      for (const auto& e : fs::directory_iterator(spool())) out.push_back(e.path().filename());
    return out;
  }

  static testenv::PanelForCases panels_;
  // gtest builds a new fixture object for each test, so each test calls next() once, before SetUp
  // logs in.
  PanelProcess& p = panels_.next();
  std::unique_ptr<testenv::HttpClient> c;
};
testenv::PanelForCases BackupRoutesE2E::panels_;

TEST_F(BackupRoutesE2E, SettingsAreCheckedInOrderAndStoredAsSent) {
  const std::string good =
      R"({"schedule":"hourly","every":8,"time":"05:15","weekday":0,"keep":3,"days":7,"weeks":4,"months":0,)"
      R"("logs":true,"no_files":false,"no_dbs":false,"target":{"type":""}})";
  // Several bodies break more than one rule, and the expected message shows which check comes
  // first: every 5, time "x" and days 999 together report the interval, days 366 with time "x" the
  // archive range. The first body shows that the time is checked even when the schedule is off.
  struct Case {
    std::string body, error;
  } refused[] = {
      {R"({"schedule":"off"})", "Uhrzeit (HH:MM), Wochentag oder Anzahl ungültig"},
      {R"({"schedule":"hourly","every":5,"time":"x","days":999})", "Intervall: 1, 2, 3, 4, 6, 8 oder 12 Stunden"},
      {R"({"schedule":"daily","days":366,"time":"x"})", "Archiv: Tage 0–365, Wochen 0–104, Monate 0–120"},
      {R"({"schedule":"monthly","time":"03:30","keep":1})", "ungültiger Zeitplan"},
      {R"({"schedule":"daily","time":"03:30","keep":1,"no_files":true,"no_dbs":true})",
       "bitte Dateien und/oder Datenbanken auswählen"},
      {R"({"schedule":"weekly","time":"03:30","weekday":7,"keep":1})", "Uhrzeit (HH:MM), Wochentag oder Anzahl ungültig"},
      {R"({"schedule":"daily","time":"03:30","keep":366})", "Uhrzeit (HH:MM), Wochentag oder Anzahl ungültig"},
      {R"({"schedule":"daily","time":"03:30","keep":1,"target":{"type":"sftp","host":"bad host","user":"u"}})",
       "SFTP-Ziel unvollständig oder ungültig (Server, Port, Benutzer, Ordner)"},
      {R"({"schedule":"daily","time":"03:30","keep":1,"target":{"type":"sftp","host":"h.example","user":"a@b"}})",
       "SFTP-Ziel unvollständig oder ungültig (Server, Port, Benutzer, Ordner)"},
      {R"({"schedule":"daily","time":"03:30","keep":1,"target":{"type":"s3","host":"h.example"}})",
       "unbekanntes Backup-Ziel"},
      {"[1,2]", "ungültige Anfrage"},
  };
  for (const auto& k : refused) {
    auto r = c->post("/api/backups/config", k.body);
    EXPECT_EQ(r.status, 400) << k.body;
    EXPECT_EQ(ErrorOf(r), k.error) << k.body;
  }
  EXPECT_EQ(p.stored().Settings.count(kBackupSetting), 0u) << "nothing refused is stored";

  auto saved = c->post("/api/backups/config", good);
  ASSERT_EQ(saved.status, 200) << saved.body;
  // The target was sent with its type alone; the missing fields are stored with empty or zero
  // values. Text and key order are compared exactly, and the reply is the stored text plus a
  // newline.
  const std::string compact =
      R"({"schedule":"hourly","every":8,"time":"05:15","weekday":0,"keep":3,"days":7,"weeks":4,"months":0,)"
      R"("logs":true,"no_files":false,"no_dbs":false,"target":{"type":"","host":"","port":0,"user":"","path":"","keep":0}})";
  EXPECT_EQ(saved.body, compact + "\n");
  EXPECT_EQ(p.stored().Settings[kBackupSetting], compact);
  EXPECT_EQ(p.lastActivity(), "Backup-Einstellungen gespeichert");

  // A well-formed SFTP target is stored; its test in test mode reaches no server.
  auto sftp = c->post("/api/backups/config",
                      R"({"schedule":"daily","time":"03:30","keep":7,"target":{"type":"sftp","host":"box.example","port":23,"user":"u1","path":"/b/"}})");
  ASSERT_EQ(sftp.status, 200) << sftp.body;
  auto overview = c->get("/api/backups");
  struct Overview {
    BackupConfig config;
    static constexpr auto jsonFields() { return std::tuple{json::field("config", &Overview::config)}; }
  } ov;
  ASSERT_FALSE(json::Unmarshal(overview.body, ov)) << overview.body;
  EXPECT_EQ(ov.config.target.host, "box.example");
  EXPECT_EQ(ov.config.target.path, "/b/") << "stored as sent; the agent normalises when it uses it";
}

TEST_F(BackupRoutesE2E, KeyAndTargetTest) {
  auto key = c->get("/api/backups/key");
  ASSERT_EQ(key.status, 200) << key.body;
  EXPECT_EQ(key.header("content-type"), "application/json");
  EXPECT_TRUE(key.body.starts_with(R"({"public_key":"ssh-ed25519 )")) << key.body;
  EXPECT_NE(key.body.find("kovra-backup"), std::string::npos) << key.body;

  // The expected reply for the path "a/../b" needs the raw string delimiter x, because its text
  // contains a closing bracket followed by a quote, which would end a plain raw string.
  struct Case {
    std::string target;
    long status;
    std::string reply;
  } cases[] = {
      {R"({"type":""})", 200, R"({"result":"Nur lokale Sicherung – nichts zu testen."})"},
      {R"({"type":"sftp","host":"box.example","user":"u1"})", 200, R"({"result":"Verbindung erfolgreich. "})"},
      {R"({"type":"sftp","host":"box.example","user":"u1","path":"a/../b"})", 400,
       R"x({"error":"SFTP-Ziel unvollständig oder ungültig (Server, Port, Benutzer, Ordner)"})x"},
      {R"({"type":"ftp","host":"box.example"})", 400, R"({"error":"unbekanntes Backup-Ziel"})"},
  };
  for (const auto& k : cases) {
    auto r = c->post("/api/backups/test", k.target);
    EXPECT_EQ(r.status, k.status) << k.target;
    // Trimming removes the newline after the JSON. The blank behind "erfolgreich." lies inside the
    // quotes and has to be there.
    EXPECT_EQ(std::string(base::TrimSpace(r.body)), k.reply) << k.target;
  }
}

TEST_F(BackupRoutesE2E, SiteBackupListDownloadAndDelete) {
  addDB("shop_db", "web.test");
  EXPECT_EQ(c->get("/api/domains/none.test/backups").status, 404);
  EXPECT_EQ(c->post("/api/domains/none.test/backups", "{}").status, 404);
  SiteView empty = view();
  EXPECT_TRUE(empty.backups.empty());
  EXPECT_TRUE(empty.autoOn);
  EXPECT_EQ(empty.dbs, std::vector<std::string>{"shop_db"});
  EXPECT_EQ(empty.config.keep, 7) << "the defaults stand in for missing settings";

  // Without a body: files and databases.
  auto started = c->post("/api/domains/web.test/backups", "");
  ASSERT_EQ(started.status, 200) << started.body;
  // Checked before the job is awaited: the entry records the start of the backup, not its outcome.
  EXPECT_EQ(p.lastActivity(), "Sicherung von web.test gestartet");
  ASSERT_EQ(jobEnd(started), "done");
  SiteView one = view();
  ASSERT_EQ(one.backups.size(), 1u);
  const Listed a = one.backups[0];
  EXPECT_EQ(a.kind, "manuell");
  EXPECT_EQ(a.files_dir, "*");
  EXPECT_EQ(a.dbs, std::optional<std::vector<std::string>>({"shop_db"}));
  ASSERT_TRUE(a.file.starts_with("web.test-") && a.file.ends_with(".tar.gz")) << a.file;
  // "web.test-" has 9 characters and the stamp 15: from web.test-20200101-000000.tar.gz this cuts
  // 20200101-000000. The ASSERT above guarantees the prefix, without which substr could throw. The
  // names of the partial downloads below are built from it.
  const std::string stamp = a.file.substr(9, 15);

  const std::string base = "/api/domains/web.test/backups/" + a.file + "/download";
  auto whole = c->get(base);
  ASSERT_EQ(whole.status, 200) << whole.body;
  EXPECT_EQ(whole.header("content-type"), "application/gzip");
  EXPECT_EQ(whole.header("content-disposition"), "attachment; filename=\"" + a.file + "\"");
  EXPECT_EQ(whole.header("cache-control"), "no-store");
  EXPECT_EQ(static_cast<int64_t>(whole.body.size()), a.size);
  auto members = tarMembers(whole.body);
  // Looking up a missing member with [] adds an empty string, which fails the comparison. Absence
  // is therefore tested with count, as in the next check.
  EXPECT_EQ(members["files/public/index.html"], "<h1>Hallo</h1>\n");
  EXPECT_EQ(members.count("files/tmp/cache"), 0u);
  EXPECT_EQ(members["db/shop_db.sql"], "-- Testmodus: Dump von shop_db\n");

  auto files = c->get(base + "?part=files");
  ASSERT_EQ(files.status, 200) << files.body;
  EXPECT_EQ(files.header("content-disposition"), "attachment; filename=\"web.test-dateien-" + stamp + ".tar.gz\"");
  // The files part is an archive of its own: the "files/" prefix of the whole archive is gone, and
  // so is backup.json.
  auto fileMembers = tarMembers(files.body);
  EXPECT_EQ(fileMembers["public/css/a.css"], "body{}\n");
  EXPECT_EQ(fileMembers.count("backup.json"), 0u);

  // %3A is the encoded colon, so the part asked for is "db:shop_db". It comes as a gzipped dump
  // without a tar around it.
  auto dump = c->get(base + "?part=db%3Ashop_db");
  ASSERT_EQ(dump.status, 200) << dump.body;
  EXPECT_EQ(dump.header("content-disposition"), "attachment; filename=\"shop_db-" + stamp + ".sql.gz\"");
  EXPECT_EQ(gunzip(dump.body), "-- Testmodus: Dump von shop_db\n");

  // Each case stops at a different point: "db:Shop" and "logs" are no valid part names,
  // "db:other_db" is valid but not in this archive, the archive exists but belongs to another
  // site, and the last name is well formed but has no archive.
  struct Refused {
    std::string path, error;
  } refused[] = {
      {base + "?part=db%3AShop", "ungültiger Teil"},
      {base + "?part=logs", "ungültiger Teil"},
      {base + "?part=db%3Aother_db", "dieser Teil ist in der Sicherung nicht enthalten"},
      {"/api/domains/other.test/backups/" + a.file + "/download", "ungültige Sicherung"},
      {"/api/domains/web.test/backups/web.test-20200101-000000.tar.gz/download", "Sicherung nicht gefunden"},
  };
  for (const auto& k : refused) {
    auto r = c->get(k.path);
    EXPECT_EQ(r.status, 400) << k.path;
    EXPECT_EQ(ErrorOf(r), k.error) << k.path;
  }
  EXPECT_TRUE(spoolFiles().empty()) << "every download leaves the spool empty";

  // Deleting with another site's name deletes nothing.
  auto foreign = c->request("DELETE", "/api/domains/other.test/backups/" + a.file, "", {});
  EXPECT_EQ(foreign.status, 400);
  EXPECT_EQ(ErrorOf(foreign), "ungültige Sicherung");
  auto gone = c->request("DELETE", "/api/domains/web.test/backups/" + a.file, "", {});
  ASSERT_EQ(gone.status, 200) << gone.body;
  EXPECT_EQ(std::string(base::TrimSpace(gone.body)), R"({"ok":true})");
  EXPECT_EQ(p.lastActivity(), "Sicherung " + a.file + " gelöscht");
  EXPECT_TRUE(view().backups.empty());
  auto again = c->request("DELETE", "/api/domains/web.test/backups/" + a.file, "", {});
  // A second deletion is a 400 with a message, unlike the 404 for an unknown site.
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(ErrorOf(again), "Sicherung nicht gefunden");
  EXPECT_EQ(p.lastActivity(), "Sicherung " + a.file + " gelöscht") << "no entry for a failed deletion";
}

TEST_F(BackupRoutesE2E, WhatASiteBackupTakesAndItsLabel) {
  addDB("shop_db", "web.test");
  // other.test has no database, so with the files switched off nothing remains, and the request is
  // refused before a job starts.
  auto nothing = c->post("/api/domains/other.test/backups", R"({"files":false})");
  EXPECT_EQ(nothing.status, 400);
  EXPECT_EQ(ErrorOf(nothing), "nichts zu sichern – der Domain ist keine Datenbank zugeordnet");

  // A key that isn't sent counts as on: switching off the files leaves the databases, and the
  // other way round below.
  auto dbOnly = c->post("/api/domains/web.test/backups", R"({"files":false})");
  ASSERT_EQ(dbOnly.status, 200) << dbOnly.body;
  EXPECT_EQ(p.lastActivity(), "Datenbank-Sicherung von web.test gestartet");
  // Waiting for the end before the next start makes the files-only archive the newer one, which
  // the order checked below relies on.
  ASSERT_EQ(jobEnd(dbOnly), "done");
  auto filesOnly = c->post("/api/domains/web.test/backups", R"({"dbs":false})");
  ASSERT_EQ(filesOnly.status, 200) << filesOnly.body;
  EXPECT_EQ(p.lastActivity(), "Dateisicherung von web.test gestartet");
  ASSERT_EQ(jobEnd(filesOnly), "done");

  SiteView v = view();
  ASSERT_EQ(v.backups.size(), 2u);
  // Newest first: the files-only archive, without databases (null).
  EXPECT_EQ(v.backups[0].files_dir, "*");
  EXPECT_FALSE(v.backups[0].dbs.has_value());
  EXPECT_EQ(v.backups[1].files_dir, "");
  EXPECT_EQ(v.backups[1].dbs, std::optional<std::vector<std::string>>({"shop_db"}));
  // Entry 1 is the database archive, so it has no files part to give.
  auto files = c->get("/api/domains/web.test/backups/" + v.backups[1].file + "/download?part=files");
  EXPECT_EQ(files.status, 400);
  EXPECT_EQ(ErrorOf(files), "dieser Teil ist in der Sicherung nicht enthalten");
}

TEST_F(BackupRoutesE2E, RestoreBringsADeletedFileBack) {
  auto started = c->post("/api/domains/web.test/backups", R"({"files":true})");
  ASSERT_EQ(jobEnd(started), "done");
  // at() throws on an empty list, which fails the test instead of reading past the end.
  const std::string file = view().backups.at(0).file;
  // One file is deleted and one changed after the backup, so the restore has to create as well as
  // overwrite.
  fs::remove(site("public/css/a.css"));
  writeFile(site("public/index.html"), "geändert\n");

  // Here a key that isn't sent counts as off, the reverse of starting a backup: a restore
  // overwrites files, and naming neither part is refused.
  auto neither = c->post("/api/domains/web.test/backups/restore", R"({"file":")" + file + R"("})");
  EXPECT_EQ(neither.status, 400);
  EXPECT_EQ(ErrorOf(neither), "bitte Dateien und/oder Datenbanken wählen");
  EXPECT_EQ(c->post("/api/domains/none.test/backups/restore", R"({"file":")" + file + R"(","files":true})").status, 404);
  // A bad name is the job's failure.
  std::string error;
  // The request itself is accepted and gives a job number; the message has to be fetched from the
  // job through the second argument.
  EXPECT_EQ(jobEnd(c->post("/api/domains/web.test/backups/restore", R"({"file":"../x.tar.gz","files":true})"), &error),
            "failed");
  EXPECT_EQ(error, "ungültige Sicherung");

  auto restored = c->post("/api/domains/web.test/backups/restore", R"({"file":")" + file + R"(","files":true})");
  ASSERT_EQ(restored.status, 200) << restored.body;
  EXPECT_EQ(p.lastActivity(), "Wiederherstellung von web.test aus " + file + " gestartet");
  ASSERT_EQ(jobEnd(restored, &error), "done") << error;
  EXPECT_EQ(readFile(site("public/css/a.css")), "body{}\n");
  EXPECT_EQ(readFile(site("public/index.html")), "<h1>Hallo</h1>\n");
  EXPECT_EQ(readFile(site("tmp/cache")), "weg\n") << "entries the archive lacks stay";
}

TEST_F(BackupRoutesE2E, OverviewAndTheAutomaticSwitch) {
  auto off = c->post("/api/domains/other.test/backups/auto", R"({"on":false})");
  ASSERT_EQ(off.status, 200);
  EXPECT_EQ(std::string(base::TrimSpace(off.body)), R"({"auto":false})");
  // An unknown site is answered with 200 here, not 404. The loop below and the two rows of the
  // overview show that it changes no other site and adds none.
  EXPECT_EQ(c->post("/api/domains/none.test/backups/auto", R"({"on":false})").status, 200);
  // The store keeps the switch inverted: "on": false becomes NoBackup = true, and the untouched
  // web.test stays at false.
  for (const auto& d : p.stored().Domains) EXPECT_EQ(d.NoBackup, d.Name == "other.test") << d.Name;
  ASSERT_EQ(jobEnd(c->post("/api/domains/web.test/backups", "")), "done");

  auto r = c->get("/api/backups");
  ASSERT_EQ(r.status, 200) << r.body;
  const json::Raw raw(r.body);
  struct Row {
    std::string name;
    bool autoOn = false;
    // The start value -1 keeps a missing key from passing as the 0 expected for other.test.
    int64_t count = -1, size = -1;
    std::optional<base::Time> last;
    std::optional<std::string> last_remote;
    static constexpr auto jsonFields() {
      return std::tuple{json::field("name", &Row::name),   json::field("auto", &Row::autoOn),
                        json::field("count", &Row::count), json::field("size", &Row::size),
                        json::field("last", &Row::last),   json::field("last_remote", &Row::last_remote)};
    }
  };
  struct Usage {
    int64_t bytes = 0;
    std::string dir;
    static constexpr auto jsonFields() { return std::tuple{json::field("bytes", &Usage::bytes), json::field("dir", &Usage::dir)}; }
  };
  struct Overview {
    std::vector<Row> domains;
    BackupRun last;
    Usage usage;
    static constexpr auto jsonFields() {
      return std::tuple{json::field("domains", &Overview::domains), json::field("last", &Overview::last),
                        json::field("usage", &Overview::usage)};
    }
  } ov;
  ASSERT_FALSE(json::Unmarshal(r.body, ov)) << r.body;
  ASSERT_EQ(ov.domains.size(), 2u);
  // Rows are looked up by name, so the test doesn't depend on their order in the reply.
  std::map<std::string, Row> rows;
  for (const auto& row : ov.domains) rows[row.name] = row;
  const SiteView v = view();
  EXPECT_TRUE(rows["web.test"].autoOn);
  EXPECT_EQ(rows["web.test"].count, 1);
  EXPECT_EQ(rows["web.test"].size, v.backups.at(0).size);
  ASSERT_TRUE(rows["web.test"].last.has_value());
  EXPECT_TRUE(*rows["web.test"].last == v.backups.at(0).created);
  // With an archive the value is present but empty; other.test, without one, has no value at all.
  EXPECT_EQ(rows["web.test"].last_remote, std::optional<std::string>(""));
  EXPECT_FALSE(rows["other.test"].autoOn);
  EXPECT_EQ(rows["other.test"].count, 0);
  EXPECT_EQ(rows["other.test"].size, 0);
  EXPECT_FALSE(rows["other.test"].last.has_value());
  EXPECT_FALSE(rows["other.test"].last_remote.has_value());
  EXPECT_TRUE(ov.last.started.IsZero()) << "no run yet";
  EXPECT_EQ(ov.usage.dir, p.dir().sub("data/backups"));
  // At least, not exactly: the folder may hold more than the one archive.
  EXPECT_GE(ov.usage.bytes, v.backups.at(0).size);
  EXPECT_FALSE(view("other.test").autoOn);
}

TEST_F(BackupRoutesE2E, RunOverAllSitesRecordsEachOutcome) {
  // A manual run takes sites out of the automatic backup too; every
  // archive of a run counts as automatic. other.test lost its folder;
  // web.test is backed up but for a link at its top level, which no
  // archive holds.
  fs::remove_all(p.dir().sub("www/other.test/public"));
  // A relative link target is resolved from the link's own folder, so "alt" points to web.test's
  // public folder.
  fs::create_directory_symlink("public", site("alt"));
  ASSERT_EQ(c->post("/api/domains/web.test/backups/auto", R"({"on":false})").status, 200);
  auto run = c->post("/api/backups/run", "");
  ASSERT_EQ(run.status, 202) << run.body;
  EXPECT_EQ(std::string(base::TrimSpace(run.body)), R"({"ok":true})");
  BackupRun rec;
  // The condition also fills rec, so after the wait it holds the record of the running backup. The
  // second request has to fall into this phase to be refused with 409, and the checks of kind and
  // finished below read the same snapshot.
  ASSERT_TRUE(waitFor([&] { return (rec = backupLast(p.stored())).running; }, std::chrono::seconds(10)));
  auto twice = c->post("/api/backups/run", "");
  EXPECT_EQ(twice.status, 409);
  EXPECT_EQ(ErrorOf(twice), "es läuft bereits eine Sicherung");
  EXPECT_EQ(rec.kind, "manuell");
  EXPECT_TRUE(rec.finished.IsZero());
  // This wait overwrites rec with the final record, which the following checks use.
  ASSERT_TRUE(waitFor([&] { return !(rec = backupLast(p.stored())).running; }));
  // web.test counts as successful although an entry was left out; the hint is listed separately,
  // so a site can be in both.
  EXPECT_EQ(rec.ok, 1);
  EXPECT_EQ(rec.failed, std::vector<std::string>{"other.test: Ordner von other.test nicht gefunden"});
  EXPECT_EQ(rec.left_out, std::vector<std::string>{"web.test: 1 Eintrag nicht gesichert: alt"});
  // Phrased as "not before" because a short run may start and finish at the same stored time.
  EXPECT_FALSE(rec.finished.Before(rec.started));
  // The entry follows the record's last save.
  EXPECT_TRUE(waitFor([&] {
    return p.lastActivity() == "Sicherung aller Domains: 1 erfolgreich, davon 1 mit Hinweisen, 1 fehlgeschlagen";
  })) << p.lastActivity();
  EXPECT_EQ(view().backups.at(0).kind, "automatisch");
  EXPECT_EQ(view().backups.at(0).left_out_count, 1);
  // The overview marks the site whose newest archive lacks entries.
  struct Row {
    std::string name;
    int64_t last_left_out = 0;
    static constexpr auto jsonFields() {
      return std::tuple{json::field("name", &Row::name), json::field("last_left_out", &Row::last_left_out)};
    }
  };
  struct Overview {
    std::vector<Row> domains;
    BackupRun last;
    static constexpr auto jsonFields() {
      return std::tuple{json::field("domains", &Overview::domains), json::field("last", &Overview::last)};
    }
  } ov;
  auto r = c->get("/api/backups");
  ASSERT_FALSE(json::Unmarshal(r.body, ov)) << r.body;
  EXPECT_EQ(ov.last.left_out, rec.left_out);
  for (const auto& row : ov.domains) EXPECT_EQ(row.last_left_out, row.name == "web.test" ? 1 : 0) << row.name;
  // A zero is left out of the JSON altogether; the field's start value of 0 stands in for it in
  // the loop above.
  EXPECT_EQ(r.body.find("\"last_left_out\":0"), std::string::npos) << r.body;
  EXPECT_EQ(p.stored().Settings.count(kBackupAutoAtSetting), 0u) << "a manual run is no automatic one";
}

TEST_F(BackupRoutesE2E, AStaleRunRecordIsClosedWhenThePanelStarts) {
  // The record claims a run in progress with a zero finish time, though no run was started in this
  // test.
  p.editStore([](store::Data& d) {
    d.Settings[kBackupLastSetting] =
        R"({"started":"2026-01-14T03:30:00+01:00","finished":"0001-01-01T00:00:00Z","ok":2,"failed":[],"kind":"automatisch","running":true})";
  });
  c = p.loggedIn();
  // The store writes the file before the panel reads the new record from
  // memory: the run is asked for once both say the old one is closed.
  struct Shown {
    BackupRun last;
    static constexpr auto jsonFields() { return std::tuple{json::field("last", &Shown::last)}; }
  };
  BackupRun rec;
  ASSERT_TRUE(waitFor(
      [&] {
        // The store is asked first, and the route only once the record there is closed. rec is
        // assigned on each try, so it ends up holding the closed record.
        if ((rec = backupLast(p.stored())).running) return false;
        Shown shown;
        const auto r = c->get("/api/backups");
        return r.status == 200 && !json::Unmarshal(r.body, shown) && !shown.last.running;
      },
      std::chrono::seconds(10)));
  // Closing the record keeps its count of successes; what changes is the running mark and the
  // finish time.
  EXPECT_EQ(rec.ok, 2);
  EXPECT_FALSE(rec.finished.IsZero());
  // A record still marked as running would block this request; 202 shows that new runs are
  // possible again.
  EXPECT_EQ(c->post("/api/backups/run", "").status, 202);
}

}  // namespace
}  // namespace hostweb
