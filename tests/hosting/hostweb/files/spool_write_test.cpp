// Content copied into a spool file: content that breaks off is told apart
// from a write that fails, and a full disk or quota says so.
#include "hosting/hostweb/files/spool_write.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>

#include "support/testenv.h"

namespace {

hostweb::SpoolSource text(const std::string& content, bool breaksOff = false) {
  auto at = std::make_shared<size_t>(0);
  return [content, breaksOff, at](char* buf, size_t n) -> base::Result<size_t> {
    if (*at == content.size() && breaksOff) return base::Error("connection reset");
    const size_t k = std::min(n, content.size() - *at);
    std::memcpy(buf, content.data() + *at, k);
    *at += k;
    return k;
  };
}

TEST(SpoolWrite, FailuresSayWhatHappened) {
  testenv::TempDir dir;
  testenv::WriteText(dir.sub("ro"), "", 0600);
  struct Case {
    std::string name;
    int fd;
    bool breaksOff;
    int status;
    std::string error;
  } cases[] = {
      {"written", ::open(dir.sub("ok").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600), false, 0, ""},
      {"content broke off", ::open(dir.sub("broken").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600), true, 400,
       "Übertragung abgebrochen"},
      // A device that is always full, as the data folder's disk can be.
      {"full disk", ::open("/dev/full", O_WRONLY), false, 507, "kein Platz mehr auf dem Datenträger des Panels"},
      {"other write error", ::open(dir.sub("ro").c_str(), O_RDONLY), false, 500,
       "Datei konnte nicht zwischengespeichert werden: write spool: bad file descriptor"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_GE(c.fd, 0);
    const hostweb::SpoolCopy r = hostweb::copyToSpool(c.fd, text("<?php echo 1;\n", c.breaksOff));
    ::close(c.fd);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.error, c.error);
  }
  EXPECT_EQ(testenv::ReadText(dir.sub("ok")), "<?php echo 1;\n");
  EXPECT_EQ(hostweb::spoolWriteError(EDQUOT), "kein Platz mehr auf dem Datenträger des Panels");
  EXPECT_EQ(hostweb::spoolWriteStatus(EDQUOT), 507);
}

}  // namespace
