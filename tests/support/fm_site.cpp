/*
 * Builds a site folder inside a temporary directory, runs the file-manager helper on it in the
 * test's own process and looks at the result on disk. Both constructors call make(); fm() then
 * passes the operation to hostagent::FMHelperIO with in-memory files as input and output, while
 * the small methods plant or inspect entries below root(). MakeArchive and ReadZip need no site:
 * they turn entries into archive bytes and ZIP bytes back into items through libarchive.
 */
#include "support/fm_site.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <memory>

#include "hosting/hostagent/files/fm_helper.h"

namespace testenv {

FMSite::FMSite() { make(); }

FMSite::FMSite(const std::string& under) : dir_(under) { make(); }

void FMSite::make() {
  // Parents come first, since mkdir makes only the last component of a path.
  for (const char* d : {"site", "site/public", "site/logs", "site/tmp", "outside"}) ::mkdir(dir_.sub(d).c_str(), 0755);
  WriteText(outside() + "/secret", "outside\n", 0644);
}

FMRun FMSite::fm(const std::vector<std::string>& opAndOperands, const std::string& input) const {
  // The root goes in after the operation: {op, a, b} becomes {op, root(), a, b}. An empty list
  // throws at at(0).
  std::vector<std::string> args = {opAndOperands.at(0), root()};
  args.insert(args.end(), opAndOperands.begin() + 1, opAndOperands.end());
  // Memory files rather than pipes: with nobody reading while the helper runs, a pipe would block
  // once full. Each is rewound before it is read, as reads and writes share one offset.
  const int in = ::memfd_create("fm-in", MFD_CLOEXEC);
  const int out = ::memfd_create("fm-out", MFD_CLOEXEC);
  if (!input.empty()) {
    (void)!::write(in, input.data(), input.size());
    ::lseek(in, 0, SEEK_SET);
  }
  FMRun r;
  r.err = hostagent::FMHelperIO(args, in, out);
  ::lseek(out, 0, SEEK_SET);
  char buf[64 * 1024];
  for (ssize_t n; (n = ::read(out, buf, sizeof buf)) > 0;) r.out.append(buf, static_cast<size_t>(n));
  ::close(in);
  ::close(out);
  return r;
}

void FMSite::file(const std::string& rel, const std::string& content, mode_t mode) const {
  WriteText(at(rel), content, static_cast<int>(mode));
  ::chmod(at(rel).c_str(), mode);
}
// mkdir's mode is cut by the umask, so chmod sets it again: 0777 under umask 022 would otherwise
// end as 0755.
void FMSite::folder(const std::string& rel, mode_t mode) const {
  ::mkdir(at(rel).c_str(), mode);
  ::chmod(at(rel).c_str(), mode);
}
void FMSite::link(const std::string& rel, const std::string& target) const { (void)!::symlink(target.c_str(), at(rel).c_str()); }
std::string FMSite::text(const std::string& rel) const { return ReadText(at(rel)); }
bool FMSite::exists(const std::string& rel) const {
  struct stat st;
  return ::lstat(at(rel).c_str(), &st) == 0;
}
mode_t FMSite::mode(const std::string& rel) const {
  struct stat st;
  if (::lstat(at(rel).c_str(), &st) != 0) return 07777;
  return st.st_mode & 07777;
}

namespace {
struct WriteFree {
  void operator()(struct archive* a) const { archive_write_free(a); }
};
struct ReadFree {
  void operator()(struct archive* a) const { archive_read_free(a); }
};
}  // namespace

std::string MakeArchive(const std::string& format, const std::vector<ArchiveEntry>& entries) {
  std::unique_ptr<struct archive, WriteFree> a(archive_write_new());
  if (format == "zip") {
    archive_write_set_format_zip(a.get());
  } else {
    archive_write_set_format_pax_restricted(a.get());
    if (format == "tgz") archive_write_add_filter_gzip(a.get());
  }
  std::string out;
  // The whole archive has to fit in this 1 MiB. libarchive writes into it directly, so out must
  // not be resized until the archive is closed.
  out.resize(1 << 20);
  size_t used = 0;
  archive_write_open_memory(a.get(), out.data(), out.size(), &used);
  for (const auto& e : entries) {
    struct archive_entry* ae = archive_entry_new();
    archive_entry_set_pathname(ae, e.name.c_str());
    archive_entry_set_perm(ae, e.mode);
    archive_entry_set_mtime(ae, 1700000000, 0);
    if (e.kind == ArchiveEntry::Folder) {
      archive_entry_set_filetype(ae, AE_IFDIR);
    } else if (e.kind == ArchiveEntry::Symlink) {
      archive_entry_set_filetype(ae, AE_IFLNK);
      archive_entry_set_symlink(ae, e.link.c_str());
    } else {
      archive_entry_set_filetype(ae, AE_IFREG);
      archive_entry_set_size(ae, static_cast<la_int64_t>(e.content.size()));
    }
    archive_write_header(a.get(), ae);
    if (e.kind == ArchiveEntry::File) archive_write_data(a.get(), e.content.data(), e.content.size());
    archive_entry_free(ae);
  }
  // Closing writes the end of the archive and brings used up to date, so the cut to size comes
  // after it.
  archive_write_close(a.get());
  out.resize(used);
  return out;
}

std::vector<ZipItem> ReadZip(const std::string& bytes) {
  std::vector<ZipItem> items;
  std::unique_ptr<struct archive, ReadFree> a(archive_read_new());
  archive_read_support_format_zip(a.get());
  if (archive_read_open_memory(a.get(), bytes.data(), bytes.size()) != ARCHIVE_OK) return items;
  struct archive_entry* e;
  // Any status but ARCHIVE_OK ends the list, an error as well as the end of the archive, so items
  // may hold just the entries before it.
  while (archive_read_next_header(a.get(), &e) == ARCHIVE_OK) {
    ZipItem it{archive_entry_pathname(e), "", static_cast<mode_t>(archive_entry_perm(e))};
    char buf[8192];
    for (la_ssize_t n; (n = archive_read_data(a.get(), buf, sizeof buf)) > 0;) it.content.append(buf, static_cast<size_t>(n));
    items.push_back(std::move(it));
  }
  return items;
}

}  // namespace testenv
