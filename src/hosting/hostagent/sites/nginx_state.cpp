#include "hosting/hostagent/sites/nginx_state.h"

#include <sys/stat.h>

#include <charconv>
#include <string>

#include "base/files.h"
#include "base/text.h"

namespace hostagent {
namespace {

constexpr const char* kMainConf = "/etc/nginx/nginx.conf";
constexpr const char* kDefaultPidFile = "/run/nginx.pid";

// The `pid` directive of the main configuration; it stands only in the
// main context, on a line of its own in every configuration nginx ships.
std::string pidFile() {
  auto conf = base::ReadFile(kMainConf);
  if (conf.err) return kDefaultPidFile;
  for (const std::string& line : base::Split(conf.value, "\n")) {
    const std::vector<std::string> words = base::Fields(line);
    if (words.size() != 2 || words[0] != "pid" || words[1].size() < 2 || words[1].back() != ';') continue;
    return words[1].substr(0, words[1].size() - 1);
  }
  return kDefaultPidFile;
}

}  // namespace

bool systemdRuns() {
  struct stat st;
  return ::lstat("/run/systemd/system", &st) == 0 && S_ISDIR(st.st_mode);
}

bool nginxRuns() {
  auto text = base::ReadFile(pidFile());
  if (text.err) return false;
  const std::string_view digits = base::TrimSpace(text.value);
  int pid = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  if (ec != std::errc() || end != digits.data() + digits.size() || pid <= 0) return false;
  // A pid file left by an nginx that ended may name another process now.
  auto comm = base::ReadFile("/proc/" + std::to_string(pid) + "/comm");
  return !comm.err && base::TrimSpace(comm.value) == "nginx";
}

}  // namespace hostagent
