/*
 * Two threads meet here: the writer announces members with expect and passes the tar bytes to
 * feed, while the thread started by the constructor reads them back through stream_ and takes one
 * expected member off the queue for each header. The outcome lies in failure_ and read_ under mu_.
 * The writer must announce a member before its bytes arrive, and call finish after the last byte
 * to learn the outcome.
 */
#include "hosting/hostagent/backup/archive_check.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include "hosting/hostagent/backup/archive_members.h"
#include "hosting/hostagent/backup/restore_errors.h"

namespace hostagent {
namespace {

const std::string kUnrestorable = "die Sicherung ließe sich nicht wiederherstellen: ";

MemberKind kindOf(mode_t type) {
  switch (type & S_IFMT) {
    case S_IFREG:
      return MemberKind::File;
    case S_IFDIR:
      return MemberKind::Folder;
    case S_IFLNK:
      return MemberKind::Link;
    default:
      return MemberKind::Other;
  }
}

// "db/.sql" is exactly 7 characters long, so a dump needs at least one character between prefix
// and suffix.
bool isDump(const std::string& name) {
  return name.size() > 7 && name.starts_with("db/") && name.ends_with(".sql");
}

}  // namespace

ArchiveCheck::ArchiveCheck() : reader_([this] { read(); }) {}

ArchiveCheck::~ArchiveCheck() {
  // Ending the stream with an error lets the reading thread leave, which the join below waits for.
  if (!finished_) stream_.end(base::Error("die Sicherung wurde abgebrochen"));
  if (reader_.joinable()) reader_.join();
}

void ArchiveCheck::expect(const std::string& name, mode_t type, int64_t size) {
  std::lock_guard<std::mutex> lock(mu_);
  expected_.push_back({name, type & S_IFMT, S_ISREG(type) ? size : 0});
}

base::Error ArchiveCheck::failure() {
  std::lock_guard<std::mutex> lock(mu_);
  return failure_.empty() ? base::Error() : base::Error(failure_);
}

base::Error ArchiveCheck::feed(const char* data, size_t size) {
  base::Error err = stream_.put(data, size);
  if (!err) return {};
  std::lock_guard<std::mutex> lock(mu_);
  // The reading thread's reason, once it has one, else the guard's; none
  // for the padding after the end, which the reader no longer takes.
  if (!failure_.empty()) return base::Error(failure_);
  if (read_) return {};
  return base::Error(kUnrestorable + "Archiv ist beschädigt: " + err.text());
}

base::Error ArchiveCheck::finish() {
  // The thread is joined once; a second call just returns the outcome again.
  if (!finished_) {
    finished_ = true;
    stream_.end();
    reader_.join();
  }
  return failure();
}

void ArchiveCheck::read() {
  base::Error err = readAll();
  {
    // The outcome is stored before stream_.stop(), so a feed that is refused afterwards finds the
    // reason.
    std::lock_guard<std::mutex> lock(mu_);
    if (err) failure_ = kUnrestorable + err.text();
    read_ = !err;
  }
  // Nothing more is read: the writer's bytes are dropped from now on.
  stream_.stop();
}

base::Error ArchiveCheck::readAll() {
  auto opened = stream_.open();
  if (opened.err) return opened.err;
  struct archive* a = opened.value;
  for (;;) {
    struct archive_entry* e = nullptr;
    const int rc = archive_read_next_header(a, &e);
    if (rc == ARCHIVE_EOF) break;
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return archiveFault(a);
    const MemberShape shape = memberShape(e);
    Expected want;
    {
      // Held for the queue only: the writer needs mu_ in expect to get on, and the blocks read
      // further down come from its bytes.
      std::lock_guard<std::mutex> lock(mu_);
      if (expected_.empty()) return base::Error("Eintrag " + shownMember(shape.name) + " wurde nie geschrieben");
      want = std::move(expected_.front());
      expected_.pop_front();
    }
    // Only files have their length compared: one announced with 10 bytes and read back with 12
    // ends the check.
    if (shape.name != want.name || shape.kind != kindOf(want.type) ||
        (shape.kind == MemberKind::File && shape.size != want.size)) {
      return base::Error(fmt::format("Eintrag {} ({} Bytes) liest sich als {} ({} Bytes)", shownMember(want.name),
                                     want.size, shownMember(shape.name), shape.size));
    }
    if (base::Error refused = isDump(shape.name) ? dumpRefusal(shape) : memberRefusal(shape)) return refused;
    if (shape.kind != MemberKind::File) continue;
    // The data is thrown away; what counts is the check of each block's place and of their sum.
    if (base::Error err = readBlocks(a, shape, [](const void*, size_t, int64_t) { return base::Error(); })) return err;
  }
  if (!stream_.ended()) return base::Error("Archiv ist unvollständig: seine Endmarke fehlt");
  std::lock_guard<std::mutex> lock(mu_);
  if (!expected_.empty()) return base::Error("Eintrag " + shownMember(expected_.front().name) + " fehlt im Archiv");
  return {};
}

}  // namespace hostagent
