#include "agent/runner.h"

#include <cerrno>
#include <map>
#include <unistd.h>
#include <memory>
#include <mutex>

#include "agent/nofollow.h"
#include "base/files.h"
#include "base/log.h"
#include "base/process.h"
#include "base/text.h"
#include "paths/paths.h"

namespace agent {

std::string lastLines(std::string_view text, size_t n) {
  std::vector<std::string> lines = base::Split(text, "\n");
  if (lines.size() > n) lines.erase(lines.begin(), lines.end() - static_cast<long>(n));
  return base::Join(lines, " | ");
}

base::Result<std::string> RunWith(const RunSpec& spec) {
  const std::string cmdline = spec.program + " " + base::Join(spec.args, " ");
  if (spec.log) spec.log->write("$ " + cmdline + "\n");
  if (paths::DryRun()) {
    if (spec.logInput && spec.input) {
      base::Logf("[test] {} {}  <<< {} Zeichen Eingabe", spec.program, base::Join(spec.args, " "), spec.input->size());
    } else {
      base::Logf("[test] {}", cmdline);
    }
    return std::string();
  }
  base::ProcessOptions opts;
  opts.extraEnv = spec.env;
  if (spec.input) opts.input = *spec.input;
  opts.timeout = spec.timeout;
  opts.stop = spec.stop;
  if (spec.log) {
    Writer* log = spec.log;
    opts.onOutput = [log](std::string_view chunk) { log->write(base::ToValidUTF8(chunk)); };
  }
  base::ProcessResult res = base::RunProcess(spec.program, spec.args, opts);
  std::string output(base::TrimSpace(base::ToValidUTF8(res.output)));
  if (res.failure.empty()) return output;
  if (output.empty()) output = res.failure;
  return {output, base::Error(spec.program + ": " + lastLines(output, static_cast<size_t>(spec.errorLines)))};
}

base::Result<std::string> Run(Writer* log, const std::vector<std::string>& env, const std::string& program,
                              const std::vector<std::string>& args) {
  RunSpec spec;
  spec.log = log;
  spec.env = env;
  spec.program = program;
  spec.args = args;
  return RunWith(spec);
}

base::Result<std::string> RunInput(const std::string& input, const std::string& program,
                                   const std::vector<std::string>& args) {
  RunSpec spec;
  spec.program = program;
  spec.args = args;
  spec.input = &input;
  spec.errorLines = 4;
  spec.logInput = true;
  return RunWith(spec);
}

namespace {

// Writes of one path are serialised from creating the temporary file to the rename.
std::shared_ptr<std::mutex> pathLock(const std::string& path) {
  static std::mutex tableMu;
  static std::map<std::string, std::weak_ptr<std::mutex>> table;
  std::lock_guard<std::mutex> lock(tableMu);
  auto& slot = table[path];
  auto mu = slot.lock();
  if (!mu) {
    mu = std::make_shared<std::mutex>();
    slot = mu;
  }
  if (table.size() > 1024) {
    for (auto it = table.begin(); it != table.end();) it = it->second.expired() ? table.erase(it) : std::next(it);
  }
  return mu;
}

}  // namespace

base::Error WriteFile(const std::string& path, std::string_view content, mode_t perm) {
  if (paths::DryRun()) {
    base::Logf("[test] schreibe {} ({} Bytes)", path, content.size());
    return {};
  }
  std::string absolute = path;
  if (absolute.empty() || absolute[0] != '/') {
    char cwd[4096];
    if (::getcwd(cwd, sizeof cwd) == nullptr) return base::ErrnoError("getcwd", path, errno);
    absolute = std::string(cwd) + "/" + path;
  }
  absolute = base::CleanPath(absolute);
  auto mu = pathLock(absolute);
  std::lock_guard<std::mutex> lock(*mu);
  // The folder is opened without following links that others planted, so a
  // site user cannot redirect root's write.
  auto dir = nofollow::OpenTrusted(base::Dir(absolute), true);
  if (dir.err) return dir.err;
  return nofollow::WriteFileAt(dir.value, base::Base(absolute), content, perm);
}

void RemoveFile(const std::string& path) {
  if (paths::DryRun()) {
    base::Logf("[test] lösche {}", path);
    return;
  }
  (void)::unlink(path.c_str());
}

}  // namespace agent
