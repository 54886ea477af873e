/*
 * Takes, shrinks and stores the preview picture of a site, and answers the agent's actions for it.
 * A request passes the domain check and then goes either to a drawn placeholder, in test mode, or
 * to takeShot, which runs the first renderer found and decodes the PNG it leaves; both ways end in
 * writeShot. The renderer runs under an account of its own and owns the scratch folder, so its
 * output is opened and removed without following links. Which renderer is installed is looked up
 * anew on each call.
 */
#include "hosting/hostagent/shots/shots.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "base/nofollow.h"
#include "agent/registry.h"
#include "base/files.h"
#include "base/process.h"
#include "base/text.h"
#include "hosting/hostagent/files/spools.h"
#include "hosting/hostagent/shots/shot_setup.h"
#include "hosting/hostagent/sites/domain_spec.h"
#include "paths/paths.h"

namespace hostagent {
namespace {

namespace nf = base::nofollow;
namespace json = base::json;

// writeShot stores into the folder of this name and shotFile builds its path from it, so the two
// agree only as long as both use this constant.
constexpr const char* kSpool = "shots";
constexpr size_t kMaxPNG = 40u << 20;
constexpr int kWidth = 640;
constexpr int kQuality = 82;

bool endsWith(const std::string& s, std::string_view tail) {
  // The length is tested first because the subtraction would wrap around for a string shorter than
  // tail.
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// The run's scratch folder, removed with everything in it when the step
// ends. The browser (nobody) owns what is inside, so removal never follows
// a link it may have left.
class ShotScratch {
 public:
  // path_ is set only when mkdtemp succeeded, so after a failure the destructor has nothing to
  // remove. Callers must look at err() before they use path().
  ShotScratch() {
    std::string tmpl = paths::TempDir() + "/shot-XXXXXX";
    if (::mkdtemp(tmpl.data())) {
      path_ = tmpl;
    } else {
      err_ = base::ErrnoError("mkdtemp", tmpl, errno);
    }
  }
  ~ShotScratch() {
    if (path_.empty()) return;
    auto parent = nf::OpenTrusted(base::Dir(path_));
    if (!parent.err) nf::RemoveTreeAt(parent.value, base::Base(path_));
  }
  // A copy would remove the same folder a second time, perhaps while the other object is still in
  // use.
  ShotScratch(const ShotScratch&) = delete;
  ShotScratch& operator=(const ShotScratch&) = delete;
  const std::string& path() const { return path_; }
  const base::Error& err() const { return err_; }

 private:
  std::string path_;
  base::Error err_;
};

std::string outputTail(const std::string& output) {
  std::string_view t = base::TrimSpace(output);
  // Of 1,000 trimmed bytes, those from 700 on are kept.
  if (t.size() > 300) t = t.substr(t.size() - 300);
  return std::string(t);
}

// The browser's PNG, read without following a link and only when it is a
// regular file (a pipe or device there would block or never end).
base::Result<std::string> readOutput(const std::string& path) {
  // The file type is known only after opening, so O_NONBLOCK is needed to keep the open itself
  // from waiting on a pipe without a writer.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return base::Error("Vorschau fehlgeschlagen: kein Bild erzeugt");
  struct stat st;
  // fstat asks about the opened file, not the path, so what is checked here is what gets read,
  // even if the name is given to another file meanwhile.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return base::Error("Vorschau fehlgeschlagen: kein Bild erzeugt");
  }
  std::string data;
  char buf[65536];
  // Each read asks for no more than what is left of kMaxPNG, so data never exceeds 41,943,040
  // bytes. A longer file is cut off there and left to decodePicture to refuse.
  while (data.size() < kMaxPNG) {
    const ssize_t n = ::read(fd, buf, std::min(sizeof buf, kMaxPNG - data.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

struct TakeRequest {
  std::string Domain;
  bool SSL = false;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("domain", &TakeRequest::Domain), json::field("ssl", &TakeRequest::SSL)};
  }
};

struct ShotStatus {
  bool Available = false;
  std::string Renderer;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("available", &ShotStatus::Available), json::field("renderer", &ShotStatus::Renderer)};
  }
};

base::Result<json::Raw> shotStatus(const json::Raw&) {
  const std::string r = shotRenderer();
  // Test mode counts as available without any browser, because shotTake then stores a drawn
  // picture. A "." stands for no renderer; otherwise only the file name is told, not its folder.
  return agent::Reply(ShotStatus{!r.empty() || paths::DryRun(), r.empty() ? "." : base::Base(r)});
}

base::Result<json::Raw> shotTake(const json::Raw& params) {
  TakeRequest req;
  if (base::Error e = agent::Decode(params, req)) return e;
  // The name becomes part of a file name, an address and the browser's resolver rules, so it has
  // to be checked before any of them is built.
  if (!ValidDomain(req.Domain)) return base::Error("ungültige Domain");
  (void)openSpool(kSpool, true);
  // The result of opening the folder above can be dropped: writeShot opens it again and returns
  // the error.
  base::Error e = paths::DryRun() ? writeShot(req.Domain, testImage(req.Domain)) : takeShot(req.Domain, req.SSL);
  if (e) return e;
  return agent::Reply(json::Object().set("ok", true));
}

}  // namespace

// The list is built on first use, so it does not depend on the start-up order of other files.
const std::vector<std::string>& rendererPaths() {
  static const std::vector<std::string> paths = {
      "/usr/bin/chromium-headless-shell",
      "/usr/lib/chromium/headless_shell",
      "/usr/bin/chromium",
      std::string(kHeadlessDir) + "/chrome-headless-shell-linux64/chrome-headless-shell",
      "/usr/bin/wkhtmltoimage",
  };
  return paths;
}

std::string shotRenderer(const std::vector<std::string>& paths) {
  for (const auto& p : paths) {
    struct stat st;
    // stat follows links, so a link to a program counts as present while a dangling one does not.
    if (::stat(p.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) return p;
  }
  return "";
}

std::string shotFile(const std::string& domain) { return fmDir(kSpool) + "/" + domain + ".jpg"; }

// The picture is encoded before the folder is opened, so a failed encoding leaves the previous
// picture as it was.
base::Error writeShot(const std::string& domain, const Picture& p) {
  auto jpeg = encodeJPEG(p, kQuality);
  if (jpeg.err) return jpeg.err;
  auto dir = openSpool(kSpool, true);
  if (dir.err) return dir.err;
  const auto ids = panelUser();
  return nf::WriteFileAt(dir.value, domain + ".jpg", jpeg.value, 0640, ids ? ids->uid : nf::kKeepUID,
                         ids ? ids->gid : nf::kKeepGID);
}

std::vector<std::string> shotArgs(const std::string& renderer, const std::string& domain, const std::string& url,
                                  const std::string& tmp, const std::string& out) {
  // The file name alone decides; any other renderer is given Chromium's options. Both forms ask
  // for a page 1280 x 800.
  if (endsWith(renderer, "wkhtmltoimage")) {
    // The site's page must not reach the renderer's own files through file:// links.
    return {"--quiet", "--disable-local-file-access", "--width", "1280", "--height", "800", "--javascript-delay", "1500",
            url, out};
  }
  return {"--headless",
          "--no-sandbox",
          "--disable-gpu",
          "--hide-scrollbars",
          "--mute-audio",
          "--no-first-run",
          "--ignore-certificate-errors",
          "--window-size=1280,800",
          "--virtual-time-budget=6000",
          "--host-resolver-rules=MAP " + domain + " 127.0.0.1, MAP www." + domain + " 127.0.0.1",
          "--user-data-dir=" + tmp + "/profile",
          "--screenshot=" + out,
          url};
}

base::Error takeShot(const std::string& domain, bool ssl, const ShotRun& run) {
  const std::string renderer = shotRenderer(run.renderers);
  if (renderer.empty()) return base::Error("Vorschau-Werkzeug ist nicht installiert");
  // Lives until the function returns, so the PNG is still there when it is read and the folder
  // goes on every way out.
  ShotScratch tmp;
  if (tmp.err()) return tmp.err();
  (void)::chown(tmp.path().c_str(), run.uid, run.gid);  // root's fresh folder: no link to follow yet
  const std::string out = tmp.path() + "/shot.png";
  const std::string url = std::string(ssl ? "https://" : "http://") + domain + "/";

  base::ProcessOptions opts;
  opts.inheritEnv = false;
  // The agent's own environment is withheld from the browser. HOME points to the scratch folder,
  // which the chown above made writable for it.
  opts.extraEnv = {"HOME=" + tmp.path(), "PATH=/usr/bin:/bin", "LANG=de_DE.UTF-8"};
  opts.workDir = tmp.path();
  opts.uid = run.uid;
  opts.gid = run.gid;
  opts.timeout = run.limit;
  const base::ProcessResult res = base::RunProcess(renderer, shotArgs(renderer, domain, url, tmp.path(), out), opts);
  // A reported failure is final only when there is no output, since the picture may have been
  // written before things went wrong. lstat also counts a link as output; readOutput then refuses
  // it.
  if (!res.failure.empty()) {
    struct stat st;
    if (::lstat(out.c_str(), &st) != 0) {
      return base::Error("Vorschau fehlgeschlagen: " + res.failure + " " + outputTail(res.output));
    }
  }
  auto png = readOutput(out);
  if (png.err) return png.err;
  auto pic = decodePicture(png.value);
  if (pic.err) return base::Error("Vorschau unlesbar: " + pic.err.text());
  // A screenshot 1280 x 800 is halved to 640 x 400, as 640 * 10 / 16 is 400.
  return writeShot(domain, downscale(pic.value, kWidth));
}

void registerShotActions() {
  agent::Register("shot.status", shotStatus);
  agent::Register("shot.take", shotTake);
  registerShotSetupAction();
}

}  // namespace hostagent
