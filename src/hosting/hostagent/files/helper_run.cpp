#include "hosting/hostagent/files/helper_run.h"

#include <unistd.h>

#include <climits>

#include "base/identity.h"
#include "base/process.h"
#include "base/text.h"
#include "hosting/hostagent/sites/domain_spec.h"
#include "paths/paths.h"

namespace hostagent {
namespace {

// The helper's error line, a path in it included, is short; more is noise.
constexpr size_t kMaxErrorText = 8 * 1024;

std::string ownExecutable() {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n > 0) return std::string(buf, static_cast<size_t>(n));
  return paths::Join(paths::Join(paths::Opt(), "bin"), base::ProgramName);
}

}  // namespace

HelperCommand helperCmd(const std::string& domain, const std::vector<std::string>& operands) {
  std::vector<std::string> args = {"fm"};
  if (!operands.empty()) args.push_back(operands[0]);
  args.push_back(paths::Join(paths::WWW(), domain));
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
  base::ProcessResult res = base::RunProcess(cmd.program, cmd.args, opts);
  HelperResult out;
  if (res.outputExceeded) {
    out.err = base::Error("Antwort des Dateimanagers zu groß");
    return out;
  }
  if (!res.failure.empty()) {
    out.err = helperErr(res.failure, res.errors);
    return out;
  }
  out.output = std::move(res.output);
  return out;
}

base::Error helperErr(const std::string& failure, const std::string& errors) {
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
                                          {"no space left on device", "kein Platz mehr auf dem Datenträger"},
                                          {"disk quota exceeded", "kein Platz mehr: Speicherkontingent erschöpft"}};
  for (const auto& t : kTexts) text = base::ReplaceAll(text, t[0], t[1]);
  return base::Error(text);
}

}  // namespace hostagent
