// Time of one domain.apply by the real agent as root, with 1 and with 200
// sites present, beside the bare `nginx -t` + `php-fpm8.2 -t` on the same
// configuration: the two tests are most of an apply.
// Goal: an apply takes at most 10 % longer than the two tests run one after
// the other, with 1 and with 200 sites (ratio at most 1.10): everything the
// apply does beyond them (user check, folders, writes, reloads, the agent
// call) stays within a tenth of their time.
// Needs root, nginx and php-fpm8.2 (the servers need not run; reloads go to a
// no-op systemctl). Cleans up after itself: site users, pools, sites, links
// and the user database files.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/call.h"
#include "base/json.h"
#include "base/process.h"
#include "hosting/hostagent/sites/domain_spec.h"
#include "hosting/hostagent/sites/domains.h"
#include "support_tempdir.h"

namespace {

using Clock = std::chrono::steady_clock;

const char* const kUserFiles[] = {"/etc/passwd", "/etc/passwd-", "/etc/group", "/etc/group-",
                                  "/etc/shadow", "/etc/shadow-", "/etc/gshadow", "/etc/gshadow-"};

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeFile(const std::string& path, const std::string& content, mode_t mode) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  ::chmod(path.c_str(), mode);
}

bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

std::string name(int i) { return "kovra-bench-" + std::to_string(i) + ".test"; }

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

bool ok(const std::string& program, const std::vector<std::string>& args) {
  base::ProcessResult r = base::RunProcess(program, args);
  return r.failure.empty();
}

// The bare tests on the configuration as it stands, one after the other,
// run as the apply runs them.
double bareTests() {
  const auto start = Clock::now();
  if (!ok("php-fpm8.2", {"-t"}) || !ok("nginx", {"-t"})) std::fprintf(stderr, "Test fehlgeschlagen\n");
  return ms(Clock::now() - start);
}

double applyOnce(const std::string& domain) {
  hostagent::DomainSpec s;
  s.Domain = domain;
  s.PHP = "8.2";
  const auto start = Clock::now();
  if (base::Error e = agent::Call("domain.apply", s)) std::fprintf(stderr, "%s: %s\n", domain.c_str(), e.text().c_str());
  return ms(Clock::now() - start);
}

// Processor time of the agent and the programs it waited for, in ms.
double agentCPU(pid_t agent) {
  std::string stat = readFile("/proc/" + std::to_string(agent) + "/stat");
  std::istringstream in(stat.substr(stat.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 17 && in >> field; ++i) {
    if (i >= 14) ticks += std::stod(field);  // utime, stime, cutime, cstime
  }
  return ticks * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Processor time of this process's finished children, in ms.
double childrenCPU() {
  struct rusage ru;
  ::getrusage(RUSAGE_CHILDREN, &ru);
  auto msOf = [](const struct timeval& tv) { return tv.tv_sec * 1000.0 + tv.tv_usec / 1000.0; };
  return msOf(ru.ru_utime) + msOf(ru.ru_stime);
}

// The machine's load over the last 1, 5 and 15 minutes.
std::string loadAverage() {
  std::string text = readFile("/proc/loadavg");
  size_t end = 0;
  for (int fields = 0; fields < 3 && end != std::string::npos; ++fields) end = text.find(' ', end + 1);
  return text.substr(0, end);
}

// Median and fastest of alternating runs, and the processor time of all of
// them: on a busy machine the wall times wander, the processor time less.
void report(int sites, const std::string& domain, pid_t agent) {
  constexpr int kRounds = 11;
  std::vector<double> apply, bare;
  double applyCPU = 0, bareCPU = 0;
  for (int i = 0; i < kRounds; ++i) {
    double before = agentCPU(agent);
    apply.push_back(applyOnce(domain));
    applyCPU += agentCPU(agent) - before;
    before = childrenCPU();
    bare.push_back(bareTests());
    bareCPU += childrenCPU() - before;
  }
  const double a = median(apply), b = median(bare);
  const double aMin = *std::min_element(apply.begin(), apply.end());
  const double bMin = *std::min_element(bare.begin(), bare.end());
  std::printf(
      "domain.apply mit %3d Sites: %6.1f ms (schnellster %6.1f)   nginx -t + php-fpm8.2 -t nacheinander: %6.1f ms "
      "(schnellster %6.1f)   Verhältnis %.2f, Aufschlag %+5.1f %% (schnellste: %+5.1f %%; Ziel: höchstens +10 %%)   "
      "Last %s\n",
      sites, a, aMin, b, bMin, a / b, (a - b) / b * 100.0, (aMin - bMin) / bMin * 100.0, loadAverage().c_str());
  std::printf("                  Prozessorzeit: domain.apply %6.1f ms, die beiden Tests %6.1f ms   Verhältnis %.2f\n",
              applyCPU / kRounds, bareCPU / kRounds, applyCPU / bareCPU);
  std::fflush(stdout);
}

}  // namespace

int main() {
  if (::geteuid() != 0) {
    std::printf("domain_apply_bench übersprungen: braucht root (echtes nginx und PHP-FPM)\n");
    return 0;
  }
  if (base::LookPath("nginx").empty() || base::LookPath("php-fpm8.2").empty()) {
    std::printf("domain_apply_bench übersprungen: nginx oder php-fpm8.2 fehlt\n");
    return 0;
  }
  for (int i = 0; i < 200; ++i) {
    struct stat st;
    if (::lstat(hostagent::sitePath(name(i)).c_str(), &st) == 0) {
      std::printf("domain_apply_bench übersprungen: %s gibt es schon\n", name(i).c_str());
      return 0;
    }
  }
  // The system suite takes the same lock while it rewrites /etc/nginx.
  const int lock = ::open("/run/lock/kovra-system-web.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock >= 0) (void)::flock(lock, LOCK_EX);

  std::vector<std::pair<bool, std::string>> saved;
  for (const char* f : kUserFiles) saved.emplace_back(exists(f), readFile(f));
  // nginx -t makes its temporary folders and PHP-FPM its log when they are missing.
  std::vector<std::string> byServers = {"/var/lib/nginx/body", "/var/lib/nginx/fastcgi", "/var/lib/nginx/proxy",
                                        "/var/lib/nginx/scgi", "/var/lib/nginx/uwsgi", "/var/log/php8.2-fpm.log"};
  byServers.erase(std::remove_if(byServers.begin(), byServers.end(), exists), byServers.end());

  bench::TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  for (const char* d : {"/etc", "/run", "/log", "/data", "/www", "/bin"}) ::mkdir((dir.path() + d).c_str(), 0755);
  writeFile(dir.path() + "/bin/systemctl", "#!/bin/sh\nexit 0\n", 0755);
  const std::string path = dir.path() + "/bin:" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/sbin:/usr/bin");
  ::setenv("PANEL_ETC", (dir.path() + "/etc").c_str(), 1);
  ::setenv("PANEL_RUN", (dir.path() + "/run").c_str(), 1);
  ::setenv("PANEL_LOG", (dir.path() + "/log").c_str(), 1);
  ::setenv("PANEL_DATA", (dir.path() + "/data").c_str(), 1);
  ::setenv("PANEL_WWW", (dir.path() + "/www").c_str(), 1);
  ::unsetenv("PANEL_DRYRUN");

  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("PATH", path.c_str(), 1);
    ::freopen("/dev/null", "w", stderr);
    ::execl(KOVRA_BINARY, "kovra", "agent", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  for (int i = 0; i < 300 && agent::Call("ping"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));

  (void)applyOnce(name(0));  // the user, the folders and the nginx version probe
  report(1, name(0), pid);
  for (int i = 1; i < 200; ++i) (void)applyOnce(name(i));
  report(200, name(0), pid);

  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  for (int i = 0; i < 200; ++i) {
    for (const auto& f : {hostagent::siteLinkPath(name(i)), hostagent::sitePath(name(i)),
                          hostagent::poolPath("8.2", name(i))}) {
      ::unlink(f.c_str());
    }
  }
  for (size_t i = 0; i < saved.size(); ++i) {
    struct stat st;
    if (!saved[i].first) {
      ::unlink(kUserFiles[i]);
    } else if (::stat(kUserFiles[i], &st) == 0) {
      writeFile(kUserFiles[i], saved[i].second, st.st_mode & 07777);
    }
  }
  for (const auto& p : byServers) (void)::remove(p.c_str());
  if (lock >= 0) {
    ::unlink("/run/lock/kovra-system-web.lock");
    ::close(lock);
  }
  return 0;
}
