/*
 * Builds the list of a site's archives from the names in its backup folder, enriched by the side
 * files. The pruning works on that same list, so what it deletes has passed the same name check as
 * what is shown. Nothing is cached: each call reads the folder again.
 */
#include "hosting/hostagent/backup/backup_list.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fmt/format.h>

#include "agent/runner.h"
#include "base/files.h"
#include "hosting/hostagent/backup/backup_paths.h"

namespace hostagent {

std::vector<BackupMeta> backupList(const std::string& domain) {
  std::vector<BackupMeta> out;
  const std::string dir = backupDir(domain);
  DIR* d = ::opendir(dir.c_str());
  // No backup folder yet, or an unreadable one, gives an empty list and no error.
  if (!d) return out;
  std::vector<std::string> names;
  while (struct dirent* e = ::readdir(d)) {
    if (isArchiveName(domain, e->d_name)) names.emplace_back(e->d_name);
  }
  ::closedir(d);
  for (const auto& name : names) {
    const std::string path = dir + "/" + name;
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    BackupMeta meta;
    if (auto side = base::ReadFile(sideFilePath(path)); side.ok()) {
      // Parsed into an object of its own, so a damaged side file cannot leave meta half filled.
      BackupMeta read;
      if (!base::json::Unmarshal(side.value, read)) meta = std::move(read);
    }
    meta.file = name;
    meta.domain = domain;
    meta.size = st.st_size;
    if (meta.created.IsZero()) meta.created = base::Time::FromUnix(st.st_mtim.tv_sec, static_cast<int32_t>(st.st_mtim.tv_nsec));
    out.push_back(std::move(meta));
  }
  std::sort(out.begin(), out.end(), [](const BackupMeta& a, const BackupMeta& b) { return a.created.After(b.created); });
  return out;
}

void pruneLocal(agent::Writer* log, const std::string& domain, const Retention& keep) {
  const std::vector<BackupMeta> list = backupList(domain);
  std::vector<base::Time> times;
  times.reserve(list.size());
  for (const auto& m : list) times.push_back(m.created);
  // Select answers with positions in times, which match those in list because both have the same
  // order.
  const std::set<size_t> kept = keep.Select(times);
  const std::string dir = backupDir(domain);
  for (size_t i = 0; i < list.size(); ++i) {
    if (kept.count(i)) continue;
    const std::string path = dir + "/" + list[i].file;
    ::unlink(path.c_str());
    ::unlink(sideFilePath(path).c_str());
    if (log) log->write(fmt::format("Alte Sicherung {} gelöscht.\n", list[i].file));
  }
}

}  // namespace hostagent
