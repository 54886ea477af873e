// The import job against a stand-in MariaDB client: the temporary account
// and options file that exist only while it runs, the arguments and the
// filtered stream the client gets, gzip and ZIP uploads, the refusals
// before anything is asked of MariaDB, a client that stops at an error, a
// cancellation mid-way, and the simulated import of test mode.
#include "hosting/hostagent/db/dbimport.h"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "base/json.h"
#include "hosting/hostagent/db/fake_client.h"
#include "hosting/hostagent/db/sql.h"
#include "re2/re2.h"
#include "support/text_writer.h"

namespace hostagent {
namespace {

using hostagent_test::FakeClient;

// Runs dbImport and dropAllTables to the end, with shell scripts in place of the MariaDB client.
// The fixture puts a script under the client's name that handles calls whose first argument is
// --defaults-extra-file and passes the others to the recorder. The job's own SQL therefore lands
// in calls.log, read through statements(), while the filtered dump lands in import.sql. A test
// first places the upload under kID in data/imports, then starts the job and compares these
// records with the result and the job's log. Environment variables steer both the scripts and the
// job.
constexpr const char* kID = "0123456789abcdef01234567";

// The client's import run: records its arguments and options file, takes
// its input; FAKE_IMPORT_FAIL fails it after reading, FAKE_IMPORT_SLEEP
// keeps it running. Every other run is the recording stand-in.
constexpr const char* kImportClient = R"SH(#!/bin/sh
dir=$(/usr/bin/dirname "$0")
case "$1" in
  --defaults-extra-file=*)
    opts=${1#--defaults-extra-file=}
    echo "$*" > "$dir/import.args"
    /usr/bin/stat -c %a "$opts" > "$dir/import.mode"
    /usr/bin/cat "$opts" > "$dir/import.cnf"
    echo "$opts" > "$dir/import.cnfpath"
    /usr/bin/cat > "$dir/import.sql"
    [ -n "${FAKE_IMPORT_SLEEP:-}" ] && /usr/bin/sleep "$FAKE_IMPORT_SLEEP"
    if [ -n "${FAKE_IMPORT_FAIL:-}" ]; then printf 'noise\n%s\n' "$FAKE_IMPORT_FAIL" >&2; exit 1; fi
    exit 0 ;;
esac
exec "$dir/mariadb-recorder" "$@"
)SH";

using Log = testenv::TextWriter;

// With no zipEntries the result is text as a gzip stream; otherwise it is a ZIP of the entries and
// text is ignored. The raw format stores just the bytes of one entry, so the name dump.sql given
// below does not reach the gzip output. Archives must fit the 4 MiB buffer.
std::string compressed(const std::string& text, const std::vector<std::pair<std::string, std::string>>& zipEntries) {
  struct archive* a = archive_write_new();
  if (zipEntries.empty()) {
    archive_write_add_filter_gzip(a);
    archive_write_set_format_raw(a);
  } else {
    archive_write_set_format_zip(a);
  }
  // A block size of zero passes output on as it comes instead of gathering it into fixed-size
  // blocks.
  archive_write_set_bytes_per_block(a, 0);
  std::vector<char> buf(1 << 22);
  size_t used = 0;
  archive_write_open_memory(a, buf.data(), buf.size(), &used);
  auto add = [&](const std::string& name, const std::string& content) {
    struct archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0644);
    archive_entry_set_size(e, static_cast<la_int64_t>(content.size()));
    archive_write_header(a, e);
    archive_write_data(a, content.data(), content.size());
    archive_entry_free(e);
  };
  if (zipEntries.empty()) add("dump.sql", text);
  for (const auto& [name, content] : zipEntries) add(name, content);
  // Closing writes what ends the archive, the gzip trailer or the ZIP directory, so used holds the
  // full length only from here on. The string must be cut from the buffer after this.
  archive_write_close(a);
  archive_write_free(a);
  return std::string(buf.data(), used);
}

// Holds two statements a clean import leaves out, CREATE DATABASE and USE, and one DEFINER clause.
// The count of 2 in the expected log texts comes from the first two; the DEFINER clause is cut but
// not counted.
const std::string kDump =
    "CREATE DATABASE shop;\nUSE shop;\nCREATE TABLE t (id INT);\n"
    "/*!50013 DEFINER=`root`@`localhost` SQL SECURITY DEFINER */\nINSERT INTO t VALUES (1);\n";
const std::string kCleaned = "CREATE TABLE t (id INT);\n/*!50013 SQL SECURITY DEFINER */\nINSERT INTO t VALUES (1);\n";

// The recorder keeps the SQL of the account and of the table drops, and the import script keeps
// what a single import run was given. TMPDIR points into the test's own folder, so that
// tempEmpty() can tell whether the options file is gone.
class Import : public FakeClient {
 protected:
  void SetUp() override {
    // The base must run first: it creates bin and writes the recording client that is then
    // renamed.
    FakeClient::SetUp();
    ::rename(client().c_str(), (bin() + "/mariadb-recorder").c_str());
    // Must follow the rename, or this script would overwrite the recorder that it hands its other
    // calls to.
    testenv::WriteText(client(), kImportClient, 0755);
    ::setenv("TMPDIR", dir_.sub("tmp").c_str(), 1);
    ::mkdir(dir_.sub("tmp").c_str(), 0700);
    ::mkdir(dir_.sub("data").c_str(), 0755);
    ::mkdir(dir_.sub("data/imports").c_str(), 0750);
  }
  void TearDown() override {
    ::unsetenv("TMPDIR");
    ::unsetenv("FAKE_IMPORT_FAIL");
    ::unsetenv("FAKE_IMPORT_SLEEP");
    ::unsetenv("PANEL_WWW");
    ::unsetenv("PANEL_DRYRUN");
    FakeClient::TearDown();
  }

  // Puts the content where the job looks for an upload: PANEL_DATA is the data folder, and the
  // file is named after the ID. The name the user gave travels separately in the request's File.
  std::string upload(const std::string& content) const {
    const std::string path = dir_.sub("data/imports/") + kID;
    testenv::WriteText(path, content, 0600);
    return path;
  }

  // The ending of file chooses how the content is read, so a test can pair a name with content
  // that does not match it.
  static ImportRequest uploadReq(const std::string& file, bool drop = false, bool clean = true) {
    ImportRequest r;
    r.Name = "shop_db";
    r.Source = "upload";
    r.Tmp = kID;
    r.File = file;
    r.Drop = drop;
    r.Clean = clean;
    return r;
  }

  // The stop source here is not asked to stop; the tests of cancelling call dbImport with a source
  // of their own.
  base::Result<base::json::Raw> run(const ImportRequest& req, Log& log) {
    std::stop_source stop;
    return dbImport(stop.get_token(), log, req);
  }

  // A success yields "<ok>", so a refusal that failed to happen shows up as a plain text mismatch.
  static std::string errorOf(const base::Result<base::json::Raw>& r) { return r.err ? r.err.text() : "<ok>"; }

  std::string statements() const {
    std::string all;
    // Leaves out the first line of each recorded text. Where there is no line feed, find gives
    // npos, npos + 1 wraps to 0, and the text is kept whole.
    for (const auto& t : sql()) all += t.substr(std::min(t.size(), t.find('\n') + 1)) + "\n----\n";
    return all;
  }

  // Names with a leading dot are passed over, which covers "." and "..". The options file is named
  // import-….cnf, so one left behind would be seen.
  bool tempEmpty() const {
    DIR* d = ::opendir(dir_.sub("tmp").c_str());
    bool empty = true;
    while (struct dirent* e = ::readdir(d)) empty = empty && e->d_name[0] == '.';
    ::closedir(d);
    return empty;
  }

  // Uses lstat, so a symbolic link counts as existing even when its target does not.
  bool exists(const std::string& path) const {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
  }
};

TEST_F(Import, PlainUploadRunsUnderATemporaryAccountAndIsRemovedAfterwards) {
  const std::string path = upload(kDump);
  ::setenv("FAKE_SQL_TABLES", "t1\tBASE TABLE\nv1\tVIEW\n", 1);
  Log log;
  auto r = run(uploadReq("Dump.SQL", true), log);
  ASSERT_FALSE(r.err) << r.err.text() << "\n" << log.text;
  // The reported size is that of the dump as uploaded, before the filter shortens it.
  EXPECT_EQ(r.value.text, R"({"bytes":)" + std::to_string(kDump.size()) + "}");

  const std::string cnf = testenv::ReadText(bin() + "/import.cnf");
  std::string user, password;
  // The captured name and password go into the SQL expected below, which ties the account in the
  // options file to the one created and dropped.
  ASSERT_TRUE(RE2::FullMatch(cnf, R"(\[client\]\nuser=(imp_[a-z0-9]{8})\npassword=([A-Za-z0-9]{28})\n)", &user,
                             &password))
      << cnf;
  const std::string cnfPath(base::TrimSpace(testenv::ReadText(bin() + "/import.cnfpath")));
  EXPECT_EQ(testenv::ReadText(bin() + "/import.args"),
            "--defaults-extra-file=" + cnfPath +
                " --sandbox --max-allowed-packet=1G --default-character-set=utf8mb4 --database=shop_db\n");
  EXPECT_TRUE(RE2::FullMatch(cnfPath, RE2::QuoteMeta(dir_.sub("tmp/import-")) + R"([^/]+\.cnf)")) << cnfPath;
  EXPECT_EQ(testenv::ReadText(bin() + "/import.mode"), "600\n");
  EXPECT_EQ(testenv::ReadText(bin() + "/import.sql"), kCleaned);

  const std::string quoted = "'" + user + "'@'localhost'";
  // The order matters: the account exists before the tables go and is dropped last. 1073741824 is
  // 1 GiB, the same as the client's --max-allowed-packet=1G. In a GRANT an unescaped _ in a
  // database name stands for any one character, so shop_db would also cover a name such as
  // shopXdb; hence the backslash. With foreign key checks off, the tables can go in any order.
  EXPECT_EQ(statements(), "SET GLOBAL max_allowed_packet=1073741824;\nCREATE USER " + quoted + " IDENTIFIED BY '" +
                              password + "';\nGRANT ALL PRIVILEGES ON `shop\\_db`.* TO " + quoted + ";\n----\n" +
                              "SELECT table_name, table_type FROM information_schema.tables WHERE "
                              "table_schema='shop_db';\n----\n"
                              "SET FOREIGN_KEY_CHECKS=0;\nDROP VIEW IF EXISTS `shop_db`.`v1`;\n"
                              "DROP TABLE IF EXISTS `shop_db`.`t1`;\n----\n"
                              "DROP USER IF EXISTS " + quoted + ";\n----\n");
  EXPECT_TRUE(RE2::FullMatch(log.text,
                             "Datei: Dump.SQL \\(0 KB\\)\nLösche vorhandene Tabellen …\nImportiere …\n"
                             "Fertig: 0 KB in (\\d+m)?\\d+s importiert \\(2 CREATE DATABASE/USE-Anweisungen übersprungen\\)\n"))
      << log.text;
  EXPECT_FALSE(exists(path)) << "a successful import removes the upload";
  EXPECT_TRUE(tempEmpty()) << "the options file is gone";
}

TEST_F(Import, DropListsEscapedNamesAndSkipsBrokenLines) {
  ::setenv("FAKE_SQL_TABLES", "na\\tme`x\tBASE TABLE\nv\\\\1\tSYSTEM VIEW\n\tVIEW\nnotab\nback\\nslash\tBASE TABLE\n", 1);
  ASSERT_FALSE(dropAllTables("shop"));
  const std::vector<std::string> texts = sql();
  // One text lists the tables and one drops them. The line feed inside a name splits the second
  // text in the log, and sql() joins it again.
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[1].substr(texts[1].find('\n') + 1),
            "SET FOREIGN_KEY_CHECKS=0;\nDROP VIEW IF EXISTS `shop`.`v\\1`;\n"
            "DROP TABLE IF EXISTS `shop`.`na\tme``x`, `shop`.`back\nslash`;");
  ::setenv("FAKE_SQL_FAIL", "information_schema.tables", 1);
  EXPECT_NE(dropAllTables("shop").text().find("information_schema.tables"), std::string::npos);
}

TEST_F(Import, CompressedUploadsStreamTheirSQL) {
  {
    // Cleaning is off in this half, so the client must receive the dump unchanged.
    const std::string gz = compressed(kDump, {});
    upload(gz);
    Log log;
    auto r = run(uploadReq("dump.sql.gz", false, false), log);
    ASSERT_FALSE(r.err) << r.err.text();
    EXPECT_EQ(r.value.text, R"({"bytes":)" + std::to_string(gz.size()) + "}") << "the compressed bytes count";
    EXPECT_EQ(testenv::ReadText(bin() + "/import.sql"), kDump);
  }
  {
    // The entry is found although it lies in a subfolder, has an upper-case ending and follows a
    // file of another kind. The first import removed its upload, so a new one is written under the
    // same ID.
    upload(compressed("", {{"README.txt", "x"}, {"data/Dump.SQL", kDump}}));
    Log log;
    auto r = run(uploadReq("export.zip"), log);
    ASSERT_FALSE(r.err) << r.err.text();
    EXPECT_EQ(r.value.text, R"({"bytes":)" + std::to_string(kDump.size()) + "}") << "the unpacked bytes count";
    EXPECT_NE(log.text.find("Entpacke data/Dump.SQL aus dem ZIP (0 KB)\n"), std::string::npos) << log.text;
    EXPECT_EQ(testenv::ReadText(bin() + "/import.sql"), kCleaned);
  }
}

TEST_F(Import, RefusalsComeBeforeMariaDBIsAsked) {
  ::mkdir(dir_.sub("www").c_str(), 0755);
  ::mkdir(dir_.sub("www/shop.test").c_str(), 0755);
  ::mkdir(dir_.sub("www/shop.test/folder.sql").c_str(), 0755);
  // Two bytes are no valid archive. The expected answer is still the advice to upload or unpack,
  // so the ending decides before the content is looked at.
  testenv::WriteText(dir_.sub("www/shop.test/dump.zip"), "PK");
  ::setenv("PANEL_WWW", dir_.sub("www").c_str(), 1);
  testenv::WriteText(dir_.sub("elsewhere.sql"), kDump);
  const std::string missing = "hochgeladene Datei nicht gefunden – bitte erneut hochladen";
  // Builds a request for a file inside a site's folder below PANEL_WWW; Tmp and File stay empty.
  auto siteReq = [](const std::string& domain, const std::string& path) {
    ImportRequest r;
    r.Name = "shop_db";
    r.Source = "file";
    r.Domain = domain;
    r.Path = path;
    return r;
  };
  ImportRequest badID = uploadReq("a.sql");
  badID.Tmp = "../../etc/passwd";
  ImportRequest other = uploadReq("a.sql");
  other.Source = "ftp";
  // Each row prepares the upload folder, if it needs to, and names the exact error text. A
  // symbolic link and a second hard link in the upload's place get the same answer as a missing
  // file.
  const struct {
    std::function<void()> prepare;
    ImportRequest req;
    std::string error;
  } cases[] = {
      {[] {}, badID, "ungültiger Upload"},
      {[] {}, uploadReq("a.sql"), missing},
      {[&] { ::symlink(dir_.sub("elsewhere.sql").c_str(), (dir_.sub("data/imports/") + kID).c_str()); },
       uploadReq("a.sql"), missing},
      {[&] { ::link(dir_.sub("elsewhere.sql").c_str(), (dir_.sub("data/imports/") + kID).c_str()); },
       uploadReq("a.sql"), missing},
      {[&] { upload(kDump); }, uploadReq("dump.tar"), "nur .sql, .sql.gz und .zip können importiert werden"},
      {[&] { upload(kDump); }, uploadReq("dump.sql.gz"), "keine gültige .gz-Datei"},
      {[&] { upload(kDump); }, uploadReq("dump.zip"), "kein gültiges ZIP-Archiv"},
      {[&] { upload(compressed("", {{"a.sql", "1"}, {"b.SQL", "2"}})); }, uploadReq("x.zip"),
       "das ZIP enthält mehrere .sql-Dateien – bitte nur eine"},
      {[&] { upload(compressed("", {{"a.txt", "1"}})); }, uploadReq("x.zip"), "im ZIP wurde keine .sql-Datei gefunden"},
      {[&] {
         // truncate extends the empty file to one byte over the limit without writing any data, so
         // the size check is tested without producing gigabytes.
         upload("");
         ASSERT_EQ(::truncate((dir_.sub("data/imports/") + kID).c_str(), kImportLimit + 1), 0);
       },
       uploadReq("big.sql"), "Datei ist größer als 5 GB"},
      {[] {}, other, "unbekannte Quelle"},
      {[] {}, siteReq("../etc", "dump.sql"), "ungültige Domain"},
      {[] {}, siteReq("shop.test", "../other.test/dump.sql"), "ungültiger Pfad"},
      {[] {}, siteReq("shop.test", "/"), "ungültiger Pfad"},
      {[] {}, siteReq("shop.test", "missing.sql"), "Datei nicht gefunden"},
      {[] {}, siteReq("shop.test", "folder.sql"), "Datei nicht gefunden"},
      {[] {}, siteReq("shop.test", "dump.zip"),
       "ZIP-Dateien bitte direkt hochladen oder vorher im Dateimanager entpacken"},
  };
  // Refused uploads stay in place, so the file of the row before is removed first; symlink and
  // link would also fail if the name were still taken.
  for (const auto& c : cases) {
    ::unlink((dir_.sub("data/imports/") + kID).c_str());
    c.prepare();
    Log log;
    EXPECT_EQ(errorOf(run(c.req, log)), c.error) << c.req.File << c.req.Path;
  }
  // calls.log is not cleared between rows, so this one check covers every refusal above.
  EXPECT_EQ(statements(), "") << "no account was made";
  EXPECT_TRUE(tempEmpty());
}

TEST_F(Import, ClientErrorEndsTheJobAndKeepsTheUpload) {
  const std::string path = upload(kDump);
  ::setenv("FAKE_IMPORT_FAIL", "ERROR 1064 (42000) at line 3: You have an error in your SQL syntax", 1);
  Log log;
  EXPECT_EQ(errorOf(run(uploadReq("dump.sql"), log)),
            "MariaDB meldet: ERROR 1064 (42000) at line 3: You have an error in your SQL syntax");
  EXPECT_TRUE(exists(path)) << "kept for another attempt";
  EXPECT_TRUE(tempEmpty());
  EXPECT_NE(statements().find("DROP USER IF EXISTS 'imp_"), std::string::npos);

  ::unsetenv("FAKE_IMPORT_FAIL");
  ::unlink((bin() + "/import.sql").c_str());
  ::setenv("FAKE_SQL_FAIL", "CREATE USER", 1);
  // The upload is still there from the failed run, so it serves again. Now the recorder fails on
  // the text CREATE USER, and import.sql was removed beforehand so that the first run's copy
  // cannot be mistaken for a new one.
  EXPECT_EQ(errorOf(run(uploadReq("dump.sql"), log)).rfind("Import vorbereiten fehlgeschlagen: ", 0), 0u);
  EXPECT_FALSE(exists(bin() + "/import.sql")) << "no client without the account";
}

TEST_F(Import, CancellingStopsTheClientAndCleansUp) {
  upload(kDump);
  ::setenv("FAKE_IMPORT_SLEEP", "60", 1);
  std::stop_source stop;
  Log log;
  auto started = std::chrono::steady_clock::now();
  // dbImport blocks until the client ends, so it runs on a thread of its own. The lambda refers to
  // stop and log, which are declared earlier and so outlive the future.
  auto job = std::async(std::launch::async, [&] { return dbImport(stop.get_token(), log, uploadReq("dump.sql")); });
  // Waits up to 10 s for import.sql, which the script creates just before it reads its input.
  // Cancelling before that could stop the job ahead of the client and test another path.
  for (int i = 0; i < 1000 && !exists(bin() + "/import.sql"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(exists(bin() + "/import.sql"));
  stop.request_stop();
  auto r = job.get();
  EXPECT_EQ(errorOf(r), "Import abgebrochen – die Datenbank kann jetzt unvollständig sein");
  // The client would sleep for 60 s, so ending within 30 s shows that the job did not wait for it.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30)) << "the client was killed";
  EXPECT_TRUE(tempEmpty());
  EXPECT_NE(statements().find("DROP USER IF EXISTS 'imp_"), std::string::npos);
}

TEST_F(Import, TestModeSimulatesSlowlyAndCanBeCancelled) {
  ::setenv("PANEL_DRYRUN", "1", 1);
  // The dump's 143 bytes, 204800 dashes and a line feed make 204944 bytes: three full pieces of 64
  // KiB and a rest of 8336. Four pieces at 20 ms each give the 80 ms expected below.
  const std::string body = kDump + std::string(200 * 1024, '-') + "\n";
  const std::string path = upload(body);
  Log log;
  auto started = std::chrono::steady_clock::now();
  auto r = run(uploadReq("dump.sql"), log);
  ASSERT_FALSE(r.err) << r.err.text();
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(80)) << "64 KiB per 20 ms";
  EXPECT_EQ(r.value.text, R"({"bytes":)" + std::to_string(body.size()) + "}");
  EXPECT_NE(log.text.find("[test] Import simuliert, 2 Anweisungen entfernt\n"), std::string::npos) << log.text;
  EXPECT_FALSE(exists(bin() + "/import.sql")) << "no client runs";

  std::stop_source stop;
  stop.request_stop();
  // Stopped before it starts, the simulation answers without the warning about an incomplete
  // database, as nothing was changed.
  EXPECT_EQ(errorOf(dbImport(stop.get_token(), log, uploadReq("dump.sql"))), "Import abgebrochen");
  // Also shows that the simulated success above left the upload in place.
  EXPECT_TRUE(exists(path));
}

}  // namespace
}  // namespace hostagent
