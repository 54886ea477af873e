// The file routes of a site against the real web server and agent in test
// mode (the helper runs as the agent's user): what reaches the site, what
// is answered and logged, and that the spools are left empty.
#include <dirent.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/json.h"
#include "support/fm_site.h"
#include "support/panel_for_cases.h"

namespace {

using testenv::HttpReply;
using testenv::PanelProcess;

// Counts entries whose name does not begin with a dot, which also leaves out "." and "..". A
// directory that cannot be opened counts as 0, the same as an empty one.
size_t filesIn(const std::string& dir) {
  size_t n = 0;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (struct dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}

// lstat does not follow links, so a symbolic link counts as existing even when its target is gone.
bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// Builds an upload body with the fixed boundary XyZ, which the request's Content-Type must name as
// well. File names go into the header unescaped, so a test can send backslashes or ".." just as
// they are. formName is the field name given to every part.
std::string multipart(const std::vector<std::pair<std::string, std::string>>& parts, const std::string& formName = "file") {
  std::string body;
  for (const auto& [name, content] : parts) {
    body += "--XyZ\r\nContent-Disposition: form-data; name=\"" + formName + "\"; filename=\"" + name +
            "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + content + "\r\n";
  }
  return body + "--XyZ--\r\n";
}

// Each test takes its panel from panels_ while the fixture is constructed, then SetUp logs in and
// creates files.test. The expected 201 means that the site must not exist on that panel yet. The
// processes are stopped once, after the last test.
class FileRoutes : public ::testing::Test {
 protected:
  static void TearDownTestSuite() { panels_.stop(); }
  void SetUp() override {
    c = p.loggedIn();
    auto made = c->post("/api/domains", R"({"domain":"files.test","php":"8.2"})");
    ASSERT_EQ(made.status, 201) << made.body;
    ASSERT_EQ(::stat(site("public").c_str(), &st), 0) << "the site folder is made";
  }
  // Gives the place on disk of a path inside the site, so that tests can prepare and inspect files
  // without going through the routes under test.
  std::string site(const std::string& rel) const { return p.dir().sub("www/files.test/" + rel); }
  HttpReply op(const std::string& body) { return c->post(F + "/op", body); }

  static testenv::PanelForCases panels_;
  PanelProcess& p = panels_.next();
  std::unique_ptr<testenv::HttpClient> c;
  const std::string F = "/api/domains/files.test/files";
  struct stat st;
};
testenv::PanelForCases FileRoutes::panels_;

TEST_F(FileRoutes, ListReadSaveAndOperations) {
  // The slashes around the path are removed: "/public/" is answered as "public".
  auto listed = c->get(F + "?path=/public/");
  ASSERT_EQ(listed.status, 200) << listed.body;
  EXPECT_NE(listed.body.find(R"("path":"public")"), std::string::npos) << listed.body;
  EXPECT_NE(listed.body.find(R"("entries":[{)"), std::string::npos) << listed.body;
  // A path that climbs out of the site is refused here, whereas the upload route cleans it and
  // goes on.
  EXPECT_EQ(testenv::ErrorOf(c->get(F + "?path=../x")), "ungültiger Pfad");
  EXPECT_EQ(c->get("/api/domains/none.test/files").status, 404);

  auto saved = c->post(F + "/save", R"({"path":"public/new.txt","content":"Grüße\n"})");
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(testenv::ReadText(site("public/new.txt")), "Grüße\n");
  auto read = c->get(F + "/read?path=public/new.txt");
  ASSERT_EQ(read.status, 200);
  EXPECT_EQ(read.body, "{\"content\":\"Grüße\\n\"}\n");
  EXPECT_EQ(read.header("cache-control"), "no-store");
  // Bytes that are no UTF-8 arrive replaced, since the content is JSON
  // text; the agent writes the replacement as an escape, relayed as it is.
  testenv::WriteText(site("public/bin"), "a\xff" "b");
  EXPECT_EQ(c->get(F + "/read?path=public/bin").body, "{\"content\":\"a\\ufffdb\"}\n");

  // Reading and downloading have routes of their own, and the general operation route must not
  // offer them, or listing and writing, by a second way.
  for (const char* bad : {"list", "write", "read", "download"}) {
    EXPECT_EQ(testenv::ErrorOf(op(std::string(R"({"op":")") + bad + R"(","path":"public"})")), "unbekannte Aktion")
        << bad;
  }
  EXPECT_EQ(testenv::ErrorOf(op("nope")), "ungültige Anfrage");
  // The path is valid and only the mode is missing, so the error has to be the one about rights.
  EXPECT_EQ(testenv::ErrorOf(op(R"({"op":"chmod","path":"public/new.txt"})")), "ungültige Rechte (z. B. 644 oder 755)");
  // public/x does not exist, and mkdir does not create missing parent folders.
  EXPECT_EQ(testenv::ErrorOf(op(R"({"op":"mkdir","path":"public/x/y"})")), "nicht gefunden") << "system texts shortened";
  EXPECT_EQ(testenv::ErrorOf(op(R"({"op":"touch","path":"public/new.txt"})")), "existiert bereits");

  ASSERT_EQ(op(R"({"op":"rename","path":"public/new.txt","arg":"public/old.txt"})").status, 200);
  EXPECT_EQ(p.lastActivity().find("Dateimanager"), std::string::npos) << "a rename writes no entry";
  // "OLD" finds old.txt, so case is ignored. The empty path searches from the top of the site, and
  // hits are named relative to it.
  auto found = op(R"({"op":"search","path":"","arg":"OLD"})");
  ASSERT_EQ(found.status, 200);
  EXPECT_NE(found.body.find(R"("path":"public/old.txt")"), std::string::npos) << found.body;
  ASSERT_EQ(op(R"({"op":"delete","path":"public/old.txt"})").status, 200);
  EXPECT_EQ(p.lastActivity(), "Dateimanager files.test: public/old.txt gelöscht");
  EXPECT_FALSE(exists(site("public/old.txt")));

  // The save's own cap is 3 MiB of body, more than the editor's 2 MB.
  const std::string big(2500000, 'x');
  // 3 MiB are 3,145,728 bytes: 2,500,000 characters plus the JSON around them fit, the 3,200,000
  // of the next request do not.
  ASSERT_EQ(c->post(F + "/save", R"({"path":"public/big","content":")" + big + "\"}").status, 200);
  EXPECT_EQ(testenv::ErrorOf(c->post(F + "/save", R"({"path":"public/big","content":")" + std::string(3200000, 'x') + "\"}")),
            "ungültige Anfrage (max. 2 MB)");
  // Checked after both an accepted and a refused save, so neither may leave its content in the
  // spool.
  EXPECT_EQ(filesIn(p.dir().sub("data/uploads")), 0u);
}

TEST_F(FileRoutes, UploadCleansTargetsAndCountsFiles) {
  const std::map<std::string, std::string> form = {{"Content-Type", "multipart/form-data; boundary=XyZ"}};
  // Three parts, two files: the Windows path is cut down to b.txt, and ".." leaves no usable name
  // and is skipped without failing the rest. The target "../public" ends up in public inside the
  // site, while the activity entry keeps the path as it was asked for, with a slash in front.
  auto up = c->post(F + "/upload?path=../public", multipart({{"a.txt", "A"}, {"C:\\Users\\x\\b.txt", "B"}, {"..", "no"}}),
                    form);
  ASSERT_EQ(up.status, 200) << up.body;
  EXPECT_EQ(up.body, "{\"uploaded\":2}\n");
  EXPECT_EQ(testenv::ReadText(site("public/a.txt")), "A");
  EXPECT_EQ(testenv::ReadText(site("public/b.txt")), "B");
  EXPECT_EQ(p.lastActivity(), "Dateimanager files.test: 2 Datei(en) hochgeladen nach /../public");

  // Parts under a field name other than "file" are passed over, which gives a count of 0 and not
  // an error.
  auto other = c->post(F + "/upload?path=public", multipart({{"c.txt", "C"}}, "other"), form);
  EXPECT_EQ(other.body, "{\"uploaded\":0}\n");
  EXPECT_FALSE(exists(site("public/c.txt")));
  EXPECT_EQ(testenv::ErrorOf(c->post(F + "/upload", "plain")), "ungültiger Upload");
  // The body stops in the middle of the part, without the closing boundary, and must be refused
  // instead of being stored as a short file.
  auto broken = c->post(F + "/upload?path=public", "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"d\"\r\n\r\nD",
                        form);
  EXPECT_EQ(broken.status, 400) << broken.body;
  // This upload is well formed and fails only because the target folder is missing, so the spool
  // check below covers that way out too.
  auto refused = c->post(F + "/upload?path=nodir", multipart({{"e.txt", "E"}}), form);
  EXPECT_EQ(testenv::ErrorOf(refused), "nicht gefunden");
  EXPECT_EQ(filesIn(p.dir().sub("data/uploads")), 0u) << "no spool file stays behind";
}

TEST_F(FileRoutes, DownloadNamesTheFileAndEmptiesTheSpool) {
  testenv::WriteText(site("public/a\"b.txt"), "quoted");
  ::mkdir(site("public/css").c_str(), 0755);
  testenv::WriteText(site("public/css/s.css"), "body{}");
  // The quote is left out of the offered name because it would end the quoted filename in the
  // header. A folder is offered as its name plus .zip, and the top of the site takes the domain's
  // name; the last case shows that an empty path gives the archive even without dir=1.
  struct Case {
    std::string query;
    std::string name;
  } cases[] = {{"path=public/a%22b.txt", "ab.txt"},
               {"path=public/css&dir=1", "css.zip"},
               {"path=/&dir=1", "files.test.zip"},
               {"path=", "files.test.zip"}};
  for (const auto& k : cases) {
    auto r = c->get(F + "/download?" + k.query);
    ASSERT_EQ(r.status, 200) << k.query << ": " << r.body;
    EXPECT_EQ(r.header("content-disposition"), "attachment; filename=\"" + k.name + "\"") << k.query;
    EXPECT_EQ(r.header("content-type"), "application/octet-stream");
  }
  EXPECT_EQ(c->get(F + "/download?path=public/a%22b.txt").body, "quoted");
  // Entries are named relative to the chosen folder: s.css, not css/s.css.
  auto zip = testenv::ReadZip(c->get(F + "/download?path=public/css&dir=1").body);
  ASSERT_EQ(zip.size(), 1u);
  EXPECT_EQ(zip[0].name, "s.css");
  EXPECT_EQ(testenv::ErrorOf(c->get(F + "/download?path=public/none")), "nicht gefunden");
  // Looked at after files, archives and a failed download alike.
  EXPECT_EQ(filesIn(p.dir().sub("data/downloads")), 0u);
}

// The helper's error for an entry with a name of 60,000 characters once
// came as 8 KiB of the server's path, cut before its reason.
TEST_F(FileRoutes, AnExtractErrorKeepsItsReasonAndShowsNoServerPath) {
  // The archive holds a single entry whose name is far longer than a file system accepts, so
  // extraction has to fail on the name.
  testenv::WriteText(site("public/long.zip"), testenv::MakeArchive("zip", {{std::string(60000, 'n')}}));
  auto r = op(R"({"op":"extract","path":"public/long.zip"})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(testenv::ErrorOf(r), "Name ist zu lang");
  // Searches the whole raw reply, not just the error text, for the panel's directory.
  EXPECT_EQ(r.body.find(p.dir().path()), std::string::npos);
}

}  // namespace
