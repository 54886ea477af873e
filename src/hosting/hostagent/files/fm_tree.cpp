// The helper's operations on whole trees that stay inside the site: copy
// and search.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/text.h"
#include "hosting/hostagent/files/fm_ops.h"
#include "hosting/hostagent/files/fm_walk.h"

namespace hostagent::fm {
namespace {

// Copies one regular file together with its permission bits and modification time. total is shared
// by the whole walk, so the size limit covers the sum over the tree and not the single file.
base::Error copyFile(const WalkItem& it, int targetDir, const std::string& targetName, const std::string& shown,
                     uint64_t& total) {
  // O_NONBLOCK lets the open of a pipe without a writer return at once, and O_NOFOLLOW refuses a
  // link put there since the walk looked. The type is then read from the descriptor, so it
  // describes what was really opened.
  Fd src(::openat(it.dir, it.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!src.valid()) return sysError("open", shown, errno);
  struct stat st;
  if (::fstat(src.get(), &st) != 0) return sysError("stat", shown, errno);
  // Pipes, sockets and devices are not copied: opening or reading them
  // could hold the helper or never end.
  if (!S_ISREG(st.st_mode)) return {};
  // Counted before the target is created, so the file that passes the limit leaves no empty copy
  // behind.
  total += static_cast<uint64_t>(st.st_size);
  if (total > kTreeLimit) return base::Error("zu groß zum Kopieren (max. 10 GB)");
  // O_EXCL turns an existing name into an error instead of overwriting it. The mask drops setuid,
  // setgid and sticky bits, and the umask may take away more.
  Fd dst(::openat(targetDir, targetName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                  st.st_mode & 0777));
  if (!dst.valid()) return sysError("open", targetName, errno);
  bool readErr = false;
  if (copyBytes(src.get(), dst.get(), static_cast<uint64_t>(st.st_size), &readErr) < 0) {
    return sysError(readErr ? "read" : "write", shown, errno);
  }
  // Set after the last write, which would otherwise move the time again. The access time gets the
  // same value, and a failure here does not fail the copy.
  const struct timespec times[2] = {st.st_mtim, st.st_mtim};
  (void)::futimens(dst.get(), times);
  // Closed by hand because some file systems report a failed write only at close; release() keeps
  // the destructor from closing the number a second time.
  if (::close(dst.release()) != 0) return sysError("close", targetName, errno);
  return {};
}

}  // namespace

// Resolves both ends first, then walks the source with the target's holding folder as the start's
// ctx. An error ends the copy and leaves in place what was already written.
base::Error copy(const Site& s, const FMPath& p, const std::string& to) {
  auto target = fmResolve(s.root(), to);
  if (target.err) return target.err;
  auto into = s.entry(target.value.rel, "open");
  if (into.err) return into.err;
  struct stat st;
  // A dangling link counts as existing too, since links are not followed. A name that appears
  // after this check still fails later, because mkdirat, symlinkat and O_EXCL refuse an existing
  // one.
  if (::fstatat(into.value.dir.get(), into.value.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    return base::Error("Ziel existiert bereits");
  }
  // The added slashes make the prefix match whole names: copying /a/b to /a/b/c is refused as
  // "/a/b/c/" starts with "/a/b/", while /a/bc is allowed. Otherwise the walk could run into its
  // own output.
  if ((target.value.abs + "/").rfind(p.abs + "/", 0) == 0) {
    return base::Error("ein Ordner kann nicht in sich selbst kopiert werden");
  }
  auto from = s.entry(p.rel, "lstat");
  if (from.err) return from.err;
  uint64_t total = 0;
  return walk(
      from.value, into.value.dir.get(),
      [&](const WalkItem& it, WalkStep& step) -> base::Error {
        if (it.depth > kMaxDepth) return base::Error(tooDeepText(holderOf(p.rel, it)));
        const std::string shown = it.rel.empty() ? p.abs : p.abs + "/" + it.rel;
        if (!it.st) return sysError("lstat", shown, errno);
        // The copy's own name at the top, the entry's name below it.
        const std::string name = it.rel.empty() ? into.value.name : it.name;
        if (S_ISLNK(it.st->st_mode)) {
          // readlinkat may fill st_size + 1 bytes and adds no terminator, so the text is cut at n.
          // For the link text "a/b" the buffer has 5 bytes, up to 4 are read and n is 3.
          std::vector<char> text(static_cast<size_t>(it.st->st_size) + 2);
          const ssize_t n = ::readlinkat(it.dir, it.name.c_str(), text.data(), text.size() - 1);
          if (n < 0) return sysError("readlink", shown, errno);
          if (::symlinkat(std::string(text.data(), static_cast<size_t>(n)).c_str(), it.ctx, name.c_str()) != 0) {
            return sysError("symlink", name, errno);
          }
          return {};
        }
        if (S_ISDIR(it.st->st_mode)) {
          if (::mkdirat(it.ctx, name.c_str(), it.st->st_mode & 0777) != 0) return sysError("mkdir", name, errno);
          // O_PATH is enough for the *at calls and needs no read permission on the folder. The
          // descriptor becomes it.ctx for the entries inside, and the walk closes it, so it must
          // not be closed here.
          step.childCtx = ::openat(it.ctx, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
          if (step.childCtx < 0) return sysError("open", name, errno);
          return {};
        }
        return copyFile(it, it.ctx, name, shown, total);
      },
      [&](const WalkItem& it, int err) { return sysError("open", it.rel.empty() ? p.abs : p.abs + "/" + it.rel, err); });
}

// Writes one JSON line to out. A start that cannot be opened gives an empty result, not an error,
// and folders that cannot be read are passed over.
base::Error search(const Site& s, const FMPath& p, const std::string& arg, int out) {
  const std::string term = lowerText(base::TrimSpace(arg));
  if (term.size() < 2) return base::Error("Suchbegriff zu kurz (mind. 2 Zeichen)");
  FMSearch result;
  auto from = s.entry(p.rel, "lstat");
  if (!from.err) {
    size_t visited = 0;
    (void)walk(
        from.value, -1,
        [&](const WalkItem& it, WalkStep& step) {
          if (it.depth > kMaxDepth) {
            // Deeper than any path shown could be useful: left out, and the
            // result says it is incomplete.
            result.Truncated = true;
            step.enter = false;
            return base::Error();
          }
          // Tested before the entry is matched, so Truncated means that at least one more entry
          // was reached: a tree with exactly kSearchHits matches and nothing after the last one is
          // reported as complete. checkedSearch refuses longer lists.
          if (++visited > kSearchVisits || result.Hits.size() >= kSearchHits) {
            result.Truncated = true;
            step.stop = true;
            return base::Error();
          }
          if (it.rel.empty()) {
            // The start is searched only when it is a folder.
            if (!it.st || !S_ISDIR(it.st->st_mode)) step.enter = false;
            return base::Error();
          }
          if (it.st && lowerText(it.name).find(term) != std::string::npos) {
            FMHit hit;
            // Relative to the site's root without a leading slash, as validRelPath demands:
            // "public" and "img/a.png" give "public/img/a.png".
            hit.Path = p.rel.empty() ? it.rel : p.rel + "/" + it.rel;
            hit.Dir = S_ISDIR(it.st->st_mode);
            hit.Size = static_cast<int64_t>(it.st->st_size);
            hit.MTime = fileTime(it.st->st_mtim);
            result.Hits.push_back(std::move(hit));
          }
          return base::Error();
        },
        [](const WalkItem&, int) { return base::Error(); });
  }
  const std::string text = base::json::Marshal(result) + "\n";
  if (!writeAll(out, text.data(), text.size())) return sysError("write", "stdout", errno);
  return {};
}

}  // namespace hostagent::fm
