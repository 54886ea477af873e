// Appending one chunk of an SQL upload: the body reaches the file's end,
// a broken body is cut back and answered for a resend, and a spool that
// cannot be written (full disk or quota, any other write error) answers
// with what happened instead of a dropped connection.
#include "hosting/hostweb/db/import_chunk.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/testenv.h"

namespace {

std::string member(const base::json::Object& o, const std::string& key) {
  if (!o.has(key)) return "<absent>";
  std::string s;
  return base::json::Unmarshal(o.members().at(key).text, s) ? o.members().at(key).text : s;
}

// A body handed out in the given pieces; an empty optional stands for a
// read that breaks off.
hostweb::ChunkBody body(std::vector<std::optional<std::string>> pieces) {
  auto left = std::make_shared<std::vector<std::optional<std::string>>>(std::move(pieces));
  return [left](char* buf, size_t n) -> base::Result<size_t> {
    if (left->empty()) return size_t{0};
    auto piece = left->front();
    left->erase(left->begin());
    if (!piece) return base::Error("connection reset");
    EXPECT_LE(piece->size(), n);
    std::copy(piece->begin(), piece->end(), buf);
    return piece->size();
  };
}

struct Fd {
  int fd;
  ~Fd() { ::close(fd); }
};

TEST(ImportChunk, AppendsTheBodyAndCutsBackABrokenOne) {
  testenv::TempDir dir;
  const std::string file = dir.sub("data");
  testenv::WriteText(file, "hello", 0600);
  Fd f{::open(file.c_str(), O_WRONLY | O_APPEND)};
  ASSERT_GE(f.fd, 0);

  auto broken = hostweb::appendChunk(f.fd, 5, 20, body({"wor", std::nullopt}));
  EXPECT_EQ(broken.status, 409);
  EXPECT_EQ(member(broken.body, "error"), "Übertragung unterbrochen");
  EXPECT_EQ(member(broken.body, "received"), "5");
  EXPECT_EQ(testenv::ReadText(file), "hello");

  auto over = hostweb::appendChunk(f.fd, 5, 8, body({"wo", "rld"}));
  EXPECT_EQ(over.status, 400);
  EXPECT_EQ(member(over.body, "error"), "mehr Daten als angekündigt");
  EXPECT_EQ(testenv::ReadText(file), "hello");

  auto ok = hostweb::appendChunk(f.fd, 5, 20, body({"wor", "ld"}));
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(member(ok.body, "received"), "10");
  EXPECT_EQ(testenv::ReadText(file), "helloworld");
}

TEST(ImportChunk, AFailedSpoolWriteIsItsOwnAnswer) {
  testenv::TempDir dir;
  testenv::WriteText(dir.sub("data"), "hello", 0600);
  struct Case {
    std::string name;
    int fd;
    int status;
    std::string errorStart;
  } cases[] = {
      // A device that is always full, as the disk of the data folder can be.
      {"full disk", ::open("/dev/full", O_WRONLY), 507, "kein Platz mehr auf dem Datenträger des Panels"},
      {"other write error", ::open(dir.sub("data").c_str(), O_RDONLY), 500,
       "Datei konnte nicht zwischengespeichert werden: write spool: bad file descriptor"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fd f{c.fd};
    ASSERT_GE(f.fd, 0);
    auto r = hostweb::appendChunk(f.fd, 5, 20, body({"world"}));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(member(r.body, "error").rfind(c.errorStart, 0), 0u) << member(r.body, "error");
    EXPECT_EQ(member(r.body, "received"), "5") << "the client learns where the upload stands";
  }
  EXPECT_EQ(testenv::ReadText(dir.sub("data")), "hello");
}

}  // namespace
