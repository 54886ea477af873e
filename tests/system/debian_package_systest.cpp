// The Debian package as an administrator uses it, as root on this machine:
// made by scripts/package from the tests' build, installed, upgraded,
// removed and purged by apt. There is no systemd here, so the units'
// ExecStart lines are run by the systemctl stand-in (with runuser for
// User=); everything else (account, folders, maintainer scripts, the
// panel, the signed update) is real. Where a test needs the scripts to see
// a running systemd, it gives them /run/systemd/system in a mount
// namespace of their own, and the stand-in answers for systemd.
#include <dirent.h>
#include <grp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <memory>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/identity.h"
#include "base/process.h"
#include "base/text.h"
#include "hosting/hostagent/cron/cron_files.h"
#include "hosting/hostagent/ftp/ftps_server.h"
#include "hosting/hostagent/mail/mail_install.h"
#include "support/http_client.h"
#include "support/machine.h"
#include "support/shared_servers.h"
#include "support/testenv.h"
#include "support/update_package.h"

namespace {

const char* const kPanelFolders[] = {"/etc/kovra", "/var/lib/kovra", "/var/log/kovra", "/opt/kovra", "/run/kovra"};
const std::string kBin = "/opt/kovra/bin/kovra";
// The command that makes the account kovra as every build of the package
// has, but for its last words (whether to make the home, and the name).
const std::string kAccountAsThePackageMakesIt =
    "adduser --quiet --system --group --home /var/lib/kovra --shell /usr/sbin/nologin --gecos 'Tarvolo Web-Panel' ";

base::ProcessResult run(const std::string& program, const std::vector<std::string>& args,
                        const std::vector<std::string>& env = {}) {
  base::ProcessOptions opts;
  opts.extraEnv = env;
  opts.timeout = std::chrono::minutes(3);
  return base::RunProcess(program, args, opts);
}

std::vector<std::string> aptArgs(const std::vector<std::string>& args) {
  std::vector<std::string> full = {"/usr/bin/apt-get", "-y", "-q", "-o", "DPkg::Lock::Timeout=300"};
  full.insert(full.end(), args.begin(), args.end());
  return full;
}
const std::vector<std::string> kAptEnv = {"DEBIAN_FRONTEND=noninteractive", "LC_ALL=C"};

// apt's output as lines: apt hands the maintainer scripts a terminal of its
// own, whose lines end in "\r\n".
base::ProcessResult asLines(base::ProcessResult r) {
  r.output = base::ReplaceAll(r.output, "\r\n", "\n");
  return r;
}

// apt-get as an administrator runs it; it waits for a lock that another
// apt run holds.
base::ProcessResult apt(const std::vector<std::string>& args) {
  auto full = aptArgs(args);
  return asLines(run(full[0], std::vector<std::string>(full.begin() + 1, full.end()), kAptEnv));
}

// dpkg's state of the package, "" when dpkg does not know it.
std::string dpkgStatus() {
  base::ProcessOptions opts;
  opts.mergeStderr = false;
  auto r = base::RunProcess("dpkg-query", {"-W", "-f=${db:Status-Status}", "kovra"}, opts);
  return r.exitCode == 0 ? std::string(base::TrimSpace(r.output)) : "";
}

bool installed() { return dpkgStatus() == "installed"; }

// The value of a key in a unit file ("" when absent).
std::string unitKey(const std::string& unitFile, const std::string& key) {
  for (const auto& line : base::Split(testenv::ReadText(unitFile), "\n")) {
    if (line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
  }
  return "";
}

// A TCP listener on every IPv4 address that holds a port for as long as it lives.
class PortHolder {
 public:
  explicit PortHolder(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_, 4) == 0;
  }
  ~PortHolder() { release(); }
  bool ok() const { return ok_; }
  void release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

// A private copy of /etc and /var: overlays on the machine's own, mounted
// afresh in a mount namespace of their own for each command, whose changes
// land in this object's folders and never on the machine.
class PrivateRoot {
 public:
  explicit PrivateRoot(const std::string& dir) : dir_(dir) {
    for (const char* tree : {"etc", "var"}) {
      for (const char* layer : {"up/", "work/"}) {
        if (base::Error e = base::MkdirAll(dir_ + "/" + layer + tree, 0755)) throw std::runtime_error(e.text());
      }
    }
  }
  // Where a file of the copy is put before the first command.
  std::string upper(const std::string& path) const { return dir_ + "/up" + path; }
  void write(const std::string& path, const std::string& text, int mode = 0644) const {
    if (base::Error e = base::MkdirAll(base::Dir(upper(path)), 0755)) throw std::runtime_error(e.text());
    testenv::WriteText(upper(path), text, mode);
  }
  void link(const std::string& path, const std::string& target) const {
    if (base::Error e = base::MkdirAll(base::Dir(upper(path)), 0755)) throw std::runtime_error(e.text());
    if (::symlink(target.c_str(), upper(path).c_str()) != 0) throw std::runtime_error("cannot link " + path);
  }
  base::ProcessResult run(const std::vector<std::string>& command, const std::vector<std::string>& env = {}) const {
    std::string mounts;
    for (const std::string tree : {"etc", "var"}) {
      mounts += "mount -t overlay overlay -o lowerdir=/" + tree + ",upperdir=" + dir_ + "/up/" + tree +
                ",workdir=" + dir_ + "/work/" + tree + " /" + tree + " && ";
    }
    std::vector<std::string> args = {"--mount", "--propagation", "private", "--", "sh", "-c", mounts + "exec \"$@\"",
                                     "private"};
    args.insert(args.end(), command.begin(), command.end());
    return ::run("unshare", args, env);
  }
  bool exists(const std::string& path) const { return run({"test", "-e", path}).exitCode == 0; }

 private:
  std::string dir_;
};

// A website as the panel leaves one: its user, folder, nginx site, pool
// and a backup.
struct SiteFixture {
  std::string user = "w_pkgsite_test";
  std::string folder = "/var/www/pkgsite.test";
  std::vector<std::string> files = {"/var/www/pkgsite.test/public/index.html",
                                    "/etc/nginx/sites-available/kovra-pkgsite.test.conf",
                                    "/etc/php/8.2/fpm/pool.d/kovra-pkgsite.test.conf",
                                    "/var/backups/kovra/pkgsite.test/pkgsite.test-20250304-102000.tar.gz"};
  std::string link = "/etc/nginx/sites-enabled/kovra-pkgsite.test.conf";

  void make() {
    (void)systest::RunTool("useradd", {"--system", "--no-create-home", "--shell", "/usr/sbin/nologin", user});
    (void)base::MkdirAll(folder + "/public", 0755);
    testenv::WriteText(files[0], "<h1>pkgsite.test</h1>\n");
    (void)systest::RunTool("chown", {"-R", user + ":" + user, folder});
    testenv::WriteText(files[1], "# verwaltet von kovra – Änderungen werden überschrieben\nserver { listen 127.0.0.1:9; }\n");
    testenv::WriteText(files[2], "; verwaltet von kovra – Änderungen werden überschrieben\n");
    (void)base::MkdirAll("/var/backups/kovra/pkgsite.test", 0700);
    testenv::WriteText(files[3], "Archiv von pkgsite.test\n", 0600);
    (void)::symlink(files[1].c_str(), link.c_str());
  }
  // Content, owner and mode of every part, to compare before and after.
  std::string state() const {
    std::string out = user + " " + std::to_string(systest::UserID(user).value_or(-1)) + "\n";
    for (const auto& f : files) {
      auto o = systest::OwnerOf(f);
      out += f + " " + (o ? o->user + ":" + o->group + " " + std::to_string(o->mode) : "fehlt") + "\n" +
             testenv::ReadText(f);
    }
    auto l = systest::OwnerOf(link);
    out += link + (l && l->link ? " Link" : " fehlt") + "\n";
    return out;
  }
};

// The target of a link, "" when it cannot be read.
std::string linkTarget(const std::string& path) {
  char buf[4096];
  ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

// A process that runs the panel's program, as installed or as shipped.
struct PanelProcess {
  std::string pid;
  std::string exe;  // as /proc shows it, " (deleted)" once the file is gone
  std::string mountNS;
};

// Those in one PID namespace, this test's unless named ("pid:[…]").
std::vector<PanelProcess> panelProcesses(const std::string& pidNS = linkTarget("/proc/self/ns/pid")) {
  std::vector<PanelProcess> found;
  DIR* proc = ::opendir("/proc");
  if (!proc) return found;
  while (auto* e = ::readdir(proc)) {
    const std::string pid = e->d_name;
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string exe = linkTarget("/proc/" + pid + "/exe");
    if (exe.rfind("/opt/kovra/", 0) != 0 && exe.rfind("/usr/lib/kovra/", 0) != 0) continue;
    if (linkTarget("/proc/" + pid + "/ns/pid") != pidNS) continue;
    found.push_back({pid, exe, linkTarget("/proc/" + pid + "/ns/mnt")});
  }
  ::closedir(proc);
  return found;
}

// What of a panel is on this machine: an installed one, or what a run of
// this suite that was cut off left (it can tell neither from the other, so
// it takes nothing away and says what is in the way).
std::string panelTraces() {
  std::string found;
  auto add = [&](const std::string& what) { found += (found.empty() ? "" : ", ") + what; };
  if (dpkgStatus() != "") add("the package kovra (dpkg: " + dpkgStatus() + ")");
  if (systest::UserID("kovra")) add("the user kovra");
  if (::getgrnam("kovra")) add("the group kovra");
  for (const char* f : kPanelFolders) {
    if (base::EntryExists(f)) add(f);
  }
  for (const auto& p : panelProcesses()) add("process " + p.pid + " (" + p.exe + ")");
  return found;
}

// A git checkout of its own with commits at chosen times (UTC, as
// "2025-03-01T10:00:00Z"): scripts/package and scripts/package-version name
// a build after it when GIT_DIR and GIT_WORK_TREE name it, as for every git
// command.
class Checkout {
 public:
  Checkout() { git({"init", "-q"}); }
  // The new commit's short hash.
  std::string commit(const std::string& when) {
    git({"add", "--all"});
    git({"commit", "-q", "--allow-empty", "-m", "Stand"}, {"GIT_AUTHOR_DATE=" + when, "GIT_COMMITTER_DATE=" + when});
    return std::string(base::TrimSpace(git({"rev-parse", "--short=7", "HEAD"}).output));
  }
  void tag(const std::string& name) { git({"tag", name}); }
  void change() { testenv::WriteText(dir_.sub("neu.txt"), "geändert\n"); }
  std::vector<std::string> env() const { return {"GIT_DIR=" + dir_.sub(".git"), "GIT_WORK_TREE=" + dir_.path()}; }

 private:
  base::ProcessResult git(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
    std::vector<std::string> full = {"-C", dir_.path()};
    full.insert(full.end(), args.begin(), args.end());
    base::ProcessOptions opts;
    opts.extraEnv = {"GIT_CONFIG_NOSYSTEM=1", "GIT_CONFIG_GLOBAL=/dev/null", "GIT_AUTHOR_NAME=Test",
                     "GIT_AUTHOR_EMAIL=test@example.com", "GIT_COMMITTER_NAME=Test",
                     "GIT_COMMITTER_EMAIL=test@example.com"};
    opts.extraEnv.insert(opts.extraEnv.end(), env.begin(), env.end());
    auto r = base::RunProcess("git", full, opts);
    EXPECT_EQ(r.exitCode, 0) << "git " << args[0] << ": " << r.output;
    return r;
  }
  testenv::TempDir dir_;
};

class DebianPackage : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: it installs a package";
    // Where systemd runs, the package's scripts start and stop the real
    // services: a root agent outside this test's namespace, on the real
    // agent socket. The test never starts real services.
    ASSERT_FALSE(base::EntryExists("/run/systemd/system"))
        << "systemd runs here: installing the package would start its real services; the system suite runs "
           "where systemd is not PID 1";
    const std::string traces = panelTraces();
    ASSERT_EQ(traces, "") << "a panel is on this machine, installed or left by a run of these tests that was cut off: "
                          << traces << ". Take it away (apt-get purge kovra; deluser --system kovra; delgroup --system "
                          << "kovra; end the processes; remove the folders named) and run again.";
    ASSERT_TRUE(lock_.held()) << "the web stack lock could not be taken";
    // The package goes where no nginx runs either: the nginx that the suites
    // share ends if an earlier suite started it (the next one to need it
    // starts it again).
    systest::SharedServers::Get().web().nginx.stop();
    systest::KeepWebMachineState(snap_);
    for (const char* tree : {"/etc/systemd/system", "/var/lib/systemd/deb-systemd-helper-enabled",
                             "/var/lib/systemd/deb-systemd-helper-masked", "/etc/cron.d", "/var/www",
                             "/var/backups/kovra"}) {
      snap_.keepTree(tree);
    }
    for (const char* f : kPanelFolders) snap_.keepTree(f);
    // The folder over which a test lays its own /run/systemd/system.
    if (!base::EntryExists("/run/systemd")) snap_.keepTree("/run/systemd");
    ASSERT_EQ(::chmod(work_.path().c_str(), 0755), 0);  // apt reads the package as its own user
    ASSERT_EQ(::mkdir(work_.sub("units").c_str(), 0755), 0);
    env_ = {"PATH=" + testenv::SourceDir() + "/tests/fakes/apt:" + testenv::SourceDir() + "/tests/fakes:" +
                std::string(std::getenv("PATH")),
            "FAKE_SYSTEMCTL_UNITS=" + work_.sub("units"), "FAKE_SYSTEMCTL_LOG=" + work_.sub("units/calls"),
            "FAKE_APT_LOG=" + work_.sub("apt.log")};
    ready_ = true;
  }

  void TearDown() override {
    if (!ready_) return;
    (void)systemctl({"stop", "kovra", "kovra-agent"});
    if (dpkgStatus() != "") (void)run("dpkg", {"--purge", "kovra"});
    systest::RemoveUserIfPresent("kovra");
    systest::RemoveUserIfPresent(site_.user);
    (void)systest::RunTool("groupdel", {"kovra"});
  }

  static void TearDownTestSuite() { debs_.reset(); }

  // scripts/package on a program, into a folder apt can read; "" when it fails.
  static std::string pack(const std::string& program, const std::string& folder,
                          const std::vector<std::string>& env = {}) {
    (void)::chmod(folder.c_str(), 0755);  // apt reads the package as its own user
    base::ProcessOptions opts;
    opts.extraEnv = env;
    opts.mergeStderr = false;
    opts.timeout = std::chrono::minutes(5);
    auto r = base::RunProcess(testenv::SourceDir() + "/scripts/package", {program, folder}, opts);
    EXPECT_EQ(r.exitCode, 0) << r.output << r.errors;
    return r.exitCode == 0 ? std::string(base::TrimSpace(r.output)) : "";
  }

  // The package of the tests' build, made once for the suite.
  std::string makePackage() {
    if (!debs_) {
      debs_ = std::make_unique<testenv::TempDir>();
      deb_ = pack(testenv::TestKeyBinary(), debs_->path());
    }
    return deb_;
  }

  // The maintainer scripts as the package carries them.
  std::string controlScripts() {
    const std::string dir = work_.sub("control");
    if (!base::EntryExists(dir)) {
      auto r = run("dpkg-deb", {"--control", makePackage(), dir});
      EXPECT_EQ(r.exitCode, 0) << r.output;
    }
    return dir;
  }

  base::ProcessResult systemctl(const std::vector<std::string>& args) {
    return run(testenv::SourceDir() + "/tests/fakes/systemctl", args, env_);
  }

  // Each unit's ExecStart as systemd would run it, User= through runuser.
  void takeUnits(const std::string& folder = "/lib/systemd/system") {
    for (const std::string unit : {"kovra-agent", "kovra"}) {
      const std::string file = folder + "/" + unit + ".service";
      const std::string exec = unitKey(file, "ExecStart"), user = unitKey(file, "User");
      ASSERT_FALSE(exec.empty()) << file;
      testenv::WriteText(work_.sub("units/" + unit + ".run"), (user.empty() ? "" : "runuser -u " + user + " -- ") + exec);
    }
  }

  std::string unitLog(const std::string& unit) { return testenv::ReadText(work_.sub("units/" + unit + ".log")); }
  std::string pidOf(const std::string& unit) { return testenv::ReadText(work_.sub("units/" + unit + ".pid")); }

  bool healthy() { return testenv::HttpClient("https://127.0.0.1:8443").get("/api/health").status == 200; }

  // apt-get where the maintainer scripts find systemd running, as on a
  // server: /run/systemd/system and no policy that forbids starting
  // services (a container's /usr/sbin/policy-rc.d), in a mount namespace
  // of their own; the systemctl stand-in on dpkg's PATH starts and stops
  // the units' processes, which stay in that namespace.
  base::ProcessResult aptUnderSystemd(const std::vector<std::string>& args) {
    const std::string allow = work_.sub("policy-rc.d");
    testenv::WriteText(allow, "#!/bin/sh\nexit 0\n", 0755);
    std::vector<std::string> full = {
        "--mount", "--propagation", "private", "--", "sh", "-c",
        "mount -t tmpfs -o mode=0755 tmpfs /run/systemd && mkdir /run/systemd/system && "
        "{ [ ! -e /usr/sbin/policy-rc.d ] || mount --bind \"$1\" /usr/sbin/policy-rc.d; } && shift && exec \"$@\"",
        "systemd", allow};
    const std::string fakes = testenv::SourceDir() + "/tests/fakes";
    for (const auto& a : aptArgs({"-o", "DPkg::Path=" + fakes + "/apt:" + fakes + ":/usr/sbin:/usr/bin:/sbin:/bin"})) {
      full.push_back(a);
    }
    full.insert(full.end(), args.begin(), args.end());
    std::vector<std::string> env = env_;
    env.insert(env.end(), kAptEnv.begin(), kAptEnv.end());
    return asLines(run("unshare", full, env));
  }

  // The version dpkg has of the package, "" when none.
  static std::string debVersion(const std::string& deb = "") {
    base::ProcessOptions opts;
    opts.mergeStderr = false;
    auto r = deb.empty() ? base::RunProcess("dpkg-query", {"-W", "-f=${Version}", "kovra"}, opts)
                         : base::RunProcess("dpkg-deb", {"--field", deb, "Version"}, opts);
    return r.exitCode == 0 ? std::string(base::TrimSpace(r.output)) : "";
  }

  systest::WebStackLock lock_;
  systest::Snapshot snap_;
  testenv::TempDir work_;
  static inline std::unique_ptr<testenv::TempDir> debs_;
  static inline std::string deb_;
  std::vector<std::string> env_;
  SiteFixture site_;
  bool ready_ = false;
};

TEST_F(DebianPackage, InstallsServesUpdatesAndGoesAgainWithoutTouchingTheSites) {
  const std::string deb = makePackage();
  ASSERT_TRUE(base::FileExists(deb)) << deb;
  auto lint = run("lintian", {"--fail-on", "error", deb});
  EXPECT_EQ(lint.exitCode, 0) << lint.output;

  site_.make();
  const std::string siteBefore = site_.state();
  ASSERT_EQ(siteBefore.find(" fehlt"), std::string::npos) << "the site is made whole:\n" << siteBefore;
  const bool distributionDefault = base::EntryExists("/etc/nginx/sites-enabled/default");

  // 8443 taken while the package goes in: the installation says so.
  PortHolder taken(8443);
  ASSERT_TRUE(taken.ok());
  auto in = apt({"install", deb});
  ASSERT_EQ(in.exitCode, 0) << in.output;
  EXPECT_NE(in.output.find("Port 8443 ist schon belegt"), std::string::npos) << in.output;
  EXPECT_NE(in.output.find("PANEL_LISTEN=:9443"), std::string::npos) << in.output;
  EXPECT_NE(in.output.find("Panel: https://"), std::string::npos) << in.output;
  const std::string version = debVersion();
  EXPECT_NE(in.output.find("ist installiert.\nPaket: kovra " + version + "\nPanel: "), std::string::npos) << in.output;
  EXPECT_NE(in.output.find("sudo kovra admin passwd admin"), std::string::npos) << in.output;
  EXPECT_EQ(in.output.find("Passwort:"), std::string::npos) << "no password is made or shown";
  // Without systemd it says how to start both services as their units would.
  for (const char* line : {"  install -d -m 0755 /run/kovra",
                           "  setsid -f /opt/kovra/bin/kovra agent >>/var/log/kovra/kovra-agent.log 2>&1",
                           "  (umask 0027; setsid -f runuser -u kovra -- /opt/kovra/bin/kovra serve "
                           ">>/var/log/kovra/kovra.log 2>&1)"}) {
    EXPECT_NE(in.output.find(line), std::string::npos) << line << in.output;
  }
  // Every dependency is one of Debian's and already here (this namespace has
  // no network to fetch one).
  EXPECT_NE(in.output.find("The following NEW packages will be installed:\n  kovra\n"), std::string::npos) << in.output;

  // The account and the folders.
  struct passwd* pw = ::getpwnam("kovra");
  ASSERT_NE(pw, nullptr);
  EXPECT_LT(pw->pw_uid, 1000u);
  EXPECT_STREQ(pw->pw_dir, "/var/lib/kovra");
  EXPECT_STREQ(pw->pw_shell, "/usr/sbin/nologin");
  struct group* gr = ::getgrgid(pw->pw_gid);
  ASSERT_NE(gr, nullptr);
  EXPECT_STREQ(gr->gr_name, "kovra");
  struct Want {
    const char* path;
    const char* user;
    const char* group;
    mode_t mode;
  } wants[] = {{"/etc/kovra", "root", "kovra", 0750},         {"/etc/kovra/panel.env", "root", "kovra", 0640},
               {"/etc/kovra/tls", "kovra", "kovra", 0700},    {"/var/lib/kovra", "kovra", "kovra", 0750},
               {"/var/log/kovra", "root", "root", 0750},      {"/opt/kovra/bin/kovra", "root", "root", 0755},
               {"/usr/lib/kovra/kovra", "root", "root", 0755}};
  for (const auto& w : wants) {
    auto o = systest::OwnerOf(w.path);
    ASSERT_TRUE(o) << w.path;
    EXPECT_EQ(o->user + ":" + o->group, std::string(w.user) + ":" + w.group) << w.path;
    EXPECT_EQ(o->mode, w.mode) << w.path;
  }
  EXPECT_NE(run("dpkg", {"-S", kBin}).exitCode, 0) << "the running program is the panel's, not dpkg's";
  for (const char* unit : {"kovra.service", "kovra-agent.service"}) {
    EXPECT_TRUE(systest::OwnerOf(std::string("/etc/systemd/system/multi-user.target.wants/") + unit)) << unit << " enabled";
  }

  // The units as systemd reads them, and what they expose.
  auto verify = run("systemd-analyze", {"verify", "/lib/systemd/system/kovra-agent.service",
                                        "/lib/systemd/system/kovra.service"});
  EXPECT_EQ(verify.exitCode, 0) << verify.output;
  EXPECT_EQ(base::TrimSpace(verify.output), "") << verify.output;
  // Whatever ends a service from outside (a signal, SIGTERM answered with a
  // clean exit) brings it back: only a stop through systemd keeps it down.
  // The start limits still end the retries of one that cannot start.
  for (const char* unit : {"kovra-agent", "kovra"}) {
    const std::string file = std::string("/lib/systemd/system/") + unit + ".service";
    EXPECT_EQ(unitKey(file, "Restart"), "always") << unit;
    EXPECT_EQ(unitKey(file, "RestartPreventExitStatus"), "") << unit;
    EXPECT_EQ(unitKey(file, "StartLimitIntervalSec"), "120") << unit;
    EXPECT_EQ(unitKey(file, "StartLimitBurst"), "5") << unit;
  }
  auto security = run("systemd-analyze", {"security", "--offline=true", "--threshold=20",
                                          "/lib/systemd/system/kovra.service"});
  EXPECT_EQ(security.exitCode, 0) << security.output;

  // The first start while the port is still taken fails with the panel's
  // own error line, where the journal would show it.
  takeUnits();
  ASSERT_TRUE(systemctl({"start", "kovra-agent", "kovra"}).failure.empty());
  const std::string refused = "Fehler: HTTPS-Server startet nicht: listen tcp :8443: bind: address already in use";
  EXPECT_TRUE(systest::WaitFor([&] { return unitLog("kovra").find(refused) != std::string::npos; })) << unitLog("kovra");
  taken.release();

  // The first administrator, by the command the installation named.
  auto admin = run("/usr/sbin/kovra", {"admin", "passwd", "admin", "erstes-Passwort-1"}, env_);
  ASSERT_EQ(admin.exitCode, 0) << admin.output;
  EXPECT_EQ(admin.output, "Benutzer: admin\n");
  EXPECT_EQ(systest::OwnerOf("/var/lib/kovra/store.json")->user, "kovra");

  ASSERT_TRUE(systemctl({"start", "kovra"}).failure.empty());
  ASSERT_TRUE(systest::WaitFor([&] { return healthy(); }, std::chrono::seconds(30))) << unitLog("kovra");
  testenv::HttpClient browser("https://127.0.0.1:8443");
  auto login = browser.post("/api/login", R"({"user":"admin","password":"erstes-Passwort-1"})");
  EXPECT_EQ(login.status, 200) << login.body;
  EXPECT_EQ(browser.get("/api/me").status, 200);
  auto sock = systest::OwnerOf("/run/kovra/agent.sock");
  ASSERT_TRUE(sock);
  EXPECT_EQ(sock->user + ":" + sock->group + " " + std::to_string(sock->mode), "root:kovra " + std::to_string(0660));
  for (const auto& [file, mode] : {std::pair{"cert.pem", 0644}, std::pair{"key.pem", 0600}}) {
    auto o = systest::OwnerOf(std::string("/etc/kovra/tls/") + file);
    ASSERT_TRUE(o) << file;
    EXPECT_EQ(o->user + " " + std::to_string(o->mode), "kovra " + std::to_string(mode)) << file;
  }

  // A signed update to the next level (this code built as that level)
  // restarts both services, and the web process answers with that level.
  const std::string agentBefore = pidOf("kovra-agent"), webBefore = pidOf("kovra");
  testenv::PackageSpec spec;
  spec.requiresLevel = std::stoll(base::BuildLevel);
  spec.level = testenv::NextLevel();
  spec.version = testenv::NextLevelVersion();
  const std::string shippedLevel = "Stand " + std::to_string(spec.requiresLevel);
  const std::string newLevel = "Stand " + std::to_string(spec.level);
  const std::string newVersion = std::string(base::ProductName) + " " + spec.version + " (" + newLevel + ")";
  spec.files = {{"bin/kovra-amd64", testenv::ReadText(testenv::NextLevelBinary())}};
  testenv::WritePackage(work_.sub("update.zip"), spec);
  auto update = run(kBin, {"update", work_.sub("update.zip")}, env_);
  ASSERT_EQ(update.exitCode, 0) << update.output;
  EXPECT_NE(update.output.find("Fertig: " + newVersion + " läuft."), std::string::npos) << update.output;
  EXPECT_NE(pidOf("kovra-agent"), agentBefore);
  EXPECT_NE(pidOf("kovra"), webBefore);
  EXPECT_TRUE(healthy());

  // The package again: the newer program of the signed update stays, the
  // state is kept, and with the certificate there the default site is set up.
  const std::string cert = testenv::ReadText("/etc/kovra/tls/cert.pem");
  const std::string settings = "PANEL_LISTEN=:8443\n";
  testenv::WriteText("/etc/kovra/panel.env", settings, 0640);
  auto again = apt({"install", "--reinstall", deb});
  ASSERT_EQ(again.exitCode, 0) << again.output;
  EXPECT_NE(again.output.find("Das installierte Programm (" + newLevel + ") ist neuer als dieses Paket (" +
                              shippedLevel + ") und bleibt."),
            std::string::npos)
      << again.output;
  EXPECT_EQ(again.output.find("ist schon belegt"), std::string::npos) << "the panel's own port is no conflict";
  EXPECT_EQ(run(kBin, {"version"}).output, newVersion + "\n");
  EXPECT_EQ(testenv::ReadText("/etc/kovra/panel.env"), settings);
  EXPECT_EQ(testenv::ReadText("/etc/kovra/tls/cert.pem"), cert);
  EXPECT_NE(testenv::ReadText("/var/lib/kovra/store.json").find("\"admin\""), std::string::npos) << "the store is kept";
  EXPECT_TRUE(systest::OwnerOf("/etc/nginx/sites-enabled/kovra-default.conf")) << again.output;
  // Neither systemd nor nginx runs here: the site is in place for nginx's
  // next start, the set-up says so and the installer asks for nothing more.
  EXPECT_NE(again.output.find("Standardseite für nicht eingerichtete Domains ist eingerichtet; nginx läuft nicht und "
                              "übernimmt sie beim nächsten Start."),
            std::string::npos)
      << again.output;
  EXPECT_EQ(again.output.find("Standardseite nicht"), std::string::npos) << again.output;

  // Removal stops this system's panel and keeps the state. A panel in a
  // container of this host, which /proc shows with the same program path,
  // is not this system's and runs on.
  testenv::TempDir guest;
  systest::Server container(SIGTERM);
  ASSERT_FALSE(container.start("setpriv", {"--pdeathsig", "KILL", "--", "unshare", "--pid", "--fork", "--mount-proc",
                                           "--kill-child", "--", "env", "PANEL_DRYRUN=1", "PANEL_ETC=" + guest.path(),
                                           "PANEL_RUN=" + guest.path(), "PANEL_LOG=" + guest.path(),
                                           "PANEL_DATA=" + guest.path(), "PANEL_OPT=" + guest.path(), kBin, "agent"},
                                 ""));
  std::string guestNS;  // once unshare has made it
  ASSERT_TRUE(systest::WaitFor([&] {
    guestNS = linkTarget("/proc/" + std::to_string(container.pid()) + "/ns/pid_for_children");
    return guestNS != linkTarget("/proc/self/ns/pid") && panelProcesses(guestNS).size() == 1;
  })) << "the container's agent runs";
  const auto here = panelProcesses();
  ASSERT_EQ(here.size(), 2u) << "the agent and the web process of this system";
  for (const auto& p : here) ASSERT_EQ(p.mountNS, linkTarget("/proc/self/ns/mnt")) << p.pid;
  auto removed = apt({"remove", "kovra"});
  ASSERT_EQ(removed.exitCode, 0) << removed.output;
  for (const auto& p : panelProcesses()) ADD_FAILURE() << "still runs: " << p.pid << " " << p.exe;
  const auto guests = panelProcesses(guestNS);
  ASSERT_EQ(guests.size(), 1u) << "the container's agent was ended";
  EXPECT_NE(guests[0].exe.find(" (deleted)"), std::string::npos) << guests[0].exe << ": the program removal took away";
  container.stop();
  EXPECT_FALSE(base::EntryExists(kBin));
  for (const char* kept : {"/var/lib/kovra/store.json", "/etc/kovra/panel.env", "/etc/kovra/tls/cert.pem",
                           "/etc/kovra/tls/key.pem", "/var/log/kovra", "/opt/kovra/backup"}) {
    EXPECT_TRUE(base::EntryExists(kept)) << kept;
  }
  EXPECT_TRUE(systest::UserID("kovra"));
  auto masked = [](const char* unit) {
    char target[64] = {};
    const std::string link = std::string("/etc/systemd/system/") + unit;
    return ::readlink(link.c_str(), target, sizeof target - 1) > 0 && std::string(target) == "/dev/null";
  };
  for (const char* unit : {"kovra.service", "kovra-agent.service"}) EXPECT_TRUE(masked(unit)) << unit;

  // Installed again, both units are unmasked and enabled as before; the
  // account and the panel's files in its home are taken up again.
  auto back = apt({"install", deb});
  ASSERT_EQ(back.exitCode, 0) << back.output;
  EXPECT_NE(back.output.find("Paket: kovra " + version + " (vorher " + version + ")\n"), std::string::npos)
      << back.output;
  for (const char* unit : {"kovra.service", "kovra-agent.service"}) {
    EXPECT_FALSE(masked(unit)) << unit;
    EXPECT_TRUE(systest::OwnerOf(std::string("/etc/systemd/system/multi-user.target.wants/") + unit)) << unit;
  }
  removed = apt({"remove", "kovra"});
  ASSERT_EQ(removed.exitCode, 0) << removed.output;

  // Purging leaves nothing of the panel and every site as it was.
  auto purged = apt({"purge", "kovra"});
  ASSERT_EQ(purged.exitCode, 0) << purged.output;
  for (const char* f : kPanelFolders) EXPECT_FALSE(base::EntryExists(f)) << f;
  for (const char* f : {"/etc/nginx/sites-enabled/kovra-default.conf", "/etc/nginx/sites-available/kovra-default.conf",
                        "/etc/logrotate.d/kovra-web", "/etc/logrotate.d/kovra-cron", "/usr/lib/kovra",
                        "/lib/systemd/system/kovra.service", "/etc/systemd/system/multi-user.target.wants/kovra.service"}) {
    EXPECT_FALSE(base::EntryExists(f)) << f;
  }
  for (const char* unit : {"kovra.service", "kovra-agent.service"}) EXPECT_FALSE(masked(unit)) << unit;
  EXPECT_FALSE(systest::UserID("kovra"));
  EXPECT_EQ(::getgrnam("kovra"), nullptr);
  EXPECT_EQ(base::EntryExists("/etc/nginx/sites-enabled/default"), distributionDefault);
  EXPECT_EQ(site_.state(), siteBefore);
  EXPECT_NE(dpkgStatus(), "installed");
}

// Two builds of one release: the same program level, two Debian versions.
// The later one is an upgrade: it replaces the program, restarts both
// services (the scripts see systemd running), and dpkg names its version.
TEST_F(DebianPackage, ALaterBuildOfTheSameReleaseReplacesTheProgramAndRestartsBothServices) {
  const std::string first = makePackage();
  ASSERT_FALSE(first.empty());
  // A commit after every one of this tree, and the program of the other
  // build of this level (the vendor's key in place of the tests').
  const std::time_t tomorrow = std::time(nullptr) + 24 * 3600;
  std::tm utc{};
  ::gmtime_r(&tomorrow, &utc);
  char when[32], stamp[32];
  std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%SZ", &utc);
  std::strftime(stamp, sizeof stamp, "%Y%m%d.%H%M%S", &utc);
  Checkout later;
  const std::string hash = later.commit(when);
  testenv::TempDir out;
  const std::string second = pack(testenv::KovraBinary(), out.path(), later.env());
  ASSERT_FALSE(second.empty());
  const std::string v1 = debVersion(first), v2 = debVersion(second);
  EXPECT_EQ(v2, std::string(base::BuildVersion) + "+git" + stamp + "." + hash);
  EXPECT_EQ(run("dpkg", {"--compare-versions", v2, "gt", v1}).exitCode, 0) << v1 << " " << v2;

  takeUnits(testenv::SourceDir() + "/packaging/debian");
  auto in = aptUnderSystemd({"install", first});
  ASSERT_EQ(in.exitCode, 0) << in.output;
  ASSERT_TRUE(systest::WaitFor([&] { return healthy(); }, std::chrono::seconds(30)))
      << in.output << testenv::ReadText(work_.sub("units/calls")) << unitLog("kovra-agent") << unitLog("kovra");
  const std::string firstProgram = testenv::ReadText(kBin);
  const auto before = panelProcesses();
  ASSERT_EQ(before.size(), 2u) << "the agent and the web process";

  auto up = aptUnderSystemd({"install", second});
  ASSERT_EQ(up.exitCode, 0) << up.output;
  EXPECT_NE(up.output.find("Unpacking kovra (" + v2 + ") over (" + v1 + ")"), std::string::npos) << up.output;
  EXPECT_NE(up.output.find("Paket: kovra " + v2 + " (vorher " + v1 + ")\n"), std::string::npos) << up.output;
  EXPECT_EQ(debVersion(), v2);
  const std::string program = testenv::ReadText(kBin);
  EXPECT_TRUE(program == testenv::ReadText("/usr/lib/kovra/kovra")) << "the later build's program runs";
  EXPECT_FALSE(program == firstProgram) << "the earlier build's program is gone";
  ASSERT_TRUE(systest::WaitFor([&] { return healthy(); }, std::chrono::seconds(30))) << unitLog("kovra");
  const auto after = panelProcesses();
  ASSERT_EQ(after.size(), 2u);
  for (const auto& p : after) {
    EXPECT_EQ(p.exe, kBin) << p.pid << " runs the replaced file";
    for (const auto& b : before) EXPECT_NE(p.pid, b.pid) << "not restarted";
  }
}

// The Debian version of each build sorts after the one before: the
// release, a later commit, that commit with changes not yet committed, the
// next commit. A checkout git cannot read is never taken for a release.
TEST(DebianPackageVersion, EachBuildSortsAfterTheOneBefore) {
  const std::string script = testenv::SourceDir() + "/scripts/package-version";
  const std::string release = base::BuildVersion;
  auto versionOf = [&](const Checkout& at, const std::string& named = base::BuildVersion) {
    base::ProcessOptions opts;
    opts.extraEnv = at.env();
    opts.mergeStderr = false;
    auto r = base::RunProcess(script, {named}, opts);
    EXPECT_EQ(r.exitCode, 0) << r.errors;
    return std::string(base::TrimSpace(r.output));
  };
  Checkout tree;
  tree.commit("2025-03-01T10:00:00Z");
  tree.tag("v" + release);
  const std::string next = tree.commit("2025-03-01T10:00:05Z");
  tree.tag("v0.0.1");  // another release's name changes nothing
  const std::string built = versionOf(tree);
  tree.change();
  const std::string changed = versionOf(tree);
  const std::string after = tree.commit("2025-03-02T08:30:00Z");

  Checkout atRelease;
  atRelease.commit("2025-03-01T10:00:00Z");
  atRelease.tag("v" + release);
  EXPECT_EQ(versionOf(atRelease), release);
  atRelease.change();
  EXPECT_NE(versionOf(atRelease), release) << "changes not yet committed are no release";

  EXPECT_EQ(built, release + "+git20250301.100005." + next);
  EXPECT_EQ(changed.rfind(built + ".dirty", 0), 0u) << changed;
  const std::string chain[] = {release, built, changed, versionOf(tree)};
  EXPECT_EQ(chain[3], release + "+git20250302.083000." + after);
  for (size_t i = 1; i < std::size(chain); ++i) {
    EXPECT_EQ(base::RunProcess("dpkg", {"--compare-versions", chain[i], "gt", chain[i - 1]}).exitCode, 0)
        << chain[i] << " after " << chain[i - 1];
  }

  base::ProcessOptions unreadable;
  unreadable.extraEnv = {"GIT_DIR=/nonexistent/.git"};
  unreadable.mergeStderr = false;
  auto r = base::RunProcess(script, {release}, unreadable);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.output, "");
  EXPECT_NE(r.errors.find("git kann den Stand dieses Ordners nicht lesen"), std::string::npos) << r.errors;
}

// Purging on a server where the administrator has files of his own named
// kovra-*, databases were deleted and the mail and FTP servers were set up
// through the panel: the panel's own tools and the sites' cron files go,
// the rest stays, and the servers still find what their configuration names.
TEST_F(DebianPackage, PurgeKeepsWhatIsNotThePanelsAndWhatOtherServersStillName) {
  const PrivateRoot root(work_.sub("root"));
  const std::string cert = "/etc/kovra/tls/cert.pem", key = "/etc/kovra/tls/key.pem", users = "/etc/kovra/ftp-users";
  ASSERT_FALSE(systest::SelfSignedCert(root.upper("/etc/kovra/tls"), "panel", "cert.pem", "key.pem"));
  const std::string certText = testenv::ReadText(root.upper(cert));
  // The pair dovecot-core makes on a Debian server, which 10-ssl.conf names.
  ASSERT_FALSE(systest::SelfSignedCert(root.upper("/etc/dovecot/private"), "dovecot", "dovecot.pem", "dovecot.key"));
  std::string dovecotTLS;
  for (const auto& line : base::Split(hostagent::dovecotDropIn("mail.pkgsite.test", cert, key, 5000), "\n")) {
    if (line.rfind("ssl", 0) == 0) dovecotTLS += line + "\n";
  }
  ASSERT_NE(dovecotTLS.find("ssl_cert = <" + cert), std::string::npos) << dovecotTLS;
  root.write(hostagent::kDovecotDropIn, dovecotTLS);
  root.write("/etc/vsftpd.conf", hostagent::vsftpdConfig(cert, key));
  root.write(users, "w_pkgsite_test\n");
  root.write("/etc/kovra/panel.env", "PANEL_LISTEN=:9443\n", 0640);
  auto postconf = root.run({"postconf", "-e", "smtpd_tls_cert_file=" + cert, "smtpd_tls_key_file=" + key});
  ASSERT_EQ(postconf.exitCode, 0) << postconf.output;
  // Left by the freed account, whose number a later user may get.
  ASSERT_EQ(::chown(root.upper(key).c_str(), 64123, 64123), 0);

  hostagent::CronJob job;
  job.ID = "1";
  job.Schedule = "*/5 * * * *";
  job.Type = "cmd";
  job.Command = "echo ok";
  job.Enabled = true;
  struct File {
    std::string path;
    std::string text;
    bool stays;
  } files[] = {
      {"/etc/nginx/sites-available/kovra-intranet.conf", "server { listen 127.0.0.1:9; }\n", true},
      {"/etc/php/8.2/fpm/pool.d/kovra-intranet.conf", "; eigener Pool\n", true},
      {"/etc/cron.d/kovra-admin-own", "0 3 * * * root /usr/local/bin/eigenes\n", true},
      {"/etc/cron.d/kovra-admin_own", "0 4 * * * root /usr/local/bin/eigenes\n", true},
      {"/etc/nginx/sites-available/kovra-pkgsite.test.conf", "# Website\n", true},
      {"/etc/php/8.2/fpm/pool.d/kovra-pkgsite.test.conf", "; Website\n", true},
      {"/var/lib/kovra/db-archive/shop_db-20250304-102000.sql.gz", "Sicherung von shop_db\n", true},
      {"/var/backups/kovra/pkgsite.test/pkgsite.test-20250304-102000.tar.gz", "Archiv von pkgsite.test\n", true},
      {"/etc/nginx/sites-available/kovra-default.conf", "# Standardseite\n", false},
      {"/etc/nginx/sites-available/kovra-pma.conf", "# phpMyAdmin\n", false},
      {"/etc/php/8.2/fpm/pool.d/kovra-pma.conf", "; phpMyAdmin\n", false},
      {"/etc/nginx/sites-available/kovra-webmail.conf", "# Webmail\n", false},
      {"/etc/php/8.2/fpm/pool.d/kovra-webmail.conf", "; Webmail\n", false},
      {hostagent::cronFile("pkgsite.test"), hostagent::cronFileText("pkgsite.test", {job}), false},
      {"/etc/kovra/panel.env", "", false},
      {"/var/lib/kovra/store.json", "{}\n", false},
  };
  for (const auto& f : files) {
    if (!f.text.empty()) root.write(f.path, f.text, 0600);
  }
  for (const std::string name : {"kovra-intranet.conf", "kovra-pma.conf"}) {
    root.link("/etc/nginx/sites-enabled/" + name, "/etc/nginx/sites-available/" + name);
  }
  for (const auto& f : files) ASSERT_TRUE(root.exists(f.path)) << f.path;
  auto before = root.run({"doveconf", "-x", "-n"});
  ASSERT_EQ(before.exitCode, 0) << before.output;

  auto purged = root.run({controlScripts() + "/postrm", "purge"},
                         {"DPKG_MAINTSCRIPT_PACKAGE=kovra", "DPKG_MAINTSCRIPT_NAME=postrm"});
  ASSERT_EQ(purged.exitCode, 0) << purged.output;
  for (const auto& f : files) EXPECT_EQ(root.exists(f.path), f.stays) << f.path;
  EXPECT_TRUE(root.exists("/etc/nginx/sites-enabled/kovra-intranet.conf"));
  EXPECT_FALSE(root.exists("/etc/nginx/sites-enabled/kovra-pma.conf"));

  // Dovecot reads its certificate as it starts (-x reads what "<" names);
  // vsftpd and Postfix have no such test: what they name can be read.
  auto after = root.run({"doveconf", "-x", "-n"});
  EXPECT_EQ(after.exitCode, 0) << after.output;
  EXPECT_EQ(root.run({"cat", cert}).output, certText);
  for (const auto& named : {key, users}) EXPECT_EQ(root.run({"cat", named}).exitCode, 0) << named;
  EXPECT_EQ(base::TrimSpace(root.run({"stat", "-c", "%U:%G %a", key}).output), "root:root 600");
  for (const auto& said : {std::string("Behalten, weil andere Dienste sie noch nennen und ohne sie nicht starten:"),
                           "  " + cert, "  " + key, "  " + users, std::string("  ") + hostagent::kDovecotDropIn,
                           std::string("  /etc/postfix/main.cf"), std::string("  /etc/vsftpd.conf"),
                           std::string("Behalten: /var/lib/kovra/db-archive – die Sicherungen gelöschter Datenbanken")}) {
    EXPECT_NE(purged.output.find(said), std::string::npos) << said << "\n" << purged.output;
  }
}

// An account kovra that the package did not make stops the installation
// before anything is unpacked or made, and stays as it was: a person may
// log in with it, and its files are not the panel's. So does a group kovra
// that has members.
TEST_F(DebianPackage, AForeignAccountNamedKovraStopsTheInstallationAndStaysWhole) {
  const std::string deb = makePackage();
  const std::string panelLike = kAccountAsThePackageMakesIt;
  struct Case {
    const char* what;
    std::string make;  // shell commands
    std::string message;
  } cases[] = {
      {"a person's user", "useradd --no-create-home --uid 1777 kovra",
       "Benutzer kovra gibt es schon, aber nicht als Konto des Panels (uid 1777, "},
      {"a system account made by hand, with a login shell, a password and notes in its home",
       "adduser --quiet --system --group --home /var/lib/kovra --shell /bin/bash kovra\n"
       "echo kovra:Ein-Passwort-123 | chpasswd\n"
       "echo 'meine Notizen' >/var/lib/kovra/notizen.txt",
       "Benutzer kovra gibt es schon, aber nicht als Konto des Panels (Anmelde-Shell /bin/bash, Passwort gesetzt, "
       "ohne Beschreibung)."},
      {"the panel's kind of account with a password", panelLike + "--no-create-home kovra\n"
       "echo kovra:Ein-Passwort-123 | chpasswd",
       "Benutzer kovra gibt es schon, aber nicht als Konto des Panels (Passwort gesetzt)."},
      {"the panel's kind of account with someone's notes beside the panel's store", panelLike + "kovra\n"
       "echo 'meine Notizen' >/var/lib/kovra/notizen.txt\n"
       "echo '{}' >/var/lib/kovra/store.json",
       "In /var/lib/kovra, dem Home-Ordner des Kontos kovra, liegt, was nicht vom Panel ist: notizen.txt."},
      {"a group with members", "groupadd --system kovra\nusermod -a -G kovra nobody",
       "Gruppe kovra gibt es schon, aber nicht als Gruppe des Panels (gid "},
      {"a group that is a user's own", "groupadd --system kovra\n"
       "useradd --system --no-create-home --gid kovra w_pkgmember_test",
       ", Mitglieder w_pkgmember_test)."},
  };
  // The account, its password, its group and its home as they are.
  auto account = [] {
    return systest::RunTool("sh", {"-c", "getent passwd kovra; getent shadow kovra; getent group kovra; "
                                         "ls -lan --time-style=+ /var/lib/kovra; cat /var/lib/kovra/notizen.txt"})
        .output;
  };
  for (const auto& c : cases) {
    auto made = systest::RunTool("sh", {"-ec", c.make});
    ASSERT_EQ(made.status, 0) << c.what << ": " << made.output;
    const std::string before = account();
    std::vector<bool> existed;
    for (const char* f : kPanelFolders) existed.push_back(base::EntryExists(f));

    // dpkg runs the same preinst as apt, in a fraction of apt's time.
    auto r = run("dpkg", {"--install", deb}, {"LC_ALL=C"});
    EXPECT_NE(r.exitCode, 0) << c.what;
    EXPECT_NE(r.output.find(c.message), std::string::npos) << c.what << ": " << r.output;
    EXPECT_NE(r.output.find("Es wurde nichts installiert und nichts geändert."), std::string::npos) << c.what;
    EXPECT_FALSE(installed()) << c.what;
    EXPECT_EQ(account(), before) << c.what;
    for (size_t i = 0; i < std::size(kPanelFolders); ++i) {
      EXPECT_EQ(base::EntryExists(kPanelFolders[i]), existed[i]) << c.what << ": " << kPanelFolders[i];
    }
    EXPECT_FALSE(base::EntryExists("/usr/lib/kovra")) << c.what;

    if (dpkgStatus() != "") (void)run("dpkg", {"--purge", "kovra"});
    systest::RemoveUserIfPresent("kovra");
    systest::RemoveUserIfPresent("w_pkgmember_test");
    (void)systest::RunTool("groupdel", {"kovra"});
    testenv::RemoveAll("/var/lib/kovra");
  }
}

// Purging takes the account only while it is still the package's own, and
// leaves in its home whatever the panel did not make, root's alone once
// the account is gone. An upgrade over an account that is not the
// package's goes on, and says so.
TEST_F(DebianPackage, PurgeTakesTheAccountOnlyWhileItIsThePackagesOwnAndKeepsOthersFiles) {
  const std::string scripts = controlScripts();
  const std::string made = kAccountAsThePackageMakesIt + "--no-create-home kovra";
  struct Case {
    const char* what;
    std::string make;
    bool accountGoes;
    std::string said;
    std::string folder;  // owner and mode of /var/lib/kovra afterwards
  } cases[] = {
      {"the package's own", made, true, "", "root:root 700"},
      {"given a login shell since", made + " && usermod -s /bin/bash kovra", false,
       "Behalten: Benutzer kovra – er ist nicht so, wie das Paket ihn anlegt (Anmelde-Shell /bin/bash)",
       "kovra:kovra 750"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const PrivateRoot root(work_.sub("root" + std::to_string(++n)));
    auto account = root.run({"sh", "-ec", c.make + " && install -d -o kovra -g kovra -m 0750 /var/lib/kovra"});
    ASSERT_EQ(account.exitCode, 0) << c.what << ": " << account.output;
    root.write("/var/lib/kovra/store.json", "{}\n", 0600);
    root.write("/var/lib/kovra/notizen.txt", "meine Notizen\n", 0600);

    auto upgrade = root.run({scripts + "/preinst", "upgrade", "0.22.2"}, {"DPKG_MAINTSCRIPT_PACKAGE=kovra"});
    EXPECT_EQ(upgrade.exitCode, 0) << c.what << ": " << upgrade.output;
    EXPECT_EQ(upgrade.output.find("Hinweis: Benutzer kovra ist nicht das Konto, das das Paket anlegt"),
              c.accountGoes ? std::string::npos : 0u)
        << c.what << ": " << upgrade.output;

    auto purged = root.run({scripts + "/postrm", "purge"},
                           {"DPKG_MAINTSCRIPT_PACKAGE=kovra", "DPKG_MAINTSCRIPT_NAME=postrm"});
    ASSERT_EQ(purged.exitCode, 0) << c.what << ": " << purged.output;
    EXPECT_EQ(root.run({"getent", "passwd", "kovra"}).exitCode == 0, !c.accountGoes) << c.what;
    EXPECT_FALSE(root.exists("/var/lib/kovra/store.json")) << c.what;
    EXPECT_EQ(root.run({"cat", "/var/lib/kovra/notizen.txt"}).output, "meine Notizen\n") << c.what;
    EXPECT_EQ(base::TrimSpace(root.run({"stat", "-c", "%U:%G %a", "/var/lib/kovra"}).output), c.folder) << c.what;
    EXPECT_NE(purged.output.find("Behalten, weil nicht vom Panel angelegt:\n  /var/lib/kovra/notizen.txt\n"),
              std::string::npos)
        << c.what << ": " << purged.output;
    if (!c.said.empty()) {
      EXPECT_NE(purged.output.find(c.said), std::string::npos) << c.what << ": " << purged.output;
    }
  }
}

}  // namespace
