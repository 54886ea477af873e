// The file-manager helper on a site folder of its own: the lexical rules,
// each operation's results and texts, and that nothing a site's user plants
// (links out of the site, in the middle of a path, to devices, pipes)
// lets an operation read, change or create anything outside the site.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/json.h"
#include "hosting/hostagent/files/fm_helper.h"
#include "hosting/hostagent/files/fm_ops.h"
#include "hosting/hostagent/files/fm_paths.h"
#include "hosting/hostagent/files/fm_site.h"
#include "hosting/hostagent/logstats/disk_usage.h"
#include "support/deep_tree.h"
#include "support/fm_site.h"

namespace {

using testenv::ArchiveEntry;
using testenv::FMSite;

// Success becomes an empty string, so comparing with an expected text also fails when the
// operation wrongly succeeds.
std::string errText(const testenv::FMRun& r) { return r.err ? r.err.text() : ""; }

// Absolute-looking paths are taken relative to the site, so "/etc/passwd" becomes "etc/passwd"
// below it. A ".." piece is refused even where the result would stay inside, as in "a/../b".
TEST(FMRules, ResolveConfinesToTheSite) {
  struct Case {
    const char* path;
    const char* rel;  // nullptr: refused
  } cases[] = {
      {"", ""},          {"/", ""},          {".", ""},          {"/etc/passwd", "etc/passwd"}, {"a/./b", "a/b"},
      {"a//b", "a/b"},   {" /public/ ", "public"}, {"a/../b", nullptr}, {"..", nullptr},   {"../x", nullptr},
      {"x/..", nullptr}, {" ..", "..x"},
  };
  for (const auto& c : cases) {
    auto r = hostagent::fmResolve("/var/www/a.test", c.path);
    if (!c.rel) {
      EXPECT_TRUE(r.err) << c.path;
      EXPECT_EQ(r.err.text(), "ungültiger Pfad") << c.path;
      continue;
    }
    // The "..x" in the table is a marker, not an expected result: it selects the branch that
    // checks only the absolute path.
    if (std::string(c.rel) == "..x") {
      // " .." is no ".." piece before trimming; cleaned it names the root.
      ASSERT_FALSE(r.err) << c.path;
      EXPECT_EQ(r.value.abs, "/var/www/a.test");
      continue;
    }
    ASSERT_FALSE(r.err) << c.path << ": " << r.err.text();
    EXPECT_EQ(r.value.rel, c.rel) << c.path;
    // The site root is written without a trailing slash, so an empty relative path must not add
    // one.
    EXPECT_EQ(r.value.abs, std::string(c.rel).empty() ? "/var/www/a.test" : "/var/www/a.test/" + std::string(c.rel));
  }
}

TEST(FMRules, ProtectedFoldersAndModes) {
  // Only these exact names are protected: what lies below them, a longer name such as "public2"
  // and another case such as "Public" are not.
  for (const char* p : {"", "public", "logs", "tmp"}) EXPECT_TRUE(hostagent::fmIsProtected(p)) << p;
  for (const char* p : {"public/css", "public2", "tmp/x", "Public"}) EXPECT_FALSE(hostagent::fmIsProtected(p)) << p;
  // Modes are octal with surrounding spaces allowed. "1777" is refused for its bit above 0777 and
  // "999" for not being octal. Refusal is marked by -1 because 0 is a valid result, the one for
  // "000".
  struct {
    const char* text;
    int mode;  // -1: refused
  } modes[] = {{"644", 0644}, {"0755", 0755}, {" 600 ", 0600}, {"000", 0}, {"777", 0777}, {"1777", -1}, {"999", -1},
               {"", -1},      {"-644", -1},   {"0x1ff", -1},   {"6 4", -1}, {"+7", -1}};
  for (const auto& m : modes) {
    auto r = hostagent::parseMode(m.text);
    if (m.mode < 0) {
      ASSERT_TRUE(r.err) << m.text;
      EXPECT_EQ(r.err.text(), "ungültige Rechte (z. B. 644 oder 755)");
    } else {
      ASSERT_FALSE(r.err) << m.text;
      EXPECT_EQ(static_cast<int>(r.value), m.mode) << m.text;
    }
  }
}

// The first call has no path argument at all. The second has both a bad path and an unknown
// operation and must name the path; only with a good path does the operation get reported.
TEST(FMHelper, DispatchReportsArgumentsPathAndOperationInThatOrder) {
  FMSite s;
  EXPECT_EQ(hostagent::FMHelperIO({"list", s.root()}, 0, 1).text(), "fm: zu wenige Argumente");
  EXPECT_EQ(errText(s.fm({"nope", "../x"})), "ungültiger Pfad");
  EXPECT_EQ(errText(s.fm({"nope", "public"})), "fm: unbekannte Operation nope");
}

TEST(FMHelper, ListSortsFoldersFirstAndShowsLinks) {
  FMSite s;
  s.file("public/b.txt", "bb", 0600);
  s.file("public/A.txt", "a");
  s.folder("public/zdir");
  s.folder("public/Css");
  s.link("public/dangling", "nowhere");
  s.link("public/tocss", "Css");
  // Unlike "tocss", this link leads to a folder outside the site, so it must show up as a plain
  // entry without revealing what it points to.
  s.link("public/secret", s.outside());
  auto r = s.fm({"list", "/public/"});
  ASSERT_FALSE(r.err) << r.err.text();
  ASSERT_EQ(r.out.back(), '\n');
  std::vector<hostagent::FMEntry> entries;
  ASSERT_FALSE(base::json::Unmarshal(r.out, entries)) << r.out;
  std::vector<std::string> names;
  for (const auto& e : entries) names.push_back(e.Name);
  // Folders come first, and a link to a folder inside the site sorts among them. The indexes below
  // rely on this order: 1 is tocss, 4 is b.txt, 5 is dangling and 6 is secret.
  EXPECT_EQ(names, (std::vector<std::string>{"Css", "tocss", "zdir", "A.txt", "b.txt", "dangling", "secret"}));
  EXPECT_TRUE(entries[1].Link);
  EXPECT_TRUE(entries[1].Dir) << "a link to a folder counts as a folder";
  EXPECT_EQ(entries[4].Mode, "600");
  EXPECT_EQ(entries[4].Size, 2);
  EXPECT_NE(r.out.find(R"({"name":"b.txt","dir":false,"size":2,"mode":"600","mtime":")"), std::string::npos)
      << "members in order, link left out when false: " << r.out;
  EXPECT_TRUE(entries[5].Link);
  EXPECT_FALSE(entries[5].Dir) << "a dangling link is no folder";
  EXPECT_FALSE(entries[6].Dir) << "a link out of the site is not examined";

  // A new site already has its logs folder, and an empty folder gives an empty array, not null.
  EXPECT_EQ(s.fm({"list", "logs"}).out, "[]\n");
  EXPECT_EQ(errText(s.fm({"list", "missing"})), "open " + s.at("missing") + ": no such file or directory");
  // The text names the reading of the folder, not the opening: a regular file opens, and only
  // listing it fails.
  EXPECT_EQ(errText(s.fm({"list", "public/A.txt"})), "readdirent " + s.at("public/A.txt") + ": not a directory");
}

TEST(FMHelper, ReadStopsAtTheEditorLimitAndAtAnythingButRegularFiles) {
  FMSite s;
  // The limit is 2 * 1024 * 1024 = 2097152 bytes and is itself still allowed; one byte more is
  // refused.
  s.file("public/exact", std::string(2097152, 'x'));
  s.file("public/over", std::string(2097153, 'x'));
  auto exact = s.fm({"read", "public/exact"});
  ASSERT_FALSE(exact.err) << exact.err.text();
  EXPECT_EQ(exact.out.size(), 2097152u);
  EXPECT_EQ(errText(s.fm({"read", "public/over"})),
            "Datei ist zu groß für den Editor (max. 2 MB) – bitte herunterladen");
  EXPECT_EQ(errText(s.fm({"read", "public"})), "ist ein Ordner");
  // A plain open for reading blocks on a pipe until a writer appears, and none does here, so a
  // helper that waited would hang this test.
  ASSERT_EQ(::mkfifo(s.at("public/pipe").c_str(), 0644), 0);
  s.link("public/zero", "/dev/zero");
  // More ".." than the folder is likely to be deep does no harm, as ".." at the file system's root
  // stays there. So a relative link reaches the device as well as an absolute one.
  s.link("public/zero2", "../../../../../../dev/zero");
  // Neither a pipe without writer nor an endless device holds the helper
  // or fills its output.
  for (const char* p : {"public/pipe", "public/zero", "public/zero2"}) {
    auto r = s.fm({"read", p});
    EXPECT_TRUE(r.err) << p;
    EXPECT_TRUE(r.out.empty()) << p;
  }
}

TEST(FMHelper, WriteReplacesTheTargetWholeAndKeepsItsMode) {
  FMSite s;
  s.file("public/keep", "old", 0600);
  // The new content takes over the 0600 of the file it replaces, while a file that did not exist
  // gets 0640.
  ASSERT_FALSE(s.fm({"write", "public/keep"}, "new content").err);
  EXPECT_EQ(s.text("public/keep"), "new content");
  EXPECT_EQ(s.mode("public/keep"), 0600u);
  ASSERT_FALSE(s.fm({"write", "public/fresh"}, "x").err);
  EXPECT_EQ(s.mode("public/fresh"), 0640u);
  EXPECT_EQ(errText(s.fm({"write", "public"}, "x")), "ist ein Ordner");
  auto missing = s.fm({"write", "nodir/x"}, "x");
  EXPECT_NE(errText(missing).find("no such file or directory"), std::string::npos) << errText(missing);
  // A link at the target is replaced, never written through.
  s.link("public/out", s.outside() + "/secret");
  ASSERT_FALSE(s.fm({"write", "public/out"}, "mine").err);
  EXPECT_EQ(testenv::ReadText(s.outside() + "/secret"), "outside\n");
  // lstat looks at the entry itself, so a regular file here proves that the link was replaced. The
  // unchanged secret alone would not show where "mine" went.
  struct stat st;
  ASSERT_EQ(::lstat(s.at("public/out").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  // The new content passes through a temporary file named with ".upload-"; after the successful
  // and the refused writes above, none may be left in the folder.
  auto leftovers = s.fm({"search", "public", ".upload-"});
  EXPECT_NE(leftovers.out.find("\"hits\":[]"), std::string::npos) << leftovers.out;
}

TEST(FMHelper, TouchMkdirChmodDeleteRename) {
  FMSite s;
  ASSERT_FALSE(s.fm({"touch", "public/new.txt"}).err);
  EXPECT_EQ(s.mode("public/new.txt"), 0640u);
  // Touch creates and never reuses: an existing file is an error, not a new time stamp.
  EXPECT_EQ(errText(s.fm({"touch", "public/new.txt"})), "open " + s.at("public/new.txt") + ": file exists");
  ASSERT_FALSE(s.fm({"mkdir", "public/d"}).err);
  EXPECT_EQ(s.mode("public/d"), 0750u);
  EXPECT_EQ(errText(s.fm({"mkdir", "public/d"})), "mkdir " + s.at("public/d") + ": file exists");
  // Only the last folder is made; a missing parent is an error.
  EXPECT_EQ(errText(s.fm({"mkdir", "public/x/y"})), "mkdir " + s.at("public/x/y") + ": no such file or directory");

  struct {
    const char* op;
    const char* text;
  } protectedOps[] = {{"delete", "dieser Ordner kann nicht gelöscht werden"},
                      {"rename", "dieser Ordner kann nicht umbenannt werden"},
                      {"chmod", "Rechte dieses Ordners verwaltet das Panel"}};
  for (const auto& p : protectedOps) {
    for (const char* path : {"", "/public", "logs", "tmp/"}) {
      // The paths are resolved before the comparison, so "/public" and "tmp/" are caught like the
      // bare names. Protection is also checked before the last argument: "x" is no valid mode, yet
      // chmod answers with the protection text.
      EXPECT_EQ(errText(s.fm({p.op, path, "x"})), p.text) << p.op << " " << path;
    }
  }
  EXPECT_TRUE(s.exists("public"));

  ASSERT_FALSE(s.fm({"chmod", "public/new.txt", "0604"}).err);
  EXPECT_EQ(s.mode("public/new.txt"), 0604u);
  EXPECT_EQ(errText(s.fm({"chmod", "public/new.txt", "1777"})), "ungültige Rechte (z. B. 644 oder 755)");
  EXPECT_EQ(errText(s.fm({"chmod", "public/new.txt"})), "ungültige Rechte (z. B. 644 oder 755)");
  // Without its second mode the recursive form is incomplete and gets the short text; with both
  // present, each is parsed like a single mode and 999 gives the longer one.
  EXPECT_EQ(errText(s.fm({"chmod", "public/d", "R:755"})), "ungültige Rechte");
  EXPECT_EQ(errText(s.fm({"chmod", "public/d", "R:755:999"})), "ungültige Rechte (z. B. 644 oder 755)");

  // The folder and the file start with modes other than the ones requested, so the checks below
  // can only pass if the change reached the second level.
  s.folder("public/d/sub", 0700);
  s.file("public/d/sub/f", "f", 0600);
  s.link("public/d/sub/l", "f");
  s.link("public/d/out", s.outside());
  ::chmod(s.outside().c_str(), 0711);
  // The first mode is for folders and the second for files: d and d/sub become 0755, d/sub/f
  // becomes 0644.
  ASSERT_FALSE(s.fm({"chmod", "public/d", "R:755:644"}).err);
  EXPECT_EQ(s.mode("public/d"), 0755u);
  EXPECT_EQ(s.mode("public/d/sub"), 0755u);
  EXPECT_EQ(s.mode("public/d/sub/f"), 0644u);
  struct stat st;
  ASSERT_EQ(::stat(s.outside().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0711u) << "links are neither changed nor followed";
  EXPECT_FALSE(s.fm({"chmod", "missing", "R:755:644"}).err) << "the recursive form always succeeds";

  s.file("public/taken", "t");
  // The rename system call alone would replace the existing file, so the helper has to refuse a
  // taken target itself.
  EXPECT_EQ(errText(s.fm({"rename", "public/new.txt", "public/taken"})), "Ziel existiert bereits");
  ASSERT_FALSE(s.fm({"rename", "public/new.txt", "/public/d/moved.txt"}).err);
  EXPECT_TRUE(s.exists("public/d/moved.txt"));
  // The target goes through the same path rules as the source.
  EXPECT_EQ(errText(s.fm({"rename", "public/taken", "../x"})), "ungültiger Pfad");
  auto noFolder = s.fm({"rename", "public/taken", "public/none/x"});
  EXPECT_EQ(errText(noFolder), "rename " + s.at("public/taken") + " " + s.at("public/none/x") +
                                   ": no such file or directory");

  // The folder still holds a file, a subfolder and the link to the outside, so this deletes a
  // whole tree and has to remove the link without entering it.
  ASSERT_FALSE(s.fm({"delete", "public/d"}).err);
  EXPECT_FALSE(s.exists("public/d"));
  EXPECT_TRUE(testenv::ReadText(s.outside() + "/secret") == "outside\n") << "a link is removed, not its target";
  EXPECT_EQ(errText(s.fm({"delete", "public/d"})), "lstat " + s.at("public/d") + ": no such file or directory");
}

// Links a site's user may plant: each pointing out of the site, as the
// entry itself or as a folder in the middle of the path.
TEST(FMHelper, NoOperationReachesOutsideThroughALink) {
  FMSite s;
  s.link("public/abs", s.outside());
  // Seen from public, "../.." is the folder that holds the site, so this names the same outside
  // folder as the absolute link.
  s.link("public/rel", "../../outside");
  s.link("public/file", s.outside() + "/secret");
  const std::string secret = s.outside() + "/secret";
  // Kept so that the mode of the outside file can be compared after all cases, which include
  // several chmod calls.
  struct stat before;
  ASSERT_EQ(::stat(secret.c_str(), &before), 0);
  // Most operations read no input, so it defaults to empty and is given only for the two writes.
  struct Case {
    std::vector<std::string> args;
    std::string input{};
  } cases[] = {
      {{"list", "public/abs"}},
      {{"list", "public/rel"}},
      {{"read", "public/abs/secret"}},
      {{"read", "public/rel/secret"}},
      {{"read", "public/file"}},
      {{"download", "public/file"}},
      {{"download", "public/abs/secret"}},
      {{"write", "public/abs/secret"}, "taken"},
      {{"write", "public/rel/new"}, "planted"},
      {{"touch", "public/abs/new"}},
      {{"mkdir", "public/rel/newdir"}},
      {{"chmod", "public/file", "777"}},
      {{"chmod", "public/abs/secret", "777"}},
      {{"chmod", "public/abs", "R:777:777"}},
      {{"delete", "public/abs/secret"}},
      {{"rename", "public/abs/secret", "public/got"}},
      {{"rename", "public/got-not", "public/abs/x"}},
      {{"copy", "public/abs/secret", "public/got"}},
      {{"copy", "public", "public/rel/copy"}},
      {{"extract", "public/abs/a.zip"}},
      {{"search", "public/abs", "se"}},
  };
  // The source of the rename that aims outside has to exist; otherwise the case would fail for a
  // missing file and prove nothing about the link in the target.
  s.file("public/got-not", "mine");
  for (const auto& c : cases) {
    auto r = s.fm(c.args, c.input);
    // The secret's content is the word "outside", so finding it in the output would mean that an
    // operation had read the file.
    EXPECT_EQ(r.out.find("outside"), std::string::npos) << c.args[0] << " " << c.args[1];
    // Two operations report no error here: a search simply finds nothing, and the recursive chmod
    // always succeeds. The third argument is looked at only for chmod, since cases such as list
    // have just two.
    if (c.args[0] == "search") {
      EXPECT_NE(r.out.find("\"hits\":[]"), std::string::npos) << r.out;
    } else if (c.args[0] != "chmod" || c.args[2][0] != 'R') {
      EXPECT_TRUE(r.err) << c.args[0] << " " << c.args[1];
    }
  }
  struct stat after;
  ASSERT_EQ(::stat(secret.c_str(), &after), 0);
  EXPECT_EQ(testenv::ReadText(secret), "outside\n");
  EXPECT_EQ(after.st_mode, before.st_mode);
  // Both the rename and the copy of the secret had this name as their target.
  EXPECT_FALSE(s.exists("public/got"));
  // One name for each thing the cases tried to create outside: "new" by write and touch, "newdir"
  // by mkdir, "x" by rename and "copy" by copy.
  for (const char* n : {"new", "newdir", "x", "copy"}) {
    struct stat st;
    EXPECT_NE(::lstat((s.outside() + "/" + n).c_str(), &st), 0) << n << " appeared outside the site";
  }
  // Links that stay inside the site work as links do.
  s.file("public/real.txt", "inside");
  s.link("public/alias", "real.txt");
  EXPECT_EQ(s.fm({"read", "public/alias"}).out, "inside");
}

TEST(FMHelper, CopyKeepsLinksModesAndTimes) {
  FMSite s;
  // 0710 and 0604 differ from the 0750 and 0640 that new folders and files get, so finding them on
  // the copy shows that they were carried over.
  s.folder("public/a", 0710);
  s.file("public/a/f", "data", 0604);
  s.link("public/a/l", "f");
  // A fixed time in the past, which a copy that merely received the current time could not match.
  struct timespec times[2] = {{1600000000, 0}, {1600000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, s.at("public/a/f").c_str(), times, 0), 0);
  // The copy would keep meeting its own output, so a target below the source is refused before
  // anything is made.
  EXPECT_EQ(errText(s.fm({"copy", "public/a", "public/a/b"})), "ein Ordner kann nicht in sich selbst kopiert werden");
  EXPECT_EQ(errText(s.fm({"copy", "public/a", "public"})), "Ziel existiert bereits");
  ASSERT_FALSE(s.fm({"copy", "public/a", "public/a2"}).err);
  EXPECT_EQ(s.mode("public/a2"), 0710u);
  EXPECT_EQ(s.mode("public/a2/f"), 0604u);
  EXPECT_EQ(s.text("public/a2/f"), "data");
  struct stat st;
  ASSERT_EQ(::stat(s.at("public/a2/f").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1600000000);
  char text[16] = {};
  // readlink writes no terminating zero. Reading one byte less than the zeroed buffer holds keeps
  // the text terminated, and the result 1 is the length of "f".
  ASSERT_EQ(::readlink(s.at("public/a2/l").c_str(), text, sizeof text - 1), 1);
  EXPECT_STREQ(text, "f");
  ASSERT_FALSE(s.fm({"copy", "public/a", "public/ab"}).err) << "a sibling whose name starts alike is no child";
  // Pipes are not copied: reading one would hold the helper.
  ASSERT_EQ(::mkfifo(s.at("public/a/pipe").c_str(), 0644), 0);
  // The pipe is left out without failing the copy of the rest.
  ASSERT_FALSE(s.fm({"copy", "public/a", "public/a3"}).err);
  EXPECT_FALSE(s.exists("public/a3/pipe"));
}

TEST(FMHelper, ZipPacksChosenEntriesUnderTheirNames) {
  FMSite s;
  s.folder("public/css");
  s.file("public/css/site.css", "body{}", 0640);
  s.file("public/index.php", "<?php");
  s.link("public/css/out", s.outside());
  // Besides two real entries the request names the archive itself and a file that does not exist;
  // both are passed over without an error.
  const std::string req = R"({"names":["css","index.php","a.zip","missing"],"to":"a.zip"})";
  ASSERT_FALSE(s.fm({"zip", "public", req}).err);
  const auto items = testenv::ReadZip(s.text("public/a.zip"));
  std::vector<std::string> names;
  for (const auto& it : items) names.push_back(it.name);
  // Folders have an entry of their own, ending in a slash. The link css/out is missing because
  // links are not packed.
  EXPECT_EQ(names, (std::vector<std::string>{"css/", "css/site.css", "index.php"}));
  EXPECT_EQ(items[1].content, "body{}");
  EXPECT_EQ(items[1].perm & 0777, 0640u);
  EXPECT_EQ(s.mode("public/a.zip"), 0640u);
  // The same request again meets the archive just made and must not overwrite it.
  EXPECT_EQ(errText(s.fm({"zip", "public", req})), "Archiv existiert bereits");

  // Unreadable JSON is reported like an empty selection. One bad name refuses the whole request,
  // even after a good one as with "css" and "x/y", and no archive is left behind.
  struct {
    std::string arg;
    std::string text;
  } bad[] = {{"not json", "nichts ausgewählt"},
             {R"({"names":[],"to":"b.zip"})", "nichts ausgewählt"},
             {R"({"names":["css"],"to":"sub/b.zip"})", "ungültiger Archivname (muss auf .zip enden)"},
             {R"({"names":["css"],"to":"b.tar"})", "ungültiger Archivname (muss auf .zip enden)"},
             {R"({"names":["css","x/y"],"to":"b.zip"})", "ungültiger Name x/y"},
             {R"({"names":[".."],"to":"b.zip"})", "ungültiger Name .."}};
  for (const auto& b : bad) {
    EXPECT_EQ(errText(s.fm({"zip", "public", b.arg})), b.text) << b.arg;
    EXPECT_FALSE(s.exists("public/b.zip")) << b.arg;
  }
  // Member names and the .zip ending are accepted in any case.
  ASSERT_FALSE(s.fm({"zip", "public", R"({"Names":["css"],"TO":"B.ZIP"})"}).err);
}

TEST(FMHelper, DownloadGivesFileBytesOrTheFolderContentAsZip) {
  FMSite s;
  s.folder("public/css");
  s.file("public/css/site.css", "body{}");
  s.folder("public/css/img");
  auto file = s.fm({"download", "public/css/site.css"});
  ASSERT_FALSE(file.err);
  EXPECT_EQ(file.out, "body{}");
  auto folder = s.fm({"download", "public/css"});
  ASSERT_FALSE(folder.err);
  std::vector<std::string> names;
  for (const auto& it : testenv::ReadZip(folder.out)) names.push_back(it.name);
  // The names are relative to the downloaded folder, so it is "site.css" and not "css/site.css".
  // The empty img folder still gets its entry.
  EXPECT_EQ(names, (std::vector<std::string>{"img/", "site.css"}));
  EXPECT_EQ(errText(s.fm({"download", "public/none"})), "open " + s.at("public/none") + ": no such file or directory");
  s.link("public/zero", "/dev/zero");
  EXPECT_TRUE(s.fm({"download", "public/zero"}).err);
}

TEST(FMHelper, ExtractKeepsEveryEntryInsideTheArchivesFolder) {
  FMSite s;
  s.folder("public/up");
  // The names that try to climb or start at the root must land below the archive's folder:
  // "../../x.txt" as x.txt and "/etc/y" as etc/y. The folder dir/deep has no entry of its own and
  // must be made on the way.
  const std::vector<ArchiveEntry> entries = {
      {"../../x.txt", "slip"},
      {"/etc/y", "abs"},
      {"run.sh", "#!/bin/sh", 0755},
      {"dir/", "", 0755, ArchiveEntry::Folder},
      {"dir/deep/z.txt", "z"},
      {"evil", "", 0777, ArchiveEntry::Symlink, "/etc/passwd"},
  };
  for (const char* kind : {"zip", "tar", "tgz"}) {
    SCOPED_TRACE(kind);
    const std::string name = std::string("a.") + kind;
    testenv::WriteText(s.at("public/up/" + name), testenv::MakeArchive(kind, entries));
    // The second extraction belongs to the failure message and runs only when the first one
    // failed.
    ASSERT_FALSE(s.fm({"extract", "public/up/" + name}).err) << errText(s.fm({"extract", "public/up/" + name}));
    EXPECT_EQ(s.text("public/up/x.txt"), "slip");
    EXPECT_EQ(s.text("public/up/etc/y"), "abs");
    // Of the archive's modes only being executable survives: run.sh with 0755 becomes 0750, a
    // plain file 0640.
    EXPECT_EQ(s.mode("public/up/run.sh"), 0750u);
    EXPECT_EQ(s.mode("public/up/x.txt"), 0640u);
    EXPECT_EQ(s.text("public/up/dir/deep/z.txt"), "z");
    EXPECT_FALSE(s.exists("public/up/evil")) << "links in archives are not created";
    EXPECT_FALSE(s.exists("x.txt"));
    EXPECT_FALSE(s.exists("public/x.txt"));
    // The folder is emptied so that files from one format cannot satisfy the checks for the next.
    testenv::RemoveAll(s.at("public/up"));
    s.folder("public/up");
  }
  // Links already in the folder are not written through, neither as a
  // folder on the way nor as the file itself.
  s.link("public/up/dir", s.outside());
  s.link("public/up/x.txt", s.outside() + "/secret");
  // The first archive meets the planted link as a folder on the way, the second one as the file to
  // write. Both must fail, not merely skip the entry.
  testenv::WriteText(s.at("public/up/b.tar"), testenv::MakeArchive("tar", {{"dir/planted", "p"}}));
  EXPECT_TRUE(s.fm({"extract", "public/up/b.tar"}).err);
  testenv::WriteText(s.at("public/up/c.tar"), testenv::MakeArchive("tar", {{"x.txt", "p"}}));
  EXPECT_TRUE(s.fm({"extract", "public/up/c.tar"}).err);
  EXPECT_EQ(testenv::ReadText(s.outside() + "/secret"), "outside\n");
  struct stat st;
  EXPECT_NE(::lstat((s.outside() + "/planted").c_str(), &st), 0);

  s.file("public/a.rar", "x");
  s.file("public/t.zip", "just text");
  s.file("public/t.tgz", "just text");
  // The name's ending picks the format, so .rar is refused unread; the other two have a known
  // ending and fail on their content.
  EXPECT_EQ(errText(s.fm({"extract", "public/a.rar"})), "nur .zip, .tar, .tar.gz und .tgz können entpackt werden");
  EXPECT_EQ(errText(s.fm({"extract", "public/t.zip"})), "kein gültiges ZIP-Archiv");
  EXPECT_EQ(errText(s.fm({"extract", "public/t.tgz"})), "kein gültiges .tar.gz-Archiv");
}

TEST(FMHelper, SafeJoinCleansNamesAsRootedPaths) {
  // A name is cleaned as if it began at the root, where ".." leads nowhere: "a/../../b" becomes
  // "/b" and is then put below the target folder.
  for (const char* n : {"../../x", "/etc/y", "a/../../b", "./c"}) {
    auto r = hostagent::fm::safeJoin("/w/site/up", n);
    ASSERT_FALSE(r.err) << n;
    // rfind with position 0 tests only the start of the string, here for the target folder with
    // its slash.
    EXPECT_EQ(r.value.rfind("/w/site/up/", 0), 0u) << n << " -> " << r.value;
  }
}

TEST(FMHelper, SearchMatchesNamesAndStopsAt300Hits) {
  FMSite s;
  s.file("public/index.php", "");
  s.folder("public/many");
  // Spaces are cut off before the length is checked, so " a " counts as one character and not
  // three.
  EXPECT_EQ(errText(s.fm({"search", "", " a "})), "Suchbegriff zu kurz (mind. 2 Zeichen)");
  EXPECT_FALSE(s.fm({"search", "", "ä"}).err) << "two bytes are enough";
  hostagent::FMSearch php;
  // The term matches in any case, and the hit's path is given from the site root, not from the
  // start folder.
  ASSERT_FALSE(base::json::Unmarshal(s.fm({"search", "public", "PHP"}).out, php));
  ASSERT_EQ(php.Hits.size(), 1u);
  EXPECT_EQ(php.Hits[0].Path, "public/index.php");
  EXPECT_FALSE(php.Truncated);
  EXPECT_EQ(s.fm({"search", "public/many", "many"}).out, "{\"hits\":[],\"truncated\":false}\n")
      << "the start folder is never a hit";
  // A start folder that does not exist gives an empty result in place of an error.
  EXPECT_EQ(s.fm({"search", "public/none", "xx"}).out, "{\"hits\":[],\"truncated\":false}\n");

  // Exactly 300 files, hit1000 to hit1299. That many is a complete result; only the 301st, added
  // below, sets the truncated mark while the list stays at 300.
  for (int i = 0; i < 300; ++i) s.file("public/many/hit" + std::to_string(1000 + i), "");
  hostagent::FMSearch exact, over;
  ASSERT_FALSE(base::json::Unmarshal(s.fm({"search", "public/many", "hit"}).out, exact));
  EXPECT_EQ(exact.Hits.size(), 300u);
  EXPECT_FALSE(exact.Truncated);
  s.file("public/many/hit2000", "");
  ASSERT_FALSE(base::json::Unmarshal(s.fm({"search", "public/many", "hit"}).out, over));
  EXPECT_EQ(over.Hits.size(), 300u);
  EXPECT_TRUE(over.Truncated);
}

}  // namespace

namespace {

// The path below a deep tree's top folder: chain(2) is "/d/d" and chain(0) is empty, which means
// the top folder itself.
std::string chain(size_t levels) {
  std::string out;
  for (size_t i = 0; i < levels; ++i) out += "/d";
  return out;
}

// The caller closes the descriptor. O_DIRECTORY makes the call fail on anything but a folder.
int openFolder(const std::string& path) { return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }

// A site user's tree of 100,000 nested folders: what names whole paths
// stops at the depth limit with the folder named, what does not (delete,
// usage) goes to the bottom, and nothing runs out of stack or descriptors.
TEST(FMHelper, AHundredThousandLevelsAreWalkedOrRefusedNamingTheFolder) {
  FMSite s(testenv::DeepTreeParent());
  // 100,000 levels of "/d" make a path of 200,000 bytes, far more than Linux takes in one call.
  // Whatever reaches the bottom has to go there folder by folder.
  testenv::DeepTree deep(s.at("public"), "deep", {.levels = 100000, .leaf = "tief"});
  ASSERT_TRUE(deep.made());
  s.file("public/deep/d/near.txt", "x");
  // Only the start of the message is compared, as the named path continues down to the limit.
  const std::string tooDeep = "Ordner zu tief verschachtelt (mehr als 1024 Ebenen): public/deep/d/d/d";

  auto near = s.fm({"search", "public", "near"});
  ASSERT_FALSE(near.err) << errText(near);
  EXPECT_NE(near.out.find(R"("path":"public/deep/d/near.txt")"), std::string::npos) << near.out;
  // The file near the top is found, but the branch below the depth limit was not searched, so the
  // result has to be marked as incomplete.
  EXPECT_NE(near.out.find(R"("truncated":true)"), std::string::npos) << near.out;
  // The leaf lies at the very bottom, out of the search's reach. The mark is what tells this empty
  // result from a true "not found".
  auto leaf = s.fm({"search", "public", "leaf"});
  ASSERT_FALSE(leaf.err) << errText(leaf);
  EXPECT_EQ(leaf.out, "{\"hits\":[],\"truncated\":true}\n");

  auto zip = s.fm({"zip", "public", R"({"names":["deep"],"to":"deep.zip"})"});
  EXPECT_EQ(errText(zip).rfind(tooDeep, 0), 0u) << errText(zip).substr(0, 200);
  // The path at the limit alone would take about 2 KB, so the message has to shorten it.
  EXPECT_LT(errText(zip).size(), 300u);
  EXPECT_FALSE(s.exists("public/deep.zip"));
  auto download = s.fm({"download", "public/deep"});
  EXPECT_EQ(errText(download).rfind(tooDeep, 0), 0u) << errText(download).substr(0, 200);

  auto copy = s.fm({"copy", "public/deep", "public/copy"});
  EXPECT_EQ(errText(copy).rfind("Ordner zu tief verschachtelt (mehr als 1024 Ebenen): public/deep/d/d", 0), 0u)
      << errText(copy).substr(0, 200);
  EXPECT_TRUE(s.exists("public/copy" + chain(1023)));  // made before the limit, and left as copy leaves it
  // The partial copy is more than 1000 levels deep itself and has to be removed before the usage
  // is measured, or its file would be counted too.
  EXPECT_FALSE(s.fm({"delete", "public/copy"}).err);
  EXPECT_FALSE(s.exists("public/copy"));

  // The disk usage counts what lies deepest.
  const int fd = openFolder(s.at("public/deep"));
  // "tief" at the bottom has 4 bytes and near.txt has 1, so the sum of 5 needs both ends of the
  // tree.
  EXPECT_EQ(hostagent::treeBytes(fd), 5);
  ::close(fd);
  ::setenv("PANEL_WWW", base::Dir(s.root()).c_str(), 1);
  // measureUsage takes the site's folder name and looks for it below PANEL_WWW, so the root is
  // split into its parent and its last part.
  const auto usage = hostagent::measureUsage(base::Base(s.root()));
  ::unsetenv("PANEL_WWW");
  EXPECT_EQ(usage.Public, 5);
  // Only near.txt and the leaf count as files; the folders do not.
  EXPECT_EQ(usage.Files, 2);

  auto removed = s.fm({"delete", "public/deep"});
  EXPECT_FALSE(removed.err) << errText(removed);
  EXPECT_FALSE(s.exists("public/deep"));
}

// Deeper than the walk keeps folders open: the copy's target folders are
// closed and reopened along with the source's.
TEST(FMHelper, CopyGoesOnPastTheOpenFolderBudget) {
  FMSite s(testenv::DeepTreeParent());
  // With siblings each level also holds an entry "z" beside the next folder, so the copy has work
  // left at a level whose folder may have been closed in between.
  testenv::DeepTree deep(s.at("public"), "mid", {.levels = 300, .leaf = "unten", .siblings = true});
  auto copy = s.fm({"copy", "public/mid", "public/twin"});
  ASSERT_FALSE(copy.err) << errText(copy);
  EXPECT_EQ(s.text("public/twin" + chain(300) + "/leaf"), "unten");
  // Samples from the top folder, level 0, down to the last level above the leaf's folder, so that
  // levels on both sides of the budget are covered.
  for (size_t level : {0, 1, 100, 299}) EXPECT_TRUE(s.exists("public/twin" + chain(level) + "/z")) << level;
  const int a = openFolder(s.at("public/mid")), b = openFolder(s.at("public/twin"));
  // Equal sums cover the levels that were not sampled above.
  EXPECT_EQ(hostagent::treeBytes(a), hostagent::treeBytes(b));
  ::close(a);
  ::close(b);
  EXPECT_FALSE(s.fm({"delete", "public/twin"}).err);
}

TEST(FMHelper, DownloadRefusesAFileLargerThanTheSpoolTakes) {
  FMSite s;
  s.file("public/small.bin", "ok");
  // Grown below to 3 GiB, past the 2 GB limit, without storing data. The LL in the shift matters,
  // as 3 << 30 does not fit a 32-bit int.
  s.file("public/sparse.bin", "");
  // Takes no space on disk, yet would be written out whole.
  ASSERT_EQ(::truncate(s.at("public/sparse.bin").c_str(), (3LL << 30)), 0);
  EXPECT_EQ(errText(s.fm({"download", "public/sparse.bin"})), "Datei ist zu groß zum Herunterladen (max. 2 GB)");
  auto small = s.fm({"download", "public/small.bin"});
  ASSERT_FALSE(small.err) << errText(small);
  EXPECT_EQ(small.out, "ok");
  s.folder("public/dir");
  // Moved rather than copied, so the file stays sparse. Inside a folder it meets the same limit,
  // with the text meant for folders.
  ASSERT_EQ(::rename(s.at("public/sparse.bin").c_str(), s.at("public/dir/sparse.bin").c_str()), 0);
  EXPECT_EQ(errText(s.fm({"download", "public/dir"})), "Ordner ist zu groß zum Herunterladen (max. 2 GB)");
}

TEST(FMHelper, ExtractCountsEveryEntryAndEveryFolderItMakes) {
  FMSite s;
  std::vector<ArchiveEntry> entries;
  for (int i = 0; i < 50; ++i) entries.push_back({"f" + std::to_string(i) + "/", "", 0755, ArchiveEntry::Folder});
  // Together with the 50 folders above this comes to 53: the entry itself, x and x/y.
  entries.push_back({"x/y/z.txt", "z"});  // one entry, two folders made for it
  s.file("public/many.tgz", testenv::MakeArchive("tgz", entries));
  // The limit is an argument of the function and not of the helper's command, so the test opens
  // the site and resolves the path itself to pass a small one.
  auto site = hostagent::fm::Site::open(s.root());
  ASSERT_FALSE(site.err);
  auto path = hostagent::fmResolve(s.root(), "public/many.tgz");
  ASSERT_FALSE(path.err);
  auto err = hostagent::fm::extract(site.value, path.value, 52);
  EXPECT_EQ(err ? err.text() : "", "Archiv hat zu viele Einträge (max. 52)");
  // One more than the refused limit is exactly enough. This runs in the same folder, so whatever
  // the refused attempt left there must not get in the way.
  EXPECT_FALSE(hostagent::fm::extract(site.value, path.value, 53));
  EXPECT_EQ(s.text("public/x/y/z.txt"), "z");
}

}  // namespace
