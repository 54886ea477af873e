// Time from POST /api/domains/{name}/ssl to the end of its job, on the whole
// panel: `kovra serve` and `kovra agent` as root, certbot against a local
// ACME authority (pebble) that fetches the challenge through the machine's
// nginx, and the share of it that certbot takes (the rest is the web side's
// DNS check, the agent starting the job and re-applying the site with
// HTTPS). The first issue registers the account too; forced renewals
// (POST …/ssl/renew) show the steady cost. Also shown: when the outcome is in
// the panel's activity log, which waits for the web side's next look at the
// job. Needs root, nginx, php-fpm8.2, certbot, pebble and dnsmasq; puts the
// machine back as it was.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "hosting/hostagent/sites/domain_spec.h"
#include "support/dns_zone.h"
#include "support/panel_process.h"
#include "system/support/acme.h"
#include "system/support/machine.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace json = base::json;

constexpr const char* kSite = "kovra-sslbench.test";
constexpr int kRenewals = 5;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::string member(const std::string& body, const std::string& name) {
  json::Object o;
  std::string v;
  if (json::Unmarshal(body, o) || !o.has(name) || json::Unmarshal(o.members().at(name).text, v)) return "";
  return v;
}

// How often the activity log holds this text.
int logged(testenv::HttpClient& c, const std::string& text) {
  struct Entry {
    std::string Text;
    static constexpr auto jsonFields() { return std::tuple{json::field("text", &Entry::Text)}; }
  };
  std::vector<Entry> entries;
  if (json::Unmarshal(c.get("/api/activity").body, entries)) return -1;
  return static_cast<int>(std::count_if(entries.begin(), entries.end(), [&](const Entry& e) { return e.Text == text; }));
}

struct Measured {
  double job = -1;       // ms from the request to the job's end
  double recorded = -1;  // ms from the request to the activity entry
  std::string error;
};

// One certificate request through the interface. The site is locked until
// the web side has seen the previous job end, so a 409 is asked again, the
// clock starting anew.
Measured issueOnce(testenv::HttpClient& c, const std::string& path, const std::string& body,
                   const std::string& outcome) {
  const int before = logged(c, outcome);
  Clock::time_point start;
  testenv::HttpReply started;
  for (int i = 0; i < 400; ++i) {
    start = Clock::now();
    started = c.post(path, body);
    if (started.status != 409) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (started.status != 202) return {-1, -1, path + ": " + std::to_string(started.status) + " " + started.body};
  const std::string id = member(started.body, "job");
  struct Job {
    std::string Status, Error;
    static constexpr auto jsonFields() {
      return std::tuple{json::field("status", &Job::Status), json::field("error", &Job::Error)};
    }
  } job;
  Measured m;
  const auto limit = start + std::chrono::minutes(3);
  while (Clock::now() < limit) {
    auto r = c.get("/api/jobs/" + id);
    if (r.status == 200 && !json::Unmarshal(r.body, job) && job.Status != "running") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  m.job = ms(Clock::now() - start);
  if (job.Status != "done") return {-1, -1, "Auftrag " + id + ": " + job.Status + " " + job.Error};
  while (Clock::now() < limit && logged(c, outcome) <= before) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  m.recorded = ms(Clock::now() - start);
  if (logged(c, outcome) <= before) return {-1, -1, "kein Eintrag „" + outcome + "“"};
  return m;
}

// The certbot time of each call, written by the shim around it.
std::vector<double> certbotTimes(const std::string& file) {
  std::vector<double> out;
  std::istringstream in(acmetest::readText(file));
  long long start, end;
  while (in >> start >> end) out.push_back(static_cast<double>(end - start) / 1e6);
  return out;
}

int skip(const std::string& why) {
  std::printf("ssl_issue_bench übersprungen: %s\n", why.c_str());
  return 0;
}

// The whole run on the machine; "" or what went wrong. Everything it starts
// stops when it returns.
std::string measure(const std::string& bin, Measured& first, std::vector<Measured>& renewals) {
  systest::WebServers servers;
  if (base::Error e = servers.start()) return "nginx/PHP-FPM: " + e.text();
  testenv::TempDir scratch;
  acmetest::Pebble pebble;
  if (base::Error e = pebble.start(scratch.path())) return "pebble: " + e.text();
  // The web side's DNS check asks this zone; the loopback address counts
  // as the server's own.
  testenv::DnsZone zone({std::string(kSite) + ",127.0.0.1"});
  if (!zone.running()) return "dnsmasq startet nicht: " + zone.log();

  std::vector<std::string> agentEnv = systest::ReloadSignals();
  for (const auto& e : pebble.certbotEnv()) agentEnv.push_back(e);
  // The agent's PATH is this one behind the suite's fakes: the certbot shim goes first.
  const char* path = std::getenv("PATH");
  ::setenv("PATH", (bin + ":" + (path ? path : "/usr/sbin:/usr/bin:/sbin:/bin")).c_str(), 1);
  std::unique_ptr<testenv::PanelProcess> panel;
  try {
    panel = std::make_unique<testenv::PanelProcess>(
        agentEnv, std::vector<std::string>{"PANEL_PUBLIC_IPS=127.0.0.1", "PANEL_TEST_RESOLVER=" + zone.address()},
        false);
  } catch (const std::exception& e) {
    return std::string("Panel startet nicht: ") + e.what();
  }
  std::unique_ptr<testenv::HttpClient> c;
  try {
    c = panel->loggedIn();
  } catch (const std::exception& e) {
    return e.what();
  }
  const int ready = systest::WebServers::fpmReadyCount();
  auto made = c->post("/api/domains", "{\"domain\":\"" + std::string(kSite) + "\",\"php\":\"8.2\"}");
  if (made.status != 201) return "Domain anlegen: " + std::to_string(made.status) + " " + made.body;
  if (!systest::WebServers::waitFpmReady(ready)) return "PHP-FPM lädt den Pool nicht";

  const std::string site = std::string("/api/domains/") + kSite;
  std::string failure;
  first = issueOnce(*c, site + "/ssl", R"({"email":"admin@kovra-sslbench.test"})",
                    std::string("SSL-Zertifikat für ") + kSite + " ausgestellt");
  if (first.job < 0) failure = first.error;
  for (int i = 0; failure.empty() && i < kRenewals; ++i) {
    Measured m = issueOnce(*c, site + "/ssl/renew", "", std::string("SSL-Zertifikat für ") + kSite + " erneuert");
    if (m.job < 0) failure = m.error;
    renewals.push_back(m);
  }
  if (!failure.empty()) failure += "\n" + panel->agent().logText() + pebble.log();
  for (int i = 0; i < 400; ++i) {
    if (c->request("DELETE", site, "", {}).status != 409) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return failure;
}

}  // namespace

int main() {
  if (::geteuid() != 0) return skip("braucht root (echtes certbot, nginx und PHP-FPM)");
  for (const char* tool : {"nginx", "php-fpm8.2", "certbot", "pebble", "pebble-challtestsrv", "openssl", "curl",
                           "useradd", "runuser"}) {
    if (base::LookPath(tool).empty()) return skip(std::string(tool) + " fehlt");
  }
  if (!testenv::DnsZone::available()) return skip("dnsmasq fehlt");
  if (systest::PortBusy(80) || systest::PortBusy(443)) return skip("Port 80 oder 443 ist belegt");
  if (base::FileExists(std::string("/etc/letsencrypt/live/") + kSite)) return skip("das Zertifikat gibt es schon");

  std::string failure;
  Measured first;
  std::vector<Measured> renewals;
  testenv::TempDir dir;
  const std::string bin = dir.sub("bin"), times = dir.sub("certbot.times");
  {
    systest::WebStackLock lock;  // the system suites rewrite /etc/nginx too
    systest::Snapshot snap;
    systest::KeepWebMachineState(snap);
    (void)base::MkdirAll(bin, 0755);
    acmetest::writeText(bin + "/certbot", "#!/bin/sh\nstart=$(date +%s%N)\n" + base::LookPath("certbot") +
                                              " \"$@\"\nrc=$?\necho \"$start $(date +%s%N)\" >>" + times +
                                              "\nexit $rc\n");
    ::chmod((bin + "/certbot").c_str(), 0755);
    // PHP-FPM and nginx talk on standard error, which they share with this
    // program: kept in a file, shown only when the run fails.
    const std::string noise = dir.sub("servers.log");
    const int terminal = ::dup(2);
    if (const int log = ::open(noise.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644); log >= 0) {
      ::dup2(log, 2);
      ::close(log);
    }
    failure = measure(bin, first, renewals);
    if (terminal >= 0) {
      ::dup2(terminal, 2);
      ::close(terminal);
    }
    if (!failure.empty()) {
      const std::string said = acmetest::readText(noise);
      failure += "\n" + said.substr(said.size() > 4000 ? said.size() - 4000 : 0);
    }
    systest::RemoveUserIfPresent(hostagent::SysUser(kSite));
  }  // the snapshot is put back, then the lock let go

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
  std::vector<double> jobs, recorded, renewalCertbot;
  for (size_t i = 0; i < renewals.size(); ++i) {
    jobs.push_back(renewals[i].job);
    recorded.push_back(renewals[i].recorded);
    renewalCertbot.push_back(certbot[1 + i]);
  }
  const auto line = [](const char* what, double job, double cb, double rec) {
    std::printf("  %-32s %6.0f ms bis Jobende, davon certbot %6.0f ms (%2.0f %%); im Aktivitätslog nach %6.0f ms\n",
                what, job, cb, cb / job * 100.0, rec);
  };
  std::printf("ssl_issue_bench: POST /api/domains/{name}/ssl bis Jobende, gegen pebble\n");
  line("erstes Zertifikat", first.job, certbot[0], first.recorded);
  line(("Erneuerung, Median aus " + std::to_string(renewals.size())).c_str(), median(jobs), median(renewalCertbot),
       median(recorded));
  return 0;
}
