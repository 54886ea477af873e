#include "agent/runner.h"

#include <cerrno>
#include <map>
#include <unistd.h>
#include <memory>
#include <mutex>

#include "base/nofollow.h"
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

namespace {

// How many bytes at the end of s begin a UTF-8 sequence whose remaining
// bytes have not arrived yet; 0 when s ends on a whole character or on bytes
// that no continuation could make valid.
size_t unfinishedTail(std::string_view s) {
  for (size_t back = 1; back <= 3 && back <= s.size(); ++back) {
    const auto c = static_cast<unsigned char>(s[s.size() - back]);
    if ((c & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    size_t need = 0;
    if (c >= 0xC2 && c <= 0xDF) {
      need = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      need = 3;
    } else if (c >= 0xF0 && c <= 0xF4) {
      need = 4;
    }
    return need > back ? back : 0;
  }
  return 0;
}

// Passes a program's output to a log as valid UTF-8. Pipe reads cut the
// stream anywhere, also inside a character, so an unfinished character is
// held back until its remaining bytes arrive; only bytes that are invalid in
// the whole stream become U+FFFD.
class UTF8Log {
 public:
  explicit UTF8Log(Writer* out) : out_(out) {}

  void write(std::string_view chunk) {
    pending_.append(chunk);
    const size_t ready = pending_.size() - unfinishedTail(pending_);
    if (ready == 0) return;
    out_->write(base::ToValidUTF8(std::string_view(pending_).substr(0, ready)));
    pending_.erase(0, ready);
  }

  // At the end of the output an unfinished character stays unfinished.
  void flush() {
    if (!pending_.empty()) out_->write(base::ToValidUTF8(pending_));
    pending_.clear();
  }

 private:
  Writer* out_;
  std::string pending_;
};

}  // namespace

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
  UTF8Log log(spec.log);
  if (spec.log) opts.onOutput = [&log](std::string_view chunk) { log.write(chunk); };
  base::ProcessResult res = base::RunProcess(spec.program, spec.args, opts);
  if (spec.timedOut) *spec.timedOut = res.timedOut;
  if (spec.log) log.flush();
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

// Both writers' way to the folder: the path made absolute and clean, the
// write of that path serialised, the folder opened without following links
// that others planted, so a site user cannot redirect root's write.
template <typename Write>
auto writeInFolder(const std::string& path, Write write) -> decltype(write(base::nofollow::Dir(), std::string())) {
  std::string absolute = path;
  if (absolute.empty() || absolute[0] != '/') {
    char cwd[4096];
    if (::getcwd(cwd, sizeof cwd) == nullptr) return base::ErrnoError("getcwd", path, errno);
    absolute = std::string(cwd) + "/" + path;
  }
  absolute = base::CleanPath(absolute);
  auto mu = pathLock(absolute);
  std::lock_guard<std::mutex> lock(*mu);
  auto dir = base::nofollow::OpenTrusted(base::Dir(absolute), true);
  if (dir.err) return dir.err;
  return write(std::move(dir.value), base::Base(absolute));
}

}  // namespace

base::Error WriteFile(const std::string& path, std::string_view content, mode_t perm) {
  if (paths::DryRun()) {
    base::Logf("[test] schreibe {} ({} Bytes)", path, content.size());
    return {};
  }
  return writeInFolder(path, [&](base::nofollow::Dir dir, const std::string& name) {
    return base::nofollow::WriteFileAt(dir, name, content, perm);
  });
}

base::Error WriteFileOwned(const std::string& path, std::string_view content, mode_t perm, uid_t uid, gid_t gid) {
  if (paths::DryRun()) {
    base::Logf("[test] schreibe {} ({} Bytes)", path, content.size());
    return {};
  }
  return writeInFolder(path, [&](base::nofollow::Dir dir, const std::string& name) {
    return base::nofollow::WriteFileAt(dir, name, content, perm, uid, gid);
  });
}

base::Result<base::nofollow::PendingFlush> WriteFileFlushLater(const std::string& path, std::string_view content,
                                                               mode_t perm) {
  if (paths::DryRun()) {
    base::Logf("[test] schreibe {} ({} Bytes)", path, content.size());
    return base::nofollow::PendingFlush();
  }
  return writeInFolder(path, [&](base::nofollow::Dir dir, const std::string& name) {
    return base::nofollow::WriteFileAtFlushLater(dir, name, content, perm);
  });
}

void RemoveFile(const std::string& path) {
  if (paths::DryRun()) {
    base::Logf("[test] lösche {}", path);
    return;
  }
  (void)::unlink(path.c_str());
}

}  // namespace agent
