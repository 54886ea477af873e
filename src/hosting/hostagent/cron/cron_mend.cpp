#include "hosting/hostagent/cron/cron_mend.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <vector>

#include "base/files.h"
#include "base/identity.h"
#include "base/log.h"
#include "base/nofollow.h"
#include "base/text.h"
#include "hosting/hostagent/cron/cron_files.h"
#include "hosting/hostagent/sites/site_ids.h"
#include "paths/paths.h"

namespace hostagent {
namespace nf = base::nofollow;
namespace {

constexpr std::string_view kDisabled = "# deaktiviert: ";
// A site's cron file holds at most 50 lines of some 200 bytes.
constexpr size_t kCronFileLimit = 1u << 20;

// The site key of a wrapper's name "<key>--<id>.sh"; "" for any other name.
std::string keyOf(std::string_view name) {
  if (name.size() <= 3 || name.substr(name.size() - 3) != ".sh") return "";
  const size_t at = name.find("--");
  if (at == std::string_view::npos || at == 0) return "";
  return std::string(name.substr(0, at));
}

}  // namespace

std::map<std::string, std::string> cronFileUsers(std::string_view text) {
  std::map<std::string, std::string> users;
  for (const std::string& raw : base::Split(text, "\n")) {
    std::string_view line = raw;
    if (line.rfind(kDisabled, 0) == 0) {
      line.remove_prefix(kDisabled.size());
    } else if (!line.empty() && line[0] == '#') {
      continue;
    }
    // <schedule: a preset or five fields> <user> <script>
    const std::vector<std::string> words = base::Fields(line);
    if (words.size() < 3 || words.back().rfind('/', 0) != 0) continue;
    users[words.back()] = words[words.size() - 2];
  }
  return users;
}

void mendCronScripts() {
  if (paths::DryRun()) return;
  const std::string path = cronDir();
  if (!base::EntryExists(path)) return;  // no site has had a job yet
  auto dir = nf::OpenTrusted(path);
  if (dir.err) {
    base::Logf("Cronjob-Skripte nicht geprüft: {}", dir.err.text());
    return;
  }
  auto cronD = nf::OpenTrusted("/etc/cron.d");
  std::map<std::string, std::map<std::string, std::string>> usersOfKey;
  int mended = 0;
  for (const std::string& name : nf::NamesAt(dir.value)) {
    const std::string key = keyOf(name);
    if (key.empty()) continue;
    struct stat st;
    if (::fstatat(dir.value.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    auto known = usersOfKey.find(key);
    if (known == usersOfKey.end()) {
      std::map<std::string, std::string> users;
      if (!cronD.err) {
        auto text = nf::ReadFileAt(cronD.value, std::string(base::ProgramName) + "-" + key, kCronFileLimit);
        if (!text.err) users = cronFileUsers(text.value);
      }
      known = usersOfKey.emplace(key, std::move(users)).first;
    }
    // As applyCron writes it: a script that no cron line runs, or whose
    // user is gone, stays root's alone.
    gid_t group = 0;
    if (auto user = known->second.find(path + "/" + name); user != known->second.end()) {
      if (auto ids = lookupUser(user->second)) group = ids->gid;
    }
    if (st.st_uid == 0 && st.st_gid == group && (st.st_mode & 07777) == kCronScriptMode) continue;
    // The mode first: while the file changes hands it is never readable
    // beyond root and the group it ends up with.
    base::Error e = nf::ChmodAt(dir.value, name, kCronScriptMode);
    if (!e) e = nf::ChownAt(dir.value, name, 0, group);
    if (e) {
      base::Logf("Cronjob-Skript {} nicht angepasst: {}", name, e.text());
      continue;
    }
    ++mended;
  }
  if (mended > 0) base::Logf("Cronjob-Skripte: Besitzer und Rechte von {} Skript(en) angepasst", mended);
}

}  // namespace hostagent
