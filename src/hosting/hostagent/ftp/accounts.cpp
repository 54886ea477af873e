#include "hosting/hostagent/ftp/accounts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <optional>
#include <vector>

#include "agent/registry.h"
#include "base/files.h"
#include "base/identity.h"
#include "base/text.h"
#include "hosting/hostagent/ftp/account_mounts.h"
#include "hosting/hostagent/ftp/fstab.h"
#include "hosting/hostagent/ftp/ftp_status.h"
#include "hosting/hostagent/ftp/ftp_users.h"
#include "hosting/hostagent/ftp/login_rules.h"
#include "hosting/hostagent/ftp/sftp_confinement.h"
#include "hosting/hostagent/ftp/sftp_sessions.h"
#include "hosting/hostagent/patterns.h"
#include "hosting/hostagent/sites/domain_spec.h"
#include "hosting/hostagent/sites/site_ids.h"
#include "paths/paths.h"

namespace hostagent {
namespace nf = base::nofollow;
namespace {

gid_t webGroup() { return lookupGroup("www-data").value_or(nf::kKeepGID); }

// Where an open file really is, as the kernel names it.
std::string fdPath(int fd) {
  char buf[4096];
  const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

bool inside(const std::string& path, const std::string& root) { return path.rfind(root + "/", 0) == 0; }

// Removes one entry, not what is in it: a folder that is still mounted or
// not empty stays.
void removeEntry(const nf::Dir& dir, const std::string& name) {
  struct stat st;
  if (::fstatat(dir.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
  (void)::unlinkat(dir.fd(), name.c_str(), S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0);
}

void unmount(const std::string& path) { (void)agent::Run(nullptr, {}, "umount", {path}); }

std::string folderError(const std::string& domain) {
  return "ungültiger Ordner – z. B. /var/www/" + domain + "/stammdaten";
}

const char* const kOutside = "der Ordner muss innerhalb der Domain liegen";

base::Result<base::json::Raw> accountAction(const base::json::Raw& params) {
  FTPAccount req;
  if (base::Error e = agent::Decode(params, req)) return e;
  if (req.FTP && !ftpStatus().Installed) return base::Error("bitte zuerst den FTP-Server einrichten");
  agent::TextWriter log;  // the reply carries no command output
  if (base::Error e = accountSet(log, req)) return e;
  return agent::Reply(base::json::Object().set("ok", true));
}

struct DeleteRequest {
  std::string Name;
  static constexpr auto jsonFields() { return std::tuple{base::json::field("name", &DeleteRequest::Name)}; }
};

base::Result<base::json::Raw> accountDeleteAction(const base::json::Raw& params) {
  DeleteRequest req;
  if (base::Error e = agent::Decode(params, req)) return e;
  if (base::Error e = accountDelete(req.Name)) return e;
  return agent::Reply(base::json::Object().set("ok", true));
}

}  // namespace

std::mutex& accountLock() {
  static std::mutex mu;
  return mu;
}

std::string accountHomes() { return std::string("/srv/") + base::ProgramName + "-ftp"; }

base::Error createFolder(const std::string& domain, const std::string& siteFolder, const std::string& folder) {
  const std::optional<Ids> user = lookupUser(SysUser(domain));
  if (!user) return base::Error("Systembenutzer der Domain fehlt");
  const gid_t web = webGroup();
  auto site = nf::OpenTrusted(siteFolder);
  if (site.err) return base::Error("Ordner anlegen: " + site.err.text());
  const std::string realSite = fdPath(site.value.fd());
  nf::Dir current = std::move(site.value);
  std::string path = siteFolder;
  const std::vector<std::string> parts = base::Split(folder, "/");
  for (size_t i = 0; i < parts.size(); ++i) {
    const std::string& name = parts[i];
    path += "/" + name;
    struct stat st;
    if (::fstatat(current.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (::mkdirat(current.fd(), name.c_str(), 0750) != 0 && errno != EEXIST) {
        return base::Error("Ordner anlegen: " + base::ErrnoError("mkdir", path, errno).text());
      }
      auto made = nf::OpenBelow(current, name);
      if (made.err) return base::Error("Ordner anlegen: " + made.err.text());
      // On the descriptor of what was just made: a link put in its place is
      // refused above, never followed.
      (void)::fchown(made.value.fd(), user->uid, web);
      (void)::fchmod(made.value.fd(), 02750);
      current = std::move(made.value);
      continue;
    }
    if (S_ISLNK(st.st_mode)) {
      const int fd = ::openat(current.fd(), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (fd < 0) return base::Error(kOutside);
      nf::Dir target(fd);
      if (!inside(fdPath(target.fd()), realSite)) return base::Error(kOutside);
      current = std::move(target);
      continue;
    }
    if (!S_ISDIR(st.st_mode)) {
      if (i + 1 == parts.size()) return {};  // the caller says it is no folder
      return base::Error("Ordner anlegen: " + base::ErrnoError("mkdir", path + "/" + parts[i + 1], ENOTDIR).text());
    }
    auto child = nf::OpenBelow(current, name);
    if (child.err) return base::Error("Ordner anlegen: " + child.err.text());
    current = std::move(child.value);
  }
  return {};
}

base::Result<CheckedFolder> folderPath(const std::string& domain, const std::string& folder) {
  const std::string rel(base::Trim(folder, "/"));
  const std::string site = paths::Join(paths::WWW(), domain);
  CheckedFolder out;
  if (rel.empty()) {
    out.Path = site;
    if (paths::DryRun()) return out;
    auto dir = nf::OpenTrusted(site);
    if (dir.err) return dir.err;
    out.Handle = std::move(dir.value);
    return out;
  }
  if (!matches(patterns().accountFolder, rel) || rel.find("..") != std::string::npos) {
    return base::Error(folderError(domain));
  }
  const std::string path = site + "/" + rel;
  if (paths::DryRun()) {
    out.Path = path;
    return out;
  }
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) {
    if (base::Error e = createFolder(domain, site, rel)) return e;
  }
  auto siteDir = nf::OpenTrusted(site);
  if (siteDir.err) return base::Error("Ordner " + rel + " gibt es nicht");
  const std::string realSite = fdPath(siteDir.value.fd());
  // Opened once, following the links as they are now; the descriptor is
  // what is checked and later mounted.
  const int fd = ::open(path.c_str(), O_PATH | O_CLOEXEC);
  if (fd < 0) return base::Error("Ordner " + rel + " gibt es nicht");
  nf::Dir handle(fd);
  const std::string real = fdPath(handle.fd());
  if (!inside(real, realSite)) return base::Error(kOutside);
  if (::fstat(handle.fd(), &st) != 0 || !S_ISDIR(st.st_mode)) return base::Error(rel + " ist kein Ordner");
  out.Path = real;
  out.Handle = std::move(handle);
  return out;
}

base::Error accountSet(agent::Writer& log, const FTPAccount& a) {
  if (!ValidDomain(a.Domain) || !ValidAccountName(a.Name)) {
    return base::Error("ungültiger Name – Kleinbuchstaben, Ziffern und _ (mind. 3 Zeichen)");
  }
  std::lock_guard<std::mutex> lock(accountLock());
  auto chosen = folderPath(a.Domain, a.Folder);
  if (chosen.err) return chosen.err;
  if (!a.Password.empty()) {
    if (base::Error e = checkLoginPassword(a.Password)) return e;
  }
  const std::string home = accountHomes() + "/" + a.Name;
  const std::string pointName = base::Base(chosen.value.Path);
  const std::string point = home + "/" + pointName;
  // Checked before anything is made: a resolved path may hold what the
  // folder rule keeps out of the text.
  auto line = fstabLine(chosen.value.Path, point);
  if (line.err) return line.err;
  if (paths::DryRun()) {
    log.write("[test] Zugang " + a.Name + " → " + chosen.value.Path + "\n");
    return setFTPUser(a.Name, a.FTP);
  }

  const std::optional<Ids> site = lookupUser(SysUser(a.Domain));
  if (!site) return base::Error("Systembenutzer der Domain fehlt");
  const std::optional<Ids> existing = lookupUser(a.Name);
  if (existing && existing->uid != site->uid) return base::Error("den Benutzernamen gibt es auf dem Server schon");

  auto homeDir = nf::OpenTrusted(home, true);
  if (homeDir.err) return homeDir.err;
  (void)::fchown(homeDir.value.fd(), 0, 0);
  (void)::fchmod(homeDir.value.fd(), 0755);
  // The mount of an earlier folder with another last component goes.
  for (const auto& name : nf::NamesAt(homeDir.value)) {
    if (name == pointName) continue;
    unmount(home + "/" + name);
    removeEntry(homeDir.value, name);
  }
  if (::mkdirat(homeDir.value.fd(), pointName.c_str(), 0755) != 0 && errno != EEXIST) {
    return base::ErrnoError("mkdir", point, errno);
  }
  if (base::Error e = setFstab(home, line.value)) return e;

  // The folder as it was checked, by its descriptor. A mount of another
  // folder there (an earlier one with the same last component) goes now,
  // not at the next start.
  auto bound = bindFolder(point, chosen.value.Handle, chosen.value.Path);
  if (bound.err) return bound.err;
  if (bound.value == Binding::bound) log.write("$ mount --bind " + chosen.value.Path + " " + point + "\n");

  if (!existing) {
    auto added = agent::Run(&log, {}, "useradd",
                            {"-o", "-u", std::to_string(site->uid), "-g", std::to_string(site->gid), "-M", "-d", home,
                             "-s", "/usr/sbin/nologin", a.Name});
    if (added.err) return added.err;
  } else {
    (void)agent::Run(&log, {}, "usermod", {"-d", home, a.Name});
  }
  if (!a.Password.empty()) {
    if (auto r = agent::RunInput(a.Name + ":" + a.Password + "\n", "chpasswd", {}); r.err) return r.err;
  }
  // A new user is created locked; one without any password stays locked.
  (void)agent::Run(&log, {}, "passwd", {"-u", a.Name});
  if (a.SFTP) {
    if (base::Error e = ensureSFTP()) return e;
    (void)agent::Run(&log, {}, "usermod", {"-aG", sftpGroup(), a.Name});
  } else {
    (void)agent::Run(&log, {}, "gpasswd", {"-d", a.Name, sftpGroup()});
  }
  return setFTPUser(a.Name, a.FTP);
}

base::Error accountDelete(const std::string& name) {
  if (!ValidAccountName(name)) return base::Error("ungültiger Name");
  std::lock_guard<std::mutex> lock(accountLock());
  (void)setFTPUser(name, false);
  if (paths::DryRun()) return {};
  const std::string home = accountHomes() + "/" + name;
  // Its sessions keep the mounts busy. The account shares its user id with
  // the site, so only the processes titled with its own login are ended.
  if (const std::optional<Ids> user = lookupUser(name)) endLoginSessions(name, user->uid);
  auto homeDir = nf::OpenTrusted(home);
  if (!homeDir.err) {
    for (const auto& entry : nf::NamesAt(homeDir.value)) unmount(home + "/" + entry);
  }
  (void)setFstab(home, "");
  if (!homeDir.err) {
    // A mount point that is still mounted cannot be removed, so the site's
    // files are never touched.
    for (const auto& entry : nf::NamesAt(homeDir.value)) removeEntry(homeDir.value, entry);
    (void)::rmdir(home.c_str());
  }
  // -f: the user id is the site's, and a running PHP worker of the site
  // would make a plain userdel refuse after the mounts are already gone.
  if (auto r = agent::Run(nullptr, {}, "userdel", {"-f", name}); r.err) return r.err;
  return {};
}

void registerAccountActions() {
  agent::Register("ftp.account", accountAction);
  agent::Register("ftp.account.delete", accountDeleteAction);
}

}  // namespace hostagent
