// `kovra serve` whose listen address is taken ends at once, every time, and
// writes nothing on its way out.
#include <arpa/inet.h>
#include <ftw.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <set>

#include "base/process.h"
#include "support/testenv.h"

namespace {

// The nftw callback has no argument for caller data, so filesBelow hands its set to the callback
// through this pointer. It is null outside a walk, and two walks at once would mix their paths.
std::set<std::string>* listing = nullptr;

// Every path below root, so that a stray file anywhere shows.
std::set<std::string> filesBelow(const std::string& root) {
  std::set<std::string> found;
  listing = &found;
  ::nftw(
      root.c_str(),
      [](const char* p, const struct stat*, int, struct FTW*) {
        listing->insert(p);
        // Zero lets nftw go on; any other value would end the walk early and leave the listing
        // short.
        return 0;
      },
      16, FTW_PHYS);
  listing = nullptr;
  return found;
}

TEST(ServeStart, ATakenAddressEndsWithStatusOneAndLeavesNoFiles) {
  testenv::TempDir dir;
  for (const char* sub : {"etc", "data", "run", "log", "work"}) ASSERT_EQ(::mkdir(dir.sub(sub).c_str(), 0755), 0);
  int taken = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  // The port is still zero from the initialiser, so the kernel picks a free one. getsockname then
  // reads it back for the listen address, and the socket stays open through all starts to keep the
  // port taken.
  ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(taken, 1), 0);
  ASSERT_EQ(::getsockname(taken, reinterpret_cast<sockaddr*>(&sa), &len), 0);
  const std::string listen = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));

  base::ProcessOptions opts;
  opts.extraEnv = {"PANEL_ETC=" + dir.sub("etc"), "PANEL_DATA=" + dir.sub("data"), "PANEL_RUN=" + dir.sub("run"),
                   "PANEL_LOG=" + dir.sub("log"), "PANEL_DRYRUN=1", "PANEL_LISTEN=" + listen};
  opts.mergeStderr = false;
  opts.workDir = dir.sub("work");
  opts.timeout = std::chrono::seconds(60);
  // The first start makes the certificate and the store; later ones must
  // add nothing to them.
  std::set<std::string> before;
  std::string storeBefore;
  for (int run = 0; run < 30; ++run) {
    SCOPED_TRACE("start " + std::to_string(run + 1));
    base::ProcessResult r = base::RunProcess(testenv::KovraBinary(), {"serve"}, opts);
    // The exact text matters: it pins an exit with status 1, and a failed match stops the test
    // before a listing is taken.
    ASSERT_EQ(r.failure, "exit status 1") << r.errors;
    EXPECT_NE(r.errors.find("Fehler: HTTPS-Server startet nicht: listen tcp " + listen +
                            ": bind: address already in use"),
              std::string::npos)
        << r.errors;
    if (run == 0) {
      before = filesBelow(dir.path());
      storeBefore = testenv::ReadText(dir.sub("data/store.json"));
      continue;
    }
    EXPECT_EQ(filesBelow(dir.path()), before);
    EXPECT_EQ(testenv::ReadText(dir.sub("data/store.json")), storeBefore);
  }
  // nftw reports the root as well, so an empty folder yields a set of one path, the folder itself.
  EXPECT_EQ(filesBelow(dir.sub("work")), std::set<std::string>{dir.sub("work")}) << "nothing in the working directory";
  ::close(taken);
}

}  // namespace
