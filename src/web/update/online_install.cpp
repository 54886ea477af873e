// The online update: downloads the feed's next package, checks it and hands
// it to the agent; POST /api/updates/online-install starts it.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "agent/call.h"
#include "base/files.h"
#include "base/log.h"
#include "base/sha256.h"
#include "paths/paths.h"
#include "update/package.h"
#include "web/helpers.h"
#include "web/server.h"
#include "web/update/spool.h"
#include "web/update/vendor_http.h"

namespace web {
namespace {

constexpr int64_t kDownloadLimit = 500ll << 20;

struct Downloaded {
  std::string sha256;
  base::Error err;
};

// Fetches url into a new file at path, at most kDownloadLimit bytes of it.
Downloaded download(const std::string& url, const std::string& path) {
  Downloaded out;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) {
    out.err = base::ErrnoError("open", path, errno);
    return out;
  }
  base::SHA256 hash;
  int64_t written = 0;
  base::Error writeErr;
  VendorReply reply = vendorGet(url, std::chrono::minutes(15), [&](long status, std::string_view piece) {
    if (status != 200) return true;  // an error page is read away, not kept
    piece = piece.substr(0, static_cast<size_t>(std::min<int64_t>(kDownloadLimit - written, piece.size())));
    for (size_t done = 0; done < piece.size();) {
      ssize_t n = ::write(fd, piece.data() + done, piece.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        writeErr = base::ErrnoError("write", path, errno);
        return false;
      }
      done += static_cast<size_t>(n);
    }
    hash.update(piece);
    written += static_cast<int64_t>(piece.size());
    return written < kDownloadLimit;
  });
  if (::close(fd) != 0 && !writeErr) writeErr = base::ErrnoError("close", path, errno);
  if (reply.transport) {
    out.err = base::Error("Download fehlgeschlagen: " + reply.transport.text());
  } else if (reply.status != 200) {
    out.err = base::Errorf("Download fehlgeschlagen (Status {})", reply.status);
  } else {
    out.err = writeErr;
  }
  out.sha256 = hash.hexDigest();
  return out;
}

}  // namespace

Server::OnlineStep Server::installOnline(const std::string& user) {
  OnlineStep out;
  std::unique_lock<std::mutex> busy(onlineBusy_, std::try_to_lock);
  if (!busy.owns_lock()) {
    out.err = base::Error("ein Online-Update läuft bereits");
    return out;
  }
  auto checked = CheckUpdates();
  if (checked.err) {
    out.err = checked.err;
    return out;
  }
  const UpdateInfo& info = checked.value;
  if (info.Steps.empty()) {
    out.err = base::Error("das Panel ist bereits aktuell");
    return out;
  }
  out.step = info.Steps.front();
  const UpdateStep& step = out.step;
  const std::string name = cleanDownloadName(step.File);
  // Only a name the agent takes can be handed over; anything else is
  // refused before a byte is fetched.
  if (step.URL.rfind("/download/", 0) != 0 || step.File.size() < 4 ||
      step.File.compare(step.File.size() - 4, 4, ".zip") != 0 || !update::ValidPackageName(name)) {
    out.err = base::Error("ungültige Antwort vom Update-Server");
    return out;
  }

  const std::string dir = updatesDir();
  const std::string partial = partialPath(dir);
  Downloaded got = download(vendorURL() + step.URL, partial);
  auto failed = [&](base::Error e) {
    ::unlink(partial.c_str());
    out.err = std::move(e);
    return out;
  };
  if (got.err) return failed(got.err);
  if (!step.SHA256.empty() && got.sha256 != step.SHA256) {
    return failed(base::Error("Prüfsumme des Downloads stimmt nicht"));
  }
  auto inspected = update::Inspect(partial);
  if (inspected.err) return failed(inspected.err);
  if (base::Error e = update::Check(inspected.value)) return failed(e);
  if (::rename(partial.c_str(), paths::Join(dir, name).c_str()) != 0) {
    return failed(base::ErrnoError("rename", paths::Join(dir, name), errno));
  }

  const update::Manifest& m = inspected.value;
  const bool steps = info.Steps.size() > 1;
  // Stored before the hand-over, the activity entry with it: the installer
  // may restart this process before the agent's reply is read. Unstored, it
  // would not be known then which step was tried: no hand-over.
  base::Error stored = st_.Update([&](store::Data& d) {
    std::string& more = d.Settings["update_continue"];
    if (steps) {
      more = std::string(1, '1');  // a literal here trips a false -Wrestrict of GCC 12
    } else {
      more.clear();
    }
    d.Settings["update_tried"] = std::to_string(m.Level);
    d.Log(user, fmt::format("Online-Update auf {} (Stand {}) gestartet", m.Version, m.Level));
    return base::Error();
  });
  if (stored) {
    out.err = stored;
    return out;
  }
  out.err = agent::Call("panel.update", base::json::Object().set("file", name));
  out.more = steps && !out.err;
  return out;
}

void Server::onlineInstall(Request& r, Response& w) {
  OnlineStep handed = installOnline(currentUser(r));
  if (handed.err) return fail(w, 400, handed.err.text());
  writeJSON(w, 202, base::json::Object()
                        .set("version", handed.step.Version)
                        .set("level", handed.step.Level)
                        .set("more", handed.more));
}

}  // namespace web
