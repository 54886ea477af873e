// The backup actions called in process in test mode: what each refuses,
// the kind an archive records, the listing's names and the space taken.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "hosting/hostagent/dryrun_actions.h"

namespace {

namespace fs = std::filesystem;
using hostagent_test::callAction;
using hostagent_test::waitJob;

// Gives each test one site, a.test, with a single file, and keeps backups and sites below the
// test's own folder. The actions run in this process, so the two variables set here reach them
// directly and have to be removed again for later tests.
class BackupActions : public hostagent_test::DryRunActions {
 protected:
  void SetUp() override {
    DryRunActions::SetUp();
    ::setenv("PANEL_DATA", dir.sub("data").c_str(), 1);
    ::setenv("PANEL_WWW", dir.sub("www").c_str(), 1);
    fs::create_directories(dir.sub("www/a.test/public"));
    std::ofstream(dir.sub("www/a.test/public/index.html")) << "a\n";
  }
  void TearDown() override {
    ::unsetenv("PANEL_DATA");
    ::unsetenv("PANEL_WWW");
    DryRunActions::TearDown();
  }

  // The job's end of a starting action's reply.
  agent::Job run(const std::string& action, const std::string& params) {
    // Two steps: the action's reply only names the job, and waitJob then delivers its end state. A
    // failure inside the job therefore shows up in Status and Error, while a refusal by the action
    // itself fails the check on r.err.
    auto r = callAction(action, params);
    EXPECT_FALSE(r.err) << r.err.text();
    struct Started {
      std::string job;
      static constexpr auto jsonFields() { return std::tuple{base::json::field("job", &Started::job)}; }
    } s;
    EXPECT_FALSE(base::json::Unmarshal(r.value.text, s)) << r.value.text;
    return waitJob(s.job);
  }

  std::string errorOf(const std::string& action, const std::string& params) {
    auto r = callAction(action, params);
    // A call that unexpectedly succeeds returns its reply behind a prefix that matches no expected
    // error, so the failed comparison shows what came back.
    return r.err ? r.err.text() : "kein Fehler: " + r.value.text;
  }
};

// These errors come in the action's direct reply, with no job started. The names for delete and
// download show the order of the checks: another site's archive, a wrong time format or a path is
// "ungültig" by its form alone, and only a well-formed name of the right site is looked up and
// reported as not found.
TEST_F(BackupActions, RefusalsBeforeAnyJob) {
  struct Case {
    const char *action, *params, *error;
  } cases[] = {
      {"backup.create", R"({"domain":"../etc"})", "ungültige Domain"},
      {"backup.create", R"({"domain":"a.test","target":{"type":"sftp","host":"x","user":"u@v"}})",
       "SFTP-Ziel unvollständig oder ungültig (Server, Port, Benutzer, Ordner)"},
      {"backup.create", R"({"domain":"a.test","target":{"type":"s3"}})", "unbekanntes Backup-Ziel"},
      {"backup.create", R"({"domain":7})", "ungültige Parameter"},
      {"backup.restore", R"({"domain":"A B","file":"x","files":true})", "ungültige Domain"},
      {"backup.restore", R"({"domain":"a.test","file":"a.test-20240102-030405.tar.gz"})",
       "bitte Dateien und/oder Datenbanken wählen"},
      {"backup.delete", R"({"domain":"a.test","file":"b.test-20240102-030405.tar.gz"})", "ungültige Sicherung"},
      {"backup.delete", R"({"domain":"a.test","file":"a.test-2024-01-02.tar.gz"})", "ungültige Sicherung"},
      {"backup.delete", R"({"domain":"a.test","file":"a.test-20240102-030405.tar.gz"})", "Sicherung nicht gefunden"},
      {"backup.download", R"({"domain":"a.test","file":"../a.test-20240102-030405.tar.gz"})", "ungültige Sicherung"},
      {"backup.download", R"({"domain":"a.test","file":"a.test-20240102-030405.tar.gz"})", "Sicherung nicht gefunden"},
  };
  for (const auto& k : cases) EXPECT_EQ(errorOf(k.action, k.params), k.error) << k.action << " " << k.params;
}

TEST_F(BackupActions, KindAndWhatIsBackedUp) {
  // "Automatisch" with a capital letter is not accepted as a kind of its own; the archive records
  // "manuell" instead of the text from the request.
  agent::Job upper = run("backup.create", R"({"domain":"a.test","kind":"Automatisch","keep":5})");
  ASSERT_EQ(upper.Status, "done") << upper.Error;
  EXPECT_EQ(upper.Title, "Sicherung von a.test");
  EXPECT_NE(upper.Result.text.find(R"("kind":"manuell")"), std::string::npos) << upper.Result.text;
  // With files switched off and an empty database list nothing remains to be saved. The action
  // still starts a job, and the job is what fails.
  agent::Job nothing = run("backup.create", R"({"domain":"a.test","no_files":true,"dbs":[]})");
  EXPECT_EQ(nothing.Status, "failed");
  EXPECT_EQ(nothing.Error, "nichts zu sichern – Dateien oder Datenbanken auswählen");

  auto listed = callAction("backup.list", R"({"domains":["a.test","b.test","../x","A.TEST"]})");
  ASSERT_FALSE(listed.err);
  std::map<std::string, std::vector<base::json::Raw>> lists;
  ASSERT_FALSE(base::json::Unmarshal(listed.value.text, lists)) << listed.value.text;
  // Four names are asked for and two come back: "../x" and "A.TEST" are left out without failing
  // the whole request. The site a.test has one entry, as the failed job above left no archive.
  ASSERT_EQ(lists.size(), 2u) << listed.value.text;
  EXPECT_EQ(lists["a.test"].size(), 1u);
  EXPECT_TRUE(lists.count("b.test") && lists["b.test"].empty()) << "a site without backups maps to an empty list";
}

TEST_F(BackupActions, RestoreJobFailsOnABadNameAndDownloadChecksThePart) {
  // Unlike delete and download, restore accepts this request and the job reports the foreign
  // archive name, so the error has to be read from the job.
  agent::Job bad = run("backup.restore", R"({"domain":"a.test","file":"b.test-20240102-030405.tar.gz","files":true})");
  EXPECT_EQ(bad.Status, "failed");
  EXPECT_EQ(bad.Title, "Wiederherstellung a.test");
  EXPECT_EQ(bad.Error, "ungültige Sicherung");

  agent::Job made = run("backup.create", R"({"domain":"a.test","dbs":["shop"]})");
  ASSERT_EQ(made.Status, "done") << made.Error;
  struct Meta {
    std::string file;
    static constexpr auto jsonFields() { return std::tuple{base::json::field("file", &Meta::file)}; }
  } m;
  ASSERT_FALSE(base::json::Unmarshal(made.Result.text, m));
  // The string ends inside the open "part" value; each call below adds its part and closes the
  // JSON.
  const std::string req = R"({"domain":"a.test","file":")" + m.file + R"(","part":")";
  EXPECT_EQ(errorOf("backup.download", req + R"(db:Shop"})"), "ungültiger Teil");
  EXPECT_EQ(errorOf("backup.download", req + R"(db:x"})"), "ungültiger Teil") << "a name needs two characters";
  // This name is well formed, so the check gets past the form and finds that the archive, made
  // with the database shop, has no such part.
  EXPECT_EQ(errorOf("backup.download", req + R"(db:other"})"), "dieser Teil ist in der Sicherung nicht enthalten");
  EXPECT_TRUE(fs::is_empty(dir.sub("data/downloads"))) << "a failed part leaves no spool file";
  // An empty part asks for the whole archive.
  auto whole = callAction("backup.download", req + R"("})");
  ASSERT_FALSE(whole.err) << whole.err.text();
  // The reply starts with {"file":" which is 9 characters, and the token takes the next 24. The
  // comparison below rebuilds the reply from it, so a token of another length or an extra field
  // fails.
  const std::string token = whole.value.text.substr(9, 24);
  EXPECT_EQ(whole.value.text, R"({"file":")" + token + R"("})");
  const std::string spooled = dir.sub("data/downloads/" + token);
  // The spooled file has to be as large as the archive itself, so it is complete when the reply
  // arrives.
  EXPECT_EQ(fs::file_size(spooled), fs::file_size(dir.sub("data/backups/a.test/" + m.file)));
  struct stat st;
  ASSERT_EQ(::stat(spooled.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(BackupActions, UsageAddsEveryRegularFileWithoutFollowingLinks) {
  const std::string root = dir.sub("data/backups");
  fs::create_directories(root + "/a.test");
  fs::create_directories(root + "/.ssh");
  // The regular files add up to 1000 + 200 + 30 + 4 = 1234 bytes. Unfinished archives, dumps and
  // hidden folders count too, since they take space just the same.
  std::ofstream(root + "/a.test/a.test-20240102-030405.tar.gz") << std::string(1000, 'x');
  std::ofstream(root + "/a.test/a.test-20240102-030406.tar.gz.part") << std::string(200, 'x');
  std::ofstream(root + "/a.test/.dump-shop.sql") << std::string(30, 'x');
  std::ofstream(root + "/.ssh/id_ed25519") << std::string(4, 'x');
  std::ofstream(dir.sub("big")) << std::string(100000, 'x');
  fs::create_symlink(dir.sub("big"), root + "/a.test/link");
  // This link leads to a folder that contains the backups themselves, so a walk that followed it
  // would come back to the link again and again. Following the other link would add 100000 bytes
  // to the sum.
  fs::create_directory_symlink(dir.path(), root + "/loop");
  auto r = callAction("backup.usage", "");
  ASSERT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(r.value.text, R"({"bytes":1234,"dir":")" + root + R"("})");
}

TEST_F(BackupActions, TargetTestAndKey) {
  // An empty type means that no remote target is set, which is answered with a message and not
  // with an error.
  auto local = callAction("backup.test", R"({"type":""})");
  EXPECT_EQ(local.value.text, R"({"result":"Nur lokale Sicherung – nichts zu testen."})");
  auto sftp = callAction("backup.test", R"({"type":"sftp","host":"box.example","user":"u"})");
  ASSERT_FALSE(sftp.err) << sftp.err.text();
  EXPECT_EQ(sftp.value.text, R"({"result":"Verbindung erfolgreich. "})") << "test mode runs no sftp";
  auto key = callAction("backup.key", "");
  ASSERT_FALSE(key.err) << key.err.text();
  // Only the key type at the start is compared; the key itself is not fixed by the test.
  EXPECT_TRUE(key.value.text.starts_with(R"({"public_key":"ssh-ed25519 )")) << key.value.text;
}

}  // namespace
