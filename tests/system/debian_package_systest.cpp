// The Debian package as an administrator uses it, as root on this machine:
// made by scripts/package from the tests' build, installed, upgraded,
// removed and purged by apt. There is no systemd here, so the units'
// ExecStart lines are run by the systemctl stand-in (with runuser for
// User=); everything else (account, folders, maintainer scripts, the
// panel, the signed update) is real.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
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
#include "support/testenv.h"
#include "support/update_package.h"

namespace {

const char* const kPanelFolders[] = {"/etc/kovra", "/var/lib/kovra", "/var/log/kovra", "/opt/kovra", "/run/kovra"};
const std::string kBin = "/opt/kovra/bin/kovra";

base::ProcessResult run(const std::string& program, const std::vector<std::string>& args,
                        const std::vector<std::string>& env = {}) {
  base::ProcessOptions opts;
  opts.extraEnv = env;
  opts.timeout = std::chrono::minutes(3);
  return base::RunProcess(program, args, opts);
}

// apt-get as an administrator runs it; it waits for a lock that another
// apt run holds.
base::ProcessResult apt(const std::vector<std::string>& args) {
  std::vector<std::string> full = {"-y", "-q", "-o", "DPkg::Lock::Timeout=300"};
  full.insert(full.end(), args.begin(), args.end());
  return run("/usr/bin/apt-get", full, {"DEBIAN_FRONTEND=noninteractive", "LC_ALL=C"});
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

class DebianPackage : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: it installs a package";
    // Where systemd runs, the package's scripts start and stop the real
    // services: a root agent outside this test's namespace, on the real
    // agent socket. The test never starts real services.
    if (base::EntryExists("/run/systemd/system")) {
      GTEST_SKIP() << "systemd runs here: installing the package would start its real services";
    }
    for (const char* f : kPanelFolders) {
      if (base::EntryExists(f)) GTEST_SKIP() << f << " exists: a panel is installed on this machine";
    }
    if (systest::UserID("kovra") || dpkgStatus() != "") GTEST_SKIP() << "the panel's account or package exists";
    if (!lock_.held()) GTEST_SKIP() << "the web stack lock could not be taken";
    systest::KeepWebMachineState(snap_);
    for (const char* tree : {"/etc/systemd/system", "/var/lib/systemd/deb-systemd-helper-enabled",
                             "/var/lib/systemd/deb-systemd-helper-masked", "/etc/cron.d", "/var/www",
                             "/var/backups/kovra"}) {
      snap_.keepTree(tree);
    }
    for (const char* f : kPanelFolders) snap_.keepTree(f);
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

  // The package of the tests' build, made once for the suite.
  std::string makePackage() {
    if (!debs_) {
      debs_ = std::make_unique<testenv::TempDir>();
      (void)::chmod(debs_->path().c_str(), 0755);  // apt reads the package as its own user
      auto r = run(testenv::SourceDir() + "/scripts/package", {testenv::TestKeyBinary(), debs_->path()});
      EXPECT_EQ(r.exitCode, 0) << r.output;
    }
    return debs_->sub(std::string("kovra_") + base::BuildVersion + "_amd64.deb");
  }

  base::ProcessResult systemctl(const std::vector<std::string>& args) {
    return run(testenv::SourceDir() + "/tests/fakes/systemctl", args, env_);
  }

  // Each unit's ExecStart as systemd would run it, User= through runuser.
  void takeUnits() {
    for (const std::string unit : {"kovra-agent", "kovra"}) {
      const std::string file = "/lib/systemd/system/" + unit + ".service";
      const std::string exec = unitKey(file, "ExecStart"), user = unitKey(file, "User");
      ASSERT_FALSE(exec.empty()) << file;
      testenv::WriteText(work_.sub("units/" + unit + ".run"), (user.empty() ? "" : "runuser -u " + user + " -- ") + exec);
    }
  }

  std::string unitLog(const std::string& unit) { return testenv::ReadText(work_.sub("units/" + unit + ".log")); }
  std::string pidOf(const std::string& unit) { return testenv::ReadText(work_.sub("units/" + unit + ".pid")); }

  bool healthy() { return testenv::HttpClient("https://127.0.0.1:8443").get("/api/health").status == 200; }

  // Processes that run the panel's program, as installed or as shipped.
  std::vector<std::string> panelProcesses() {
    std::vector<std::string> found;
    auto r = run("sh", {"-c",
                        "for d in /proc/[0-9]*; do e=$(readlink $d/exe 2>/dev/null) || continue; "
                        "case $e in /opt/kovra/*|/usr/lib/kovra/*) echo \"${d#/proc/} $e\";; esac; done"});
    for (const auto& line : base::Split(base::TrimSpace(r.output), "\n")) {
      if (!line.empty()) found.push_back(line);
    }
    return found;
  }

  systest::WebStackLock lock_;
  systest::Snapshot snap_;
  testenv::TempDir work_;
  static inline std::unique_ptr<testenv::TempDir> debs_;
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

  // A signed update to the next level (a program that names that level and
  // runs the shipped one) restarts both services.
  const std::string agentBefore = pidOf("kovra-agent"), webBefore = pidOf("kovra");
  testenv::PackageSpec spec;
  spec.requiresLevel = std::stoll(base::BuildLevel);
  spec.level = spec.requiresLevel + 1;
  const std::string shippedLevel = "Stand " + std::to_string(spec.requiresLevel);
  const std::string newLevel = "Stand " + std::to_string(spec.level);
  const std::string newVersion = std::string(base::ProductName) + " " + spec.version + " (" + newLevel + ")";
  spec.files = {{"bin/kovra-amd64",
                 "#!/bin/sh\n"
                 "if [ \"$1\" = version ]; then echo '" + newVersion + "'; exit 0; fi\n"
                 "exec /usr/lib/kovra/kovra \"$@\"\n"}};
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
  // No systemd here, so nginx was not reloaded: the installer says so and
  // what to run later.
  EXPECT_NE(again.output.find("Fehler: Standardseite nicht aktiviert – nginx nicht neu geladen: systemctl: "),
            std::string::npos)
      << again.output;
  EXPECT_NE(again.output.find("Standardseite nicht eingerichtet; später erneut: kovra setup-web"), std::string::npos)
      << again.output;

  // Removal stops everything and keeps the state.
  auto removed = apt({"remove", "kovra"});
  ASSERT_EQ(removed.exitCode, 0) << removed.output;
  EXPECT_EQ(panelProcesses(), std::vector<std::string>{});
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

  // Installed again, both units are unmasked and enabled as before.
  auto back = apt({"install", deb});
  ASSERT_EQ(back.exitCode, 0) << back.output;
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

  auto purged = root.run({testenv::SourceDir() + "/packaging/debian/postrm", "purge"},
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

// An account kovra of another meaning stops the installation before
// anything is unpacked or made.
TEST_F(DebianPackage, AForeignAccountNamedKovraStopsTheInstallation) {
  const std::string deb = makePackage();
  struct Case {
    const char* what;
    std::vector<std::vector<std::string>> make;
    const char* message;
  } cases[] = {
      {"a person's user", {{"useradd", "--no-create-home", "--uid", "1777", "kovra"}},
       "Benutzer kovra gibt es schon, aber nicht als Konto des Panels (uid 1777"},
      {"a group with members", {{"groupadd", "--system", "kovra"}, {"usermod", "-a", "-G", "kovra", "nobody"}},
       "Gruppe kovra gibt es schon, aber nicht als Gruppe des Panels"},
  };
  for (const auto& c : cases) {
    for (const auto& step : c.make) {
      auto r = systest::RunTool(step[0], std::vector<std::string>(step.begin() + 1, step.end()));
      ASSERT_EQ(r.status, 0) << c.what << ": " << r.output;
    }
    auto r = apt({"install", deb});
    EXPECT_NE(r.exitCode, 0) << c.what;
    EXPECT_NE(r.output.find(c.message), std::string::npos) << c.what << ": " << r.output;
    EXPECT_NE(r.output.find("Es wurde nichts installiert."), std::string::npos) << c.what;
    EXPECT_FALSE(installed()) << c.what;
    for (const char* f : kPanelFolders) EXPECT_FALSE(base::EntryExists(f)) << c.what << ": " << f;
    EXPECT_FALSE(base::EntryExists("/usr/lib/kovra")) << c.what;
    if (dpkgStatus() != "") (void)run("dpkg", {"--purge", "kovra"});
    systest::RemoveUserIfPresent("kovra");
    (void)systest::RunTool("groupdel", {"kovra"});
  }
}

}  // namespace
