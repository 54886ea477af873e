#include "hosting/hostagent/files/helper_run.h"

#include <unistd.h>

#include <climits>

#include "base/identity.h"
#include "base/process.h"
#include "base/text.h"
#include "base/tree_walk.h"
#include "hosting/hostagent/sites/domain_spec.h"
#include "paths/paths.h"

namespace hostagent {
namespace {

// The helper's error line is short but for the paths in it, which a long
// name in a request or an archive can make as long as it likes; its reason
// stands at its end. Of more, the start and the end are kept.
constexpr size_t kMaxErrorText = 8 * 1024;
constexpr size_t kMaxErrorTail = 4 * 1024;
// What a user is shown of a text that kept long names.
constexpr size_t kMaxShownError = 1024;

std::string ownExecutable() {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n > 0) return std::string(buf, static_cast<size_t>(n));
  return paths::Join(paths::Join(paths::Opt(), "bin"), base::ProgramName);
}

}  // namespace

std::string siteRoot(const std::string& domain) { return paths::Join(paths::WWW(), domain); }

HelperCommand helperCmd(const std::string& domain, const std::vector<std::string>& operands) {
  std::vector<std::string> args = {"fm"};
  if (!operands.empty()) args.push_back(operands[0]);
  args.push_back(siteRoot(domain));
  for (size_t i = 1; i < operands.size(); ++i) args.push_back(operands[i]);
  const std::string exe = ownExecutable();
  if (paths::DryRun()) return {exe, args};
  std::vector<std::string> full = {"-u", SysUser(domain), "--", exe};
  full.insert(full.end(), args.begin(), args.end());
  return {"runuser", full};
}

HelperResult runHelper(const HelperRun& run) {
  const HelperCommand cmd = helperCmd(run.domain, run.operands);
  base::ProcessOptions opts;
  opts.timeout = run.timeout;
  opts.stop = run.stop;
  opts.mergeStderr = false;
  opts.stdinFd = run.stdinFd;
  opts.stdoutFd = run.stdoutFd;
  opts.maxOutput = run.maxOutput;
  opts.maxErrors = kMaxErrorText;
  opts.maxErrorsTail = kMaxErrorTail;
  base::ProcessResult res = base::RunProcess(cmd.program, cmd.args, opts);
  HelperResult out;
  if (res.outputExceeded) {
    out.err = base::Error("Antwort des Dateimanagers zu groß");
    return out;
  }
  if (!res.failure.empty()) {
    out.err = helperErr(res.failure, res.errors, siteRoot(run.domain));
    return out;
  }
  out.output = std::move(res.output);
  return out;
}

namespace {

// Paths inside the site as the browser names them ("/public/a.txt"): the
// server's own folders are none of the user's business.
std::string withoutSiteRoot(std::string text, const std::string& root) {
  const std::string clean = base::CleanPath(root);
  if (clean.size() <= 1) return text;
  for (size_t at = text.find(clean); at != std::string::npos; at = text.find(clean, at)) {
    const size_t end = at + clean.size();
    if (end < text.size() && text[end] == '/') {
      text.erase(at, clean.size());
    } else if (end == text.size() || text[end] == ':' || text[end] == ' ') {
      text.replace(at, clean.size(), "/");
      ++at;
    } else {
      at = end;
    }
  }
  return text;
}

}  // namespace

base::Error helperErr(const std::string& failure, const std::string& errors, const std::string& siteRoot) {
  std::string text(base::TrimSpace(base::ToValidUTF8(errors)));
  if (text.rfind("Fehler: ", 0) == 0) text = std::string(base::TrimSpace(text.substr(8)));
  // The helper's errors are one line; anything after it is not its own.
  if (const size_t nl = text.find('\n'); nl != std::string::npos) text = std::string(base::TrimSpace(text.substr(0, nl)));
  if (text.empty()) return base::Error(failure);
  for (const char* op : {"open ", "mkdir ", "rename ", "lstat ", "chmod ", "stat ", "remove ", "unlinkat ",
                         "readdirent "}) {
    if (text.rfind(op, 0) != 0) continue;
    const size_t cut = text.rfind(": ");
    if (cut != std::string::npos && cut > 0) text = text.substr(cut + 2);
    break;
  }
  static const char* const kTexts[][2] = {{"permission denied", "keine Berechtigung"},
                                          {"no such file or directory", "nicht gefunden"},
                                          {"file exists", "existiert bereits"},
                                          {"directory not empty", "Ordner ist nicht leer"},
                                          {"not a directory", "kein Ordner"},
                                          {"file name too long", "Name ist zu lang"},
                                          {"no space left on device", "kein Platz mehr auf dem Datenträger"},
                                          {"disk quota exceeded", "kein Platz mehr: Speicherkontingent erschöpft"}};
  for (const auto& t : kTexts) text = base::ReplaceAll(text, t[0], t[1]);
  if (!siteRoot.empty()) text = withoutSiteRoot(std::move(text), siteRoot);
  return base::Error(base::tree::Shorten(text, kMaxShownError));
}

}  // namespace hostagent
