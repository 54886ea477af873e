/*
 * Turns a site's job list into the files that cron works from. applyCron drives it: it checks the
 * whole list, prepares the folders, writes the wrapper scripts, removes those of dropped jobs and
 * touches the cron file last. Paths are derived from the domain and job id alone, so a later call
 * finds the earlier files without any stored list. The text builders only return strings and rely
 * on values that applyCron has already checked.
 */
#include "hosting/hostagent/cron/cron_files.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>

#include "base/nofollow.h"
#include "agent/runner.h"
#include "base/files.h"
#include "base/identity.h"
#include "base/text.h"
#include "hosting/hostagent/patterns.h"
#include "hosting/hostagent/sites/domain_spec.h"
#include "hosting/hostagent/sites/site_ids.h"
#include "paths/paths.h"

namespace hostagent {
namespace nf = base::nofollow;
namespace {

std::string siteFolderPath(const std::string& domain) { return base::CleanPath(paths::Join(paths::WWW(), domain)); }

// x in single quotes for /bin/sh.
std::string shellQuote(std::string_view x) { return "'" + base::ReplaceAll(x, "'", "'\\''") + "'"; }

// The site's scripts now in the folder: <key>--*.sh. Keys hold only
// letters, digits and "_", so no other site's name starts the same way.
std::vector<std::string> scriptsOf(const std::string& domain) {
  // A folder that cannot be opened counts as one without scripts, so applyCron then finds nothing
  // to remove.
  std::vector<std::string> names;
  const std::string prefix = domainKey(domain) + "--";
  DIR* d = ::opendir(cronDir().c_str());
  if (!d) return names;
  while (struct dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    // The length check demands an id: for a.de, "a_de--.sh" has 9 characters, just the prefix and
    // suffix, and is passed over.
    if (name.size() > prefix.size() + 3 && name.rfind(prefix, 0) == 0 && name.substr(name.size() - 3) == ".sh") {
      names.emplace_back(name);
    }
  }
  ::closedir(d);
  return names;
}

}  // namespace

std::string domainKey(const std::string& domain) {
  std::string key = domain;
  std::replace_if(key.begin(), key.end(), [](char c) { return c == '.' || c == '-'; }, '_');
  return key;
}

std::string cronDir() { return base::CleanPath(paths::Join(paths::Opt(), "cron")); }

std::string cronScript(const std::string& domain, const std::string& id) {
  return cronDir() + "/" + domainKey(domain) + "--" + id + ".sh";
}

std::string cronLog(const std::string& domain, const std::string& id) {
  return siteFolderPath(domain) + "/logs/cron-" + id + ".log";
}

std::string cronFile(const std::string& domain) {
  return std::string("/etc/cron.d/") + base::ProgramName + "-" + domainKey(domain);
}

std::string phpBinDir(const std::string& version) {
  return base::CleanPath(paths::Join(paths::Opt(), "php/" + version));
}

// Lets a plain "php" inside any job's command find the site's version, because the wrapper puts
// this folder first in PATH.
void ensurePHPBin(const std::string& version) {
  if (paths::DryRun() || !matches(patterns().phpVersion, version)) return;
  const std::string dir = phpBinDir(version);
  (void)base::MkdirAll(dir, 0755);
  const std::string link = dir + "/php", target = "/usr/bin/php" + version;
  char now[4096];
  const ssize_t n = ::readlink(link.c_str(), now, sizeof now);
  // readlink adds no terminating zero, hence the explicit length. A link that is already right
  // stays untouched, so running jobs never find it missing between unlink and symlink.
  if (n >= 0 && std::string_view(now, static_cast<size_t>(n)) == target) return;
  (void)::unlink(link.c_str());
  (void)::symlink(target.c_str(), link.c_str());
}

// A PHP script's path ends up relative to the site folder, where the wrapper changes to first:
// with version 8.3, "./cron.php -q" becomes "/usr/bin/php8.3 cron.php -q".
std::string cronCommand(const std::string& php, const CronJob& job) {
  const std::string command(base::TrimSpace(job.Command));
  if (job.Type == "php") return "/usr/bin/php" + php + " " + NormalizeCronCommand(job.Site, "php", command);
  if (job.Type == "url") {
    // -f turns HTTP error codes into a failing exit status, and the body is dropped so that only
    // the code reaches the log. The quotes keep "&" and "?" in the URL from the shell.
    return "curl -fsS --max-time 600 -o /dev/null -w 'HTTP %{http_code}\\n' " + shellQuote(command);
  }
  return command;
}

std::string scriptBody(const std::string& domain, const std::string& php, const CronJob& job) {
  // Goes unescaped into double quotes in the script below, so it depends on the id and domain
  // having been checked.
  const std::string tag = "Cronjob " + job.ID + " (" + domain + ")";
  std::string s;
  s += "#!/bin/sh\n";
  s += std::string("# verwaltet von ") + base::ProgramName + " – Cronjob " + job.ID + " für " + domain +
       " (wird überschrieben)\n";
  // Relative paths in the command need this folder; without it the script stops rather than run
  // them elsewhere.
  s += "cd " + shellQuote(siteFolderPath(domain)) + " || exit 1\n";
  s += "PATH=" + shellQuote(phpBinDir(php)) + ":$PATH; export PATH\n";
  s += "LOG=" + shellQuote(cronLog(domain, job.ID)) + "\n";
  s += "if [ ! -d \"${LOG%/*}\" ]; then\n";
  s += std::string("  logger -t ") + base::ProgramName + "-cron \"" + tag + ": Logordner fehlt – Ausgabe verworfen\"\n";
  s += "  LOG=/dev/null\n";
  s += "fi\n";
  s += "{\n";
  s += "echo \"=== $(date '+%Y-%m-%d %H:%M:%S') Start\"\n";
  // timeout starts a program and not shell text, so the command goes to an inner shell as one
  // quoted word. Quotes that cronCommand has set are escaped once more here.
  s += "timeout 3600 /bin/sh -c " + shellQuote(cronCommand(php, job)) + "\n";
  s += "echo \"=== $(date '+%Y-%m-%d %H:%M:%S') Ende (Status $?)\"\n";
  s += "} >> \"$LOG\" 2>&1\n";
  return s;
}

std::string cronFileText(const std::string& domain, const std::vector<CronJob>& jobs) {
  std::string s = std::string("# verwaltet von ") + base::ProgramName + " – Cronjobs von " + domain +
                  " (wird überschrieben)\n"
                  "SHELL=/bin/sh\n"
                  "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin\n"
                  "\n";
  const std::string user = SysUser(domain);
  for (const auto& j : jobs) {
    // cron skips the line as a comment, but the repair at start still reads the user from it. The
    // prefix must match kDisabled there, or a disabled job's script would fall to root's group.
    if (!j.Enabled) s += "# deaktiviert: ";
    s += NormalizeSchedule(j.Schedule) + " " + user + " " + cronScript(domain, j.ID) + "\n";
  }
  return s;
}

base::Error ensureLogDir(const std::string& domain) {
  const std::string folder = siteFolderPath(domain);
  if (paths::DryRun()) return base::MkdirAll(folder + "/logs", 0755);
  struct stat st;
  // The site folder itself is not created here; only its subfolders are.
  if (::stat(folder.c_str(), &st) != 0) return base::Error("Domain-Ordner " + folder + " fehlt");
  // The site user can write below the folder: everything here goes through
  // descriptors that never follow its links. A new logs/ gets the layout the
  // site provisioning gives it (root's, the site's group, sticky), so the
  // user writes its job logs but cannot swap the web server's logs.
  auto root = nf::OpenTrusted(folder);
  if (root.err) return root.err;
  const std::optional<Ids> user = lookupUser(SysUser(domain));
  if (!nf::ExistsAt(root.value, "logs")) {
    // The leading 3 is setgid plus sticky: files made inside take the site's group. An existing
    // logs/ keeps its owner and mode.
    if (base::Error e = nf::MkdirAt(root.value, "logs", user ? 03770 : 0770, 0, user ? user->gid : 0)) return e;
  }
  if (!nf::ExistsAt(root.value, "tmp")) {
    if (base::Error e = nf::MkdirAt(root.value, "tmp", 0700, user ? user->uid : nf::kKeepUID,
                                    user ? user->gid : nf::kKeepGID)) {
      return e;
    }
  }
  return {};
}

base::Error applyCron(const std::string& domain, const std::string& php, std::vector<CronJob> jobs) {
  if (!ValidDomain(domain)) return base::Error("ungültiger Domainname");
  // Clearing the list needs no PHP version, and no site folder either.
  if (!jobs.empty() && !matches(patterns().phpVersion, php)) return base::Error("ungültige PHP-Version");
  for (auto& j : jobs) {
    if (base::Error e = ValidCron(j)) return e;
    // cronCommand needs the site to cut its folder from PHP paths.
    j.Site = domain;
  }
  if (!paths::DryRun()) {
    if (base::Error e = base::MkdirAll(cronDir(), 0755)) return e;
  }
  if (!jobs.empty()) {
    ensurePHPBin(php);
    if (base::Error e = ensureLogDir(domain)) return e;
  }
  // A script carries its job's command, tokens and passwords included:
  // only the site's group may read and run it, the site user through cron.
  // Without the site's user (test mode, a user gone) it stays root's alone.
  const std::optional<Ids> user = jobs.empty() ? std::nullopt : lookupUser(SysUser(domain));
  const gid_t group = user ? user->gid : 0;
  std::vector<std::string> keep;
  for (const auto& j : jobs) {
    const std::string script = cronScript(domain, j.ID);
    // New scripts are in place before the cron file names them. An error here leaves the previous
    // cron file as it was.
    if (base::Error e = agent::WriteFileOwned(script, scriptBody(domain, php, j), kCronScriptMode, 0, group)) return e;
    keep.push_back(base::Base(script));
  }
  for (const auto& name : scriptsOf(domain)) {
    if (std::find(keep.begin(), keep.end(), name) == keep.end()) agent::RemoveFile(cronDir() + "/" + name);
  }
  // keep is empty in this case, so the loop above has already removed the site's scripts.
  if (jobs.empty()) {
    agent::RemoveFile(cronFile(domain));
    return {};
  }
  // May be readable by everyone: it holds schedules and script paths, not the commands.
  return agent::WriteFile(cronFile(domain), cronFileText(domain, jobs), 0644);
}

}  // namespace hostagent
