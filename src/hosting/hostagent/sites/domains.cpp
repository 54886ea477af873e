#include "hosting/hostagent/sites/domains.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <optional>
#include <thread>

#include "base/nofollow.h"
#include "agent/registry.h"
#include "agent/services_registry.h"
#include "base/files.h"
#include "base/identity.h"
#include "base/log.h"
#include "base/times.h"
#include "hosting/hostagent/sites/pages.h"
#include "hosting/hostagent/sites/site_ids.h"
#include "hosting/hostagent/certs/ssl_issue.h"
#include "hosting/hostagent/sites/vhost.h"
#include "paths/paths.h"

namespace hostagent {
namespace nf = base::nofollow;
namespace {

// Names that differ only by "." and "-" share one user name (a-b.test and
// a.b.test); the second site would run as the first one's user and could
// read all its files. The user's home is its site's folder, so a home named
// after another domain means the user is taken.
base::Error userTakenByOtherSite(const tplData& d) {
  std::string home;
  if (!lookupUser(d.User, &home)) return {};
  const std::string owner = base::Base(home);
  if (owner != d.Domain && ValidDomain(owner)) {
    return base::Error("Linux-Benutzer " + d.User + " gehört schon zur Domain " + owner);
  }
  return {};
}

bool pathExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

std::string confName(const std::string& domain) { return std::string(base::ProgramName) + "-" + domain + ".conf"; }

// Whether the folder holds an entry named index.<anything>.
bool hasIndexFile(const nf::Dir& dir) {
  int copy = ::openat(dir.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (copy < 0) return true;  // unreadable: better no welcome page than a wrong one
  DIR* d = ::fdopendir(copy);
  if (!d) {
    ::close(copy);
    return true;
  }
  bool found = false;
  while (struct dirent* e = ::readdir(d)) {
    if (std::string_view(e->d_name).rfind("index.", 0) == 0) {
      found = true;
      break;
    }
  }
  ::closedir(d);
  return found;
}

// nginx's master process runs as root and opens the site's access and error
// log by name on every start, test and reload, and hands them to its workers
// on a reopen by chown. So the folder is root's with the site's group and
// the sticky bit: the user creates, reads and removes its own files (PHP's
// error log, cron output) but cannot swap nginx's logs for a link; those two
// are made here, before nginx is asked, root's and readable by the group.
// On a reopen the workers, running as the web server's user, open the logs
// by name again; that user may pass through the folder (search only, through
// an ACL), so they need neither list it nor be let in as everyone else.
// This runs on every apply, so a folder of the older layout, which the user
// owned, is taken back and whatever the user left at those names replaced.
base::Error secureLogFolder(const nf::Dir& logs, const Ids& user, const std::optional<Ids>& web) {
  if (::fchown(logs.fd(), 0, user.gid) != 0) return base::ErrnoError("chown", "logs", errno);
  if (::fchmod(logs.fd(), 03770) != 0) return base::ErrnoError("chmod", "logs", errno);
  if (web) {
    // Without ACLs on the file system the workers' reopen fails and they
    // keep writing into the files they have; nothing is lost.
    if (auto granted = nf::GrantSearch(logs, web->uid); granted.err) return granted.err;
  }
  for (const char* name : {"access.log", "error.log"}) {
    if (base::Error e = nf::EnsureFileAt(logs, name, 0640, 0, user.gid, user.uid)) return e;
  }
  return {};
}

// PHP writes an upload in progress into this folder, and
// move_uploaded_file() renames it into the site with the group it has.
// Made in tmp itself, an upload would carry the site's own group, which the
// web server is not in, while public/ lets the web server in through its
// group alone: nginx could not serve an uploaded picture. The folder's
// setgid bit gives every upload the web server's group instead; tmp around
// it stays closed to everyone but the site user. Whatever the user left
// under that name is its own temporary file: removed, never followed.
base::Error ensureUploadFolder(const nf::Dir& root, const tplData& d, const Ids& user, std::optional<gid_t> web) {
  auto tmp = nf::OpenBelow(root, "tmp");
  if (tmp.err) return tmp.err;
  struct stat st;
  if (::fstatat(tmp.value.fd(), "uploads", &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode) &&
      ::unlinkat(tmp.value.fd(), "uploads", 0) != 0) {
    return base::ErrnoError("unlink", d.Uploads, errno);
  }
  return nf::MkdirAt(tmp.value, "uploads", 02700, user.uid, web ? *web : nf::kKeepGID);
}

base::Error testModeDirs(const tplData& d) {
  base::Logf("[test] lege {} mit public/, logs/, tmp/ an (Dokumentenstamm {})", d.Root, d.Public);
  for (const auto* dir : {&d.Files, &d.Public, &d.Logs, &d.Uploads}) (void)base::MkdirAll(*dir, 0755);
  const std::string index = d.Public + "/index.html";
  if (!base::FileExists(index)) {
    (void)base::WriteFileAtomic(index, index + ".tmp-" + base::ProgramName, welcomeHTML(d.Domain), 0644);
  }
  return {};
}

// The document root relative to the site folder.
std::string publicRel(const tplData& d) { return d.DocRoot.empty() ? std::string("public") : d.DocRoot; }

struct SavedConfig {
  std::string path;
  std::optional<std::string> content;
};

SavedConfig save(const std::string& path) {
  auto r = base::ReadFile(path);
  if (r.err) return {path, std::nullopt};
  return {path, std::move(r.value)};
}

void putBack(const SavedConfig& s) {
  if (s.content) {
    (void)agent::WriteFile(s.path, *s.content, 0644);
  } else {
    agent::RemoveFile(s.path);
  }
}

std::string fpmUnit(const std::string& version) { return "php" + version + "-fpm"; }

// A server's test of its configuration, run while the file just written is
// flushed to disk: the test reads the file's content, which is whole in
// place already, and need not wait for the disk. The write counts only once
// its flush has succeeded too.
struct TestedWrite {
  base::Result<std::string> test;
  base::Error flush;
};

TestedWrite testWhileFlushing(agent::Writer* log, base::nofollow::PendingFlush& written, const std::string& program) {
  auto flushed = std::async(std::launch::async, [&written] { return written.Flush(); });
  TestedWrite out;
  out.test = agent::Run(log, {}, program, {"-t"});
  out.flush = flushed.get();
  return out;
}

// userdel refuses a user that still has processes; the pool's workers end
// shortly after PHP-FPM's reload, so it is asked again for a little while.
void removeUser(const std::string& user) {
  for (int attempt = 0;; ++attempt) {
    auto r = agent::Run(nullptr, {}, "userdel", {user});
    if (!r.err || paths::DryRun() || attempt >= 20 || !lookupUser(user)) return;
    if (r.value.find("currently used by process") == std::string::npos) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
}

struct DeleteRequest {
  std::string Domain;
  static constexpr auto jsonFields() { return std::tuple{base::json::field("domain", &DeleteRequest::Domain)}; }
};

base::Result<base::json::Raw> domainApply(const base::json::Raw& params) {
  DomainSpec spec;
  if (base::Error e = agent::Decode(params, spec)) return e;
  if (base::Error e = spec.validate()) return e;
  if (spec.SSL && !paths::DryRun() &&
      !pathExists("/etc/letsencrypt/live/" + spec.certName() + "/fullchain.pem")) {
    return base::Error("kein Zertifikat für " + spec.Domain + " vorhanden");
  }
  if (base::Error e = applyDomain(nullptr, spec)) return e;
  return agent::Reply(base::json::Object().set("user", SysUser(spec.Domain)));
}

base::Result<base::json::Raw> domainDelete(const base::json::Raw& params) {
  DeleteRequest req;
  if (base::Error e = agent::Decode(params, req)) return e;
  const std::string domain = base::ToLower(req.Domain);
  if (!ValidDomain(domain)) return base::Error("ungültiger Domainname");
  const bool dry = paths::DryRun();
  {
    std::lock_guard<std::mutex> lock(webConfigLock());
    agent::RemoveFile(siteLinkPath(domain));
    agent::RemoveFile(sitePath(domain));
    for (const auto& v : phpVersions()) {
      const std::string pool = poolPath(v, domain);
      if (dry || base::EntryExists(pool)) {
        agent::RemoveFile(pool);
        (void)agent::Run(nullptr, {}, "systemctl", {"reload", fpmUnit(v)});
      }
    }
    (void)agent::Run(nullptr, {}, "systemctl", {"reload", "nginx"});
  }
  const std::string www = paths::WWW();
  const std::string folder = paths::Join(www, domain);
  const std::string archive =
      paths::Join(www, ".deleted/" + domain + "-" + base::Time::Now().Local().Format("%Y%m%d-%H%M%S"));
  if (dry) {
    base::Logf("[test] verschiebe {} nach {}", folder, archive);
  } else if (base::EntryExists(folder)) {
    if (base::Error e = base::MkdirAll(paths::Join(www, ".deleted"), 0700)) return e;
    if (::rename(folder.c_str(), archive.c_str()) != 0) return base::ErrnoError("rename", folder, errno);
  }
  removeUser(SysUser(domain));
  {
    // certbot refuses to run beside another one, and its failure is ignored
    // here: a certificate job at this moment would leave the certificate behind.
    std::lock_guard<std::mutex> one(certbotLock());
    (void)agent::Run(nullptr, {}, "certbot", {"delete", "--non-interactive", "--cert-name", domain});
  }
  return agent::Reply(base::json::Object().set("archive", archive));
}

}  // namespace

std::mutex& webConfigLock() {
  static std::mutex mu;
  return mu;
}

std::string poolPath(const std::string& version, const std::string& domain) {
  return "/etc/php/" + version + "/fpm/pool.d/" + confName(domain);
}
std::string sitePath(const std::string& domain) { return "/etc/nginx/sites-available/" + confName(domain); }
std::string siteLinkPath(const std::string& domain) { return "/etc/nginx/sites-enabled/" + confName(domain); }

base::Error ensureUserAndDirs(agent::Writer* log, const tplData& d) {
  if (agent::Run(log, {}, "id", {"-u", d.User}).err) {
    auto added = agent::Run(log, {}, "useradd",
                            {"--system", "--user-group", "--no-create-home", "--home-dir", d.Root, "--shell",
                             "/usr/sbin/nologin", d.User});
    if (added.err) return added.err;
  } else if (base::Error e = userTakenByOtherSite(d)) {
    return e;
  }
  if (paths::DryRun()) return testModeDirs(d);

  // Everything below the site folder is done through descriptors that never
  // follow a link: the site user can write in public/ and logs/ and could
  // otherwise point root's writes and owner changes anywhere.
  auto root = nf::OpenTrusted(d.Root, true);
  if (root.err) return root.err;
  (void)::fchown(root.value.fd(), 0, 0);
  (void)::fchmod(root.value.fd(), 0755);

  const bool filesExisted = nf::ExistsAt(root.value, "public");
  nf::Dir logs;
  for (const char* name : {"public", "logs", "tmp"}) {
    auto made = nf::MkdirAllBelow(root.value, name, 0750, nf::kKeepUID, nf::kKeepGID);
    if (made.err) return made.err;
    if (std::string_view(name) == "logs") logs = std::move(made.value);
  }
  const std::optional<Ids> user = lookupUser(d.User);
  const std::optional<gid_t> web = lookupGroup("www-data");
  if (!filesExisted) {
    if (user && web) (void)nf::ChownAt(root.value, "public", user->uid, *web);
    (void)nf::ChmodAt(root.value, "public", 02750);
  }

  if (d.Public != d.Files && !pathExists(d.Public)) {
    auto made = agent::Run(log, {}, "runuser", {"-u", d.User, "--", "mkdir", "-p", d.Public});
    if (made.err) return base::Error("Dokumentenstamm konnte nicht angelegt werden: " + made.err.text());
  }

  if (auto pub = nf::OpenBelow(root.value, publicRel(d)); !pub.err && !hasIndexFile(pub.value)) {
    (void)nf::CreateFileAt(pub.value, "index.html", welcomeHTML(d.Domain), 0640,
                           user ? user->uid : nf::kKeepUID, web ? *web : nf::kKeepGID);
  }

  if (user) (void)nf::ChownAt(root.value, "tmp", user->uid, user->gid);
  (void)nf::ChmodAt(root.value, "tmp", 0700);
  if (!user) return base::Error("Linux-Benutzer " + d.User + " nicht gefunden");
  if (base::Error e = ensureUploadFolder(root.value, d, *user, web)) return e;
  return secureLogFolder(logs, *user, lookupUser("www-data"));
}

base::Error applyDomain(agent::Writer* log, const DomainSpec& spec) {
  const tplData d = newTplData(spec);
  if (base::Error e = ensureUserAndDirs(log, d)) return e;

  const std::string pool = poolPath(d.PHP, d.Domain);
  const std::string site = sitePath(d.Domain);
  const std::string link = siteLinkPath(d.Domain);

  std::lock_guard<std::mutex> lock(webConfigLock());
  const SavedConfig savedPool = save(pool);
  const SavedConfig savedSite = save(site);
  bool linked = false;
  auto restore = [&] {
    putBack(savedPool);
    putBack(savedSite);
    // A link made by this apply goes too, also when an older site file stays
    // (a site that was switched off stays off).
    if (!savedSite.content || linked) agent::RemoveFile(link);
  };

  std::vector<std::string> oldPools;  // pools left from an earlier PHP version of the site
  for (const auto& v : phpVersions()) {
    if (v != d.PHP && base::EntryExists(poolPath(v, d.Domain))) oldPools.push_back(v);
  }

  auto poolWritten = agent::WriteFileFlushLater(pool, render(poolTemplate, d), 0644);
  if (poolWritten.err) return poolWritten.err;
  if (auto t = testWhileFlushing(log, poolWritten.value, "php-fpm" + d.PHP); t.test.err || t.flush) {
    restore();
    if (t.test.err) return base::Error("PHP-FPM-Konfiguration ungültig: " + t.test.err.text());
    return t.flush;
  }
  auto siteWritten = agent::WriteFileFlushLater(site, renderVhost(d), 0644);
  if (siteWritten.err) {
    restore();
    return siteWritten.err;
  }
  if (!paths::DryRun() && !base::EntryExists(link)) linked = ::symlink(site.c_str(), link.c_str()) == 0;
  if (auto t = testWhileFlushing(log, siteWritten.value, "nginx"); t.test.err || t.flush) {
    restore();
    if (t.test.err) return base::Error("nginx-Konfiguration ungültig: " + nginxErrors(t.test.err));
    return t.flush;
  }
  for (const auto& v : oldPools) {
    agent::RemoveFile(poolPath(v, d.Domain));
    (void)agent::Run(log, {}, "systemctl", {"reload", fpmUnit(v)});
  }
  if (auto r = agent::Run(log, {}, "systemctl", {"reload", fpmUnit(d.PHP)}); r.err) return r.err;
  if (auto r = agent::Run(log, {}, "systemctl", {"reload", "nginx"}); r.err) return r.err;
  return {};
}

void registerDomainActions() {
  agent::Register("domain.apply", domainApply);
  agent::Register("domain.delete", domainDelete);
  agent::Register("php.versions", [](const base::json::Raw&) { return agent::Reply(phpVersions()); });
  agent::SetManagedServices({"nginx", "mariadb", "postfix", "dovecot", "fail2ban", "ssh", "cron"});
  agent::SetExtraServices([] {
    std::vector<std::string> units;
    for (const auto& v : phpVersions()) units.push_back(fpmUnit(v));
    return units;
  });
}

}  // namespace hostagent
