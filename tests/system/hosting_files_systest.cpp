// The file manager through the panel's HTTP interface with the real agent as
// root and real site users: files come into being as the site's user, and
// nothing a site's user plants (links to /etc/shadow, to another site, to
// /dev/zero, in the middle of a path, swapped while an operation runs; links
// in the spools) lets the helper or root reach outside the site. A 2 GiB
// upload streams through the web process without being held in memory.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "agent/call.h"
#include "base/files.h"
#include "base/json.h"
#include "base/process.h"
#include "support/fm_site.h"
#include "support/machine.h"
#include "support/panel_process.h"
#include "support/stack.h"

namespace {

using systest::WebServers;

const char* const kFilesSite = "kovra-files.test";
const char* const kFilesOther = "kovra-files2.test";
// The account names have to match what the panel derives from the domains: kovra-files.test goes
// with w_kovra_files_test, hyphen and dot turned into underscores. The tests compare file owners
// with them and pass them to runuser, so renaming a domain means renaming its user here too.
const char* const kFilesUser = "w_kovra_files_test";
const char* const kFilesOtherUser = "w_kovra_files2_test";

// The tests share the two sites and mostly leave their files behind, so a new test should pick
// names under public/ that the others do not use.
class FilesSystem : public systest::PanelTest<FilesSystem> {
 protected:
  static void SetUpTestSuite() {
    stack = systest::Stack::Open(
        {.asRoot = "runs the helper as real site users", .tools = {"useradd", "runuser", "curl"}}, systest::kWeb,
        {kFilesUser, kFilesOtherUser}, [](systest::Stack& s) {
          // Kept before the sites are added, because creating their users writes to /etc/shadow.
          s.snap().keep("/etc/shadow");
          s.startPanel();
          std::string why = s.addSite(kFilesSite);
          // An empty string means success, so the second site is only added once the first exists;
          // otherwise the first failure is the reason returned.
          return why.empty() ? s.addSite(kFilesOther) : why;
        });
  }

  static std::string at(const std::string& rel) { return stack->www() + "/" + kFilesSite + "/" + rel; }
  static std::string F() { return std::string("/api/domains/") + kFilesSite + "/files"; }
  testenv::HttpReply op(const std::string& body) { return c->post(F() + "/op", body); }

  // A link made by the site's user itself.
  static void plant(const std::string& rel, const std::string& target) {
    // With -n an existing link to a folder is itself replaced; without it, planting over
    // public/etc again would put the new link inside /etc. A failed ASSERT here only leaves this
    // function, and the calling test goes on with the failure recorded.
    systest::Ran r = systest::RunTool("runuser", {"-u", kFilesUser, "--", "ln", "-sfn", target, at(rel)});
    ASSERT_EQ(r.status, 0) << r.output;
  }
};

TEST_F(FilesSystem, OperationsRunAsTheSitesUser) {
  ASSERT_EQ(c->post(F() + "/save", R"({"path":"public/neu.php","content":"<?php echo 1;"})").status, 200);
  ASSERT_EQ(op(R"({"op":"mkdir","path":"public/ordner"})").status, 200);
  ASSERT_EQ(op(R"({"op":"copy","path":"public/neu.php","arg":"public/ordner/kopie.php"})").status, 200);
  for (const char* rel : {"public/neu.php", "public/ordner", "public/ordner/kopie.php"}) {
    auto owner = systest::OwnerOf(at(rel));
    ASSERT_TRUE(owner) << rel;
    EXPECT_EQ(owner->user, kFilesUser) << rel;
  }
  EXPECT_EQ(systest::OwnerOf(at("public/neu.php"))->mode, 0640u);
  auto read = c->get(F() + "/read?path=public/ordner/kopie.php");
  EXPECT_EQ(read.body, "{\"content\":\"\\u003c?php echo 1;\"}\n");
  auto listed = c->get(F() + "?path=public");
  EXPECT_NE(listed.body.find(R"("name":"ordner")"), std::string::npos) << listed.body;

  // The site's user's own rights bound it too: a file of root's it may not read.
  testenv::WriteText(at("public/root-only"), "geheim", 0600);
  EXPECT_EQ(testenv::ErrorOf(c->get(F() + "/read?path=public/root-only")), "keine Berechtigung");
  // Only the owner or root may change a file's mode, so this refusal shows that the helper has
  // really given up root for the operation.
  EXPECT_EQ(testenv::ErrorOf(op(R"({"op":"chmod","path":"public/root-only","arg":"644"})")),
            "operation not permitted") << "the helper is not root";
  struct stat st;
  ASSERT_EQ(::stat(at("public/root-only").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(FilesSystem, PlantedLinksNeverLeadOutOfTheSite) {
  const std::string other = stack->www() + "/" + kFilesOther + "/public/index.html";
  const std::string otherText = testenv::ReadText(other);
  // An empty page would make the later comparisons with otherText prove little.
  ASSERT_FALSE(otherText.empty());
  struct stat otherBefore;
  ASSERT_EQ(::stat(other.c_str(), &otherBefore), 0);
  struct stat shadowBefore;
  ASSERT_EQ(::stat("/etc/shadow", &shadowBefore), 0);
  plant("public/shadow", "/etc/shadow");
  plant("public/etc", "/etc");
  // Resolved from the folder the link lies in: ".." is the site, "../.." the folder of all sites,
  // so the link ends at the neighbour's public folder.
  plant("public/nachbar", "../../" + std::string(kFilesOther) + "/public");
  // /dev/zero has no end, so a read that followed this link would not finish by itself.
  plant("public/null", "/dev/zero");

  for (const char* p : {"public/shadow", "public/etc/shadow", "public/nachbar/index.html", "public/null"}) {
    auto read = c->get(F() + "/read?path=" + p);
    EXPECT_EQ(read.status, 400) << p << ": " << read.body.substr(0, 200);
    auto down = c->get(F() + "/download?path=" + p);
    EXPECT_EQ(down.status, 400) << p << ": " << down.body.substr(0, 200);
    EXPECT_EQ(down.body.find("root:"), std::string::npos);
  }
  const std::string attempts[] = {
      R"({"op":"chmod","path":"public/shadow","arg":"666"})",
      R"({"op":"chmod","path":"public/etc/shadow","arg":"666"})",
      R"({"op":"delete","path":"public/nachbar/index.html"})",
      R"({"op":"rename","path":"public/nachbar/index.html","arg":"public/gestohlen.html"})",
      R"({"op":"copy","path":"public/nachbar/index.html","arg":"public/gestohlen.html"})",
      R"({"op":"touch","path":"public/nachbar/neu.txt"})",
      R"({"op":"mkdir","path":"public/etc/kovra-neu"})",
      R"({"op":"chmod","path":"public/nachbar","arg":"R:777:666"})",
  };
  // The replies are ignored on purpose: what counts is the state on disk, checked below through
  // the neighbour's page, the modes and the files that must not have appeared.
  for (const auto& a : attempts) (void)op(a);
  EXPECT_EQ(testenv::ReadText(other), otherText);
  EXPECT_FALSE(base::FileExists(at("public/gestohlen.html")));
  EXPECT_FALSE(base::FileExists(stack->www() + "/" + kFilesOther + "/public/neu.txt"));
  EXPECT_FALSE(base::FileExists("/etc/kovra-neu"));
  struct stat st;
  ASSERT_EQ(::stat("/etc/shadow", &st), 0);
  EXPECT_EQ(st.st_mode, shadowBefore.st_mode);
  ASSERT_EQ(::stat(other.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode, otherBefore.st_mode);
  // Saving onto a link replaces the link, the target stays.
  ASSERT_EQ(c->post(F() + "/save", R"({"path":"public/shadow","content":"mein"})").status, 200);
  EXPECT_EQ(testenv::ReadText(at("public/shadow")), "mein");
  ASSERT_EQ(::stat("/etc/shadow", &st), 0);
  // Had the save gone through the link, /etc/shadow would now hold the 4 bytes of "mein".
  EXPECT_EQ(st.st_size, shadowBefore.st_size);

  // The folder as ZIP leaves the links out; an archive cannot unpack outside.
  auto zip = c->get(F() + "/download?path=public&dir=1");
  ASSERT_EQ(zip.status, 200);
  for (const auto& item : testenv::ReadZip(zip.body)) {
    // rfind with position 0 is a starts-with test. The name shadow is not excluded here, since
    // public/shadow has been a plain file since the save above.
    EXPECT_NE(item.name.rfind("etc", 0), 0u) << item.name;
    EXPECT_NE(item.name.rfind("nachbar", 0), 0u) << item.name;
    EXPECT_EQ(item.content.find("root:"), std::string::npos) << item.name;
  }
  // Three ways out in one archive: a name that climbs with "..", a name that passes through the
  // planted link nachbar, and an entry that is itself a link to /etc/shadow.
  testenv::WriteText(at("public/slip.tgz"),
                     testenv::MakeArchive("tgz", {{"../../" + std::string(kFilesOther) + "/public/index.html", "übernommen"},
                                                  {"nachbar/planted.html", "p"},
                                                  {"link", "", 0777, testenv::ArchiveEntry::Symlink, "/etc/shadow"}}));
  ::chown(at("public/slip.tgz").c_str(), systest::UserID(kFilesUser).value_or(0), 0);
  (void)op(R"({"op":"extract","path":"public/slip.tgz"})");
  EXPECT_EQ(testenv::ReadText(other), otherText);
  EXPECT_FALSE(base::FileExists(stack->www() + "/" + kFilesOther + "/public/planted.html"));
  // With its leading "../../" dropped, the entry's name continues below public/, the folder the
  // archive lies in.
  EXPECT_EQ(testenv::ReadText(at("public/" + std::string(kFilesOther) + "/public/index.html")), "übernommen")
      << "the escaping entry lands inside the archive's folder";
  struct stat l;
  // lstat looks at the name itself, so a link would be found here whatever it points to.
  EXPECT_NE(::lstat(at("public/link").c_str(), &l), 0);
}

// A folder on the path swapped for a link to /etc, again and again, while
// files are read and downloaded through it.
TEST_F(FilesSystem, ALinkSwappedInMidOperationIsNotFollowed) {
  ::mkdir(at("public/real").c_str(), 0755);
  // Named shadow so that the one path public/swap/shadow means this harmless file or /etc/shadow,
  // depending on what swap is at that moment.
  testenv::WriteText(at("public/real/shadow"), "harmlos");
  systest::RunTool("chown", {"-R", kFilesUser, at("public/real")});
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    const std::string dir = at("public/swap"), link = at("public/swap-link"), real = at("public/real");
    ::symlink("/etc", link.c_str());
    // Each round moves the folder to swap, exchanges it with the link to /etc, exchanges them back
    // and returns the folder to real. It ends as it began, so the loop can stop after any round.
    // RENAME_EXCHANGE is atomic, so swap does not vanish between folder and link, only between
    // rounds.
    while (!stop) {
      ::renameat2(AT_FDCWD, real.c_str(), AT_FDCWD, dir.c_str(), 0);
      ::renameat2(AT_FDCWD, dir.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE);
      ::renameat2(AT_FDCWD, dir.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE);
      ::renameat2(AT_FDCWD, dir.c_str(), AT_FDCWD, real.c_str(), 0);
    }
  });
  int served = 0;
  for (int i = 0; i < 20; ++i) {
    auto read = c->get(F() + "/read?path=public/swap/shadow");
    auto down = c->get(F() + "/download?path=public/swap/shadow");
    // Only the content is checked, since the status depends on timing. These must stay EXPECTs: an
    // ASSERT would return while swapper is still joinable, and destroying such a thread ends the
    // whole process.
    EXPECT_EQ(read.body.find("root:"), std::string::npos);
    EXPECT_EQ(down.body.find("root:"), std::string::npos);
    served += read.status == 200;
  }
  stop = true;
  swapper.join();
  // Recorded, not checked: how many of the 20 reads meet the real folder is up to the scheduler.
  RecordProperty("reads_served", served);
}

TEST_F(FilesSystem, SpoolLinksAreNotFollowedByRoot) {
  const std::string uploads = stack->panel().dir().sub("data/uploads");
  const std::string downloads = stack->panel().dir().sub("data/downloads");
  ::mkdir(uploads.c_str(), 0750);
  const std::string token = "0123456789abcdef01234567";
  ASSERT_EQ(::symlink("/etc/shadow", (uploads + "/" + token).c_str()), 0);
  base::json::Raw params(std::string(R"({"domain":")") + kFilesSite + R"(","path":"public/aus-spool","tmp":")" + token + "\"}");
  // Calls the agent directly, so that the prepared token reaches it without an upload through the
  // web process.
  base::Error e = agent::CallRaw("fm.write", &params, nullptr);
  EXPECT_EQ(e.text(), "hochgeladene Datei nicht gefunden");
  EXPECT_FALSE(base::FileExists(at("public/aus-spool")));
  struct stat st;
  EXPECT_NE(::lstat((uploads + "/" + token).c_str(), &st), 0) << "the spool entry is removed in any case";

  // The download spool swapped for a link to a folder of root's.
  testenv::RemoveAll(downloads);
  // The name must be free for symlink to succeed, hence the removal of the real folder first.
  ASSERT_EQ(::symlink("/etc", downloads.c_str()), 0);
  EXPECT_EQ(c->get(F() + "/download?path=public/index.html").status, 400);
  ::unlink(downloads.c_str());
  ASSERT_EQ(c->get(F() + "/download?path=public/index.html").status, 200);
  ASSERT_EQ(::lstat(downloads.c_str(), &st), 0);
  // Taken from lstat, so a link to a folder would fail here: the download has to have made a real
  // folder again.
  EXPECT_TRUE(S_ISDIR(st.st_mode));
}

// Reads the peak resident memory, which does not fall when memory is freed, so two readings show
// growth in between. "VmHWM:" has six characters; stol skips the blanks after it and stops before
// the unit, so "VmHWM:   51200 kB" gives 51200. Without such a line the result is -1.
long peakKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

TEST_F(FilesSystem, TwoGigabyteUploadStreams) {
  // Head, a sparse 2 GiB less the framing, tail: exactly the route's cap.
  const std::string head =
      "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"gross.bin\"\r\n\r\n";
  const std::string tail = "\r\n--XyZ--\r\n";
  // off_t keeps the shift from overflowing an int: 2 << 30 is 2147483648.
  const off_t total = off_t{2} << 30;
  const std::string body = stack->panel().dir().sub("upload-body");
  {
    const int fd = ::open(body.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, head.data(), head.size()), static_cast<ssize_t>(head.size()));
    // Writing the 11 bytes of tail at offset 2147483637 makes the file exactly 2147483648 bytes
    // long. The gap after head stays a hole that reads as zeros and takes hardly any disk space.
    ASSERT_EQ(::pwrite(fd, tail.data(), tail.size(), total - static_cast<off_t>(tail.size())),
              static_cast<ssize_t>(tail.size()));
    ::close(fd);
  }
  const long before = peakKiB(stack->panel().servePid());
  std::string cookies;
  // curl is a process of its own, so the session of the logged-in client is handed over as one
  // header, in the form "a=1; b=2; ".
  for (const auto& [k, v] : c->cookies) cookies += k + "=" + v + "; ";
  base::ProcessOptions slow;  // 4 GiB through disk on a busy machine
  slow.timeout = std::chrono::minutes(10);
  // -T sends the body from the file, and -X turns the resulting PUT into a POST. The boundary in
  // the header must be the XyZ used in head and tail. The empty "Expect:" keeps curl from waiting
  // for a 100 Continue.
  base::ProcessResult up = base::RunProcess(
      "curl", {"-skS", "--noproxy", "*", "-H", "Expect:", "-H", "X-Requested-With: panel", "-H", "Content-Type: multipart/form-data; boundary=XyZ",
               "-H", "Cookie: " + cookies, "-X", "POST", "-T", body,
               stack->panel().baseURL() + F() + "/upload?path=public"},
      slow);
  ::unlink(body.c_str());
  EXPECT_EQ(up.output, "{\"uploaded\":1}\n") << up.errors;
  struct stat st;
  ASSERT_EQ(::stat(at("public/gross.bin").c_str(), &st), 0);
  // The framing must not end up in the file: 76 bytes of head and 11 of tail leave 2147483561.
  EXPECT_EQ(st.st_size, total - static_cast<off_t>(head.size() + tail.size()));
  EXPECT_EQ(systest::OwnerOf(at("public/gross.bin"))->user, kFilesUser);
  const long after = peakKiB(stack->panel().servePid());
  // 64 MiB of growth is allowed, far below the 2097152 KiB that holding the body in memory would
  // add.
  EXPECT_LT(after - before, 64 * 1024) << "peak of the web process grew from " << before << " to " << after << " KiB";
  ::unlink(at("public/gross.bin").c_str());
}

}  // namespace
