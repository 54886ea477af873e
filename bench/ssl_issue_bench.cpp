// Time from asking ssl.issue to the end of its job, against a local ACME
// authority (pebble) that fetches the challenge through the machine's nginx,
// and the share of it that certbot takes (the rest is the agent: starting the
// job and re-applying the site with HTTPS). The first issue registers the
// account too; forced renewals show the steady cost. Needs root, nginx,
// php-fpm8.2, certbot and pebble; puts the machine back as it was.
#include <fcntl.h>
#include <ftw.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../tests/system/support/acme.h"
#include "agent/call.h"
#include "agent/jobs.h"
#include "base/json.h"
#include "base/text.h"
#include "hosting/hostagent/domain_spec.h"
#include "hosting/hostagent/domains.h"
#include "hosting/hostagent/ssl_issue.h"
#include "support_tempdir.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace json = base::json;

constexpr const char* kSite = "kovra-sslbench.test";
const char* const kUserFiles[] = {"/etc/passwd", "/etc/passwd-", "/etc/group", "/etc/group-",
                                  "/etc/shadow", "/etc/shadow-", "/etc/gshadow", "/etc/gshadow-"};
// certbot writes below the first three, nginx and PHP-FPM below the rest.
const char* const kTrees[] = {"/etc/letsencrypt", "/var/lib/letsencrypt", "/var/log/letsencrypt",
                              "/etc/nginx/sites-available", "/etc/nginx/sites-enabled", "/etc/php/8.2/fpm/pool.d",
                              "/var/lib/nginx", "/run/php"};
const char* const kFiles[] = {"/var/log/php8.2-fpm.log", "/var/log/nginx/access.log", "/var/log/nginx/error.log"};

bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> listTree(const std::string& root) {
  static std::vector<std::string>* sink;
  std::vector<std::string> out;
  sink = &out;
  ::nftw(
      root.c_str(),
      [](const char* p, const struct stat*, int, struct FTW*) {
        sink->push_back(p);
        return 0;
      },
      32, FTW_PHYS);
  return out;
}

// What the run may add or change on the machine, to be put back at the end.
struct Saved {
  std::vector<std::pair<std::string, std::set<std::string>>> trees;
  std::vector<std::pair<std::string, std::optional<std::string>>> files;

  void take() {
    for (const char* t : kTrees) {
      const auto members = listTree(t);
      trees.emplace_back(t, std::set<std::string>(members.begin(), members.end()));
    }
    for (const char* f : kUserFiles) files.emplace_back(f, exists(f) ? std::optional(acmetest::readText(f)) : std::nullopt);
    for (const char* f : kFiles) files.emplace_back(f, exists(f) ? std::optional(acmetest::readText(f)) : std::nullopt);
  }

  void restore() {
    for (const auto& [root, was] : trees) {
      auto now = listTree(root);
      std::sort(now.begin(), now.end(), std::greater<>());  // children before their folders
      for (const auto& p : now) {
        if (!was.count(p)) (void)::remove(p.c_str());
      }
    }
    for (const auto& [path, content] : files) {
      struct stat st;
      if (!content) {
        ::unlink(path.c_str());
      } else if (::stat(path.c_str(), &st) == 0) {
        acmetest::writeText(path, *content);
        ::chmod(path.c_str(), st.st_mode & 07777);
      }
    }
  }
};

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The certbot time of each call, written by the shim around it.
std::vector<double> certbotTimes(const std::string& file) {
  std::vector<double> out;
  std::istringstream in(acmetest::readText(file));
  long long start, end;
  while (in >> start >> end) out.push_back(static_cast<double>(end - start) / 1e6);
  return out;
}

struct Measured {
  double total = -1;  // ms from the call to the job's end
  std::string error;
};

Measured issueOnce(bool force) {
  hostagent::CertRequest req;
  req.Domain = kSite;
  req.PHP = "8.2";
  req.SSL = force;
  req.Email = "admin@kovra-sslbench.test";
  req.Force = force;
  const auto start = Clock::now();
  json::Object reply;
  if (base::Error e = agent::Call("ssl.issue", req, reply)) return {-1, e.text()};
  std::string id;
  (void)json::Unmarshal(reply.members()["job"].text, id);
  agent::Job job;
  while (true) {
    if (base::Error e = agent::Call("job.get", json::Object().set("id", id), job)) return {-1, e.text()};
    if (job.Status != "running") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const double total = ms(Clock::now() - start);
  if (job.Status != "done") return {-1, job.Error};
  return {total, ""};
}

int skip(const char* why) {
  std::printf("ssl_issue_bench übersprungen: %s\n", why);
  return 0;
}

}  // namespace

int main() {
  if (::geteuid() != 0) return skip("braucht root (echtes certbot, nginx und PHP-FPM)");
  for (const char* tool : {"nginx", "php-fpm8.2", "certbot", "pebble", "pebble-challtestsrv", "openssl", "curl"}) {
    if (base::LookPath(tool).empty()) return skip((std::string(tool) + " fehlt").c_str());
  }
  if (systest::PortBusy(80) || systest::PortBusy(443)) return skip("Port 80 oder 443 ist belegt");
  if (exists(std::string("/etc/letsencrypt/live/") + kSite)) return skip("das Zertifikat gibt es schon");

  // The system suite takes the same lock while it rewrites /etc/nginx.
  const int lock = ::open("/run/lock/kovra-system-web.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock >= 0) (void)::flock(lock, LOCK_EX);
  Saved saved;
  saved.take();

  bench::TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  for (const char* d : {"/etc", "/run", "/log", "/log/jobs", "/data", "/www", "/bin", "/acme"}) {
    ::mkdir((dir.path() + d).c_str(), 0755);
  }
  // Reloads as signals (no service manager here); certbot timed by a shim.
  const std::string bin = dir.path() + "/bin", times = dir.path() + "/certbot.times";
  acmetest::writeText(bin + "/systemctl",
                      "#!/bin/sh\ncase \"$2\" in\n  nginx) kill -HUP \"$(cat /run/nginx.pid)\" ;;\n"
                      "  php8.2-fpm) kill -USR2 \"$(cat /run/php/php8.2-fpm.pid)\" ;;\nesac\nexit 0\n");
  acmetest::writeText(bin + "/certbot", "#!/bin/sh\nstart=$(date +%s%N)\n" + base::LookPath("certbot") +
                                        " \"$@\"\nrc=$?\n"
                                        "echo \"$start $(date +%s%N)\" >>" + times + "\nexit $rc\n");
  ::chmod((bin + "/systemctl").c_str(), 0755);
  ::chmod((bin + "/certbot").c_str(), 0755);

  std::string failure;
  std::vector<double> renewals;
  Measured first;
  {
    acmetest::Pebble pebble;
    acmetest::Daemon fpm, nginx;
    pid_t agentPid = -1;
    if (base::Error e = pebble.start(dir.path() + "/acme")) failure = "pebble: " + e.text();
    if (failure.empty()) {
      (void)fpm.start({"php-fpm8.2", "--nodaemonize"}, {}, dir.path() + "/fpm.log");
      (void)nginx.start({"nginx", "-g", "daemon off;"}, {}, dir.path() + "/nginx.log");
      for (int i = 0; i < 400 && !(systest::PortBusy(80) && exists("/run/php/php8.2-fpm.pid")); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
      }
      if (!systest::PortBusy(80)) failure = "nginx startet nicht";
    }
    if (failure.empty()) {
      for (const char* v : {"ETC=/etc", "RUN=/run", "LOG=/log", "DATA=/data", "WWW=/www"}) {
        const std::string entry(v);
        const size_t eq = entry.find('=');
        ::setenv(("PANEL_" + entry.substr(0, eq)).c_str(), (dir.path() + entry.substr(eq + 1)).c_str(), 1);
      }
      ::unsetenv("PANEL_DRYRUN");
      const std::string path = bin + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/sbin:/usr/bin");
      const auto certbotEnv = pebble.certbotEnv();
      agentPid = ::fork();
      if (agentPid == 0) {
        ::setenv("PATH", path.c_str(), 1);
        for (const auto& e : certbotEnv) ::putenv(const_cast<char*>(e.c_str()));
        (void)!::freopen((dir.path() + "/agent.log").c_str(), "w", stderr);
        ::execl(KOVRA_BINARY, "kovra", "agent", static_cast<char*>(nullptr));
        ::_exit(127);
      }
      for (int i = 0; i < 300 && agent::Call("ping"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));

      hostagent::DomainSpec site;
      site.Domain = kSite;
      site.PHP = "8.2";
      if (base::Error e = agent::Call("domain.apply", site)) failure = "domain.apply: " + e.text();
      std::this_thread::sleep_for(std::chrono::milliseconds(300));  // PHP-FPM's reload
    }
    if (failure.empty()) {
      first = issueOnce(false);
      if (first.total < 0) failure = first.error;
      for (int i = 0; failure.empty() && i < 5; ++i) {
        Measured m = issueOnce(true);
        if (m.total < 0) failure = m.error;
        renewals.push_back(m.total);
      }
    }
    if (agentPid > 0) {
      (void)agent::Call("domain.delete", json::Object().set("domain", kSite));
      ::kill(agentPid, SIGTERM);
      ::waitpid(agentPid, nullptr, 0);
    }
    nginx.stop();
    fpm.stop();
    pebble.stop();
  }
  ::unlink(hostagent::siteLinkPath(kSite).c_str());
  ::unlink(hostagent::sitePath(kSite).c_str());
  ::unlink(hostagent::poolPath("8.2", kSite).c_str());
  const std::string user = hostagent::SysUser(kSite);
  (void)acmetest::run("userdel", {user});
  saved.restore();
  if (lock >= 0) {
    ::unlink("/run/lock/kovra-system-web.lock");
    ::close(lock);
  }

  if (!failure.empty()) {
    std::printf("ssl_issue_bench fehlgeschlagen: %s\n", failure.c_str());
    return 1;
  }
  // One time per issue, then the one of `certbot delete` at the site's removal.
  const std::vector<double> certbot = certbotTimes(times);
  if (certbot.size() < 1 + renewals.size()) {
    std::printf("ssl_issue_bench fehlgeschlagen: %zu certbot-Zeiten für %zu Läufe\n", certbot.size(),
                1 + renewals.size());
    return 1;
  }
  const double renewal = median(renewals);
  const double renewalCertbot =
      median(std::vector<double>(certbot.begin() + 1, certbot.begin() + 1 + static_cast<long>(renewals.size())));
  std::printf(
      "ssl.issue bis Jobende gegen pebble: erstes Zertifikat %.0f ms (certbot %.0f ms, %.0f %%), erzwungene "
      "Erneuerung Median %.0f ms (certbot %.0f ms, %.0f %%) über %zu Läufe\n",
      first.total, certbot[0], certbot[0] / first.total * 100.0, renewal, renewalCertbot,
      renewalCertbot / renewal * 100.0, renewals.size());
  return 0;
}
