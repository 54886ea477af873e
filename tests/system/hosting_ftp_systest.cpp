// FTPS and SFTP through the panel's HTTP interface with the real agent as
// root, Debian's vsftpd and the machine's sshd on high loopback ports: the
// FTPS server is set up by the panel and takes a TLS login and upload only,
// SFTP locks the site's user into its site, an extra account sees only its
// folder (bound there by a mount listed in /etc/fstab), a live session is
// listed and ended, a folder whose real path would add a line of its own
// to /etc/fstab is refused, and a restore of a site leaves its accounts on
// the restored folders, not on the copy set aside for root. An account's
// folder that became a link is mounted neither by a boot (mount -a on the
// panel's fstab lines) nor by the agent's start, each tried in a mount
// namespace of its own; and the start binds an account that an earlier
// build left on a folder set aside to its live folder again.
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/json.h"
#include "base/process.h"
#include "base/text.h"
#include "support/agent_process.h"
#include "support/machine.h"
#include "support/panel_process.h"
#include "support/stack.h"

namespace {

using systest::WaitFor;

const char* const kFTPSite = "kovra-ftp.test";
const char* const kFTPUser = "w_kovra_ftp_test";
const char* const kAccount = "f_kovra_sys";
// A site of its own for the restore, which replaces its public folder whole.
const char* const kRestoreSite = "kovra-rebind.test";
const char* const kRestoreUser = "w_kovra_rebind_test";
const char* const kShopAccount = "f_kovra_shop";
const char* const kLaterAccount = "f_kovra_later";
const char* const kGalleryAccount = "f_kovra_galerie";
const char* const kLinkAccount = "f_kovra_link";
const char* const kPicturesAccount = "f_kovra_bilder";
const char* const kSteadyAccount = "f_kovra_recht";
const char* const kSitePassword = "Site-Passwort-2026";
// Root's, mode 0755 all the way up: sshd refuses a chroot below /tmp.
const char* const kWWW = "/srv/kovra-ftp-systest-www";
const char* const kHomes = "/srv/kovra-ftp";
constexpr int kFTPPort = 2121;
constexpr int kSFTPPort = 2222;

// The site user's password as last set: switching SFTP on again after it
// was off makes a new one.
std::string sitePassword = kSitePassword;

std::string member(const std::string& body, const std::string& name) {
  base::json::Object o;
  if (base::json::Unmarshal(body, o) || !o.has(name)) return "";
  std::string v;
  if (base::json::Unmarshal(o.members().at(name).text, v)) return o.members().at(name).text;
  return v;
}

std::string site() { return std::string(kWWW) + "/" + kFTPSite; }

std::string ownerName(const std::string& path) {
  auto o = systest::OwnerOf(path);
  return o ? o->user : "<missing>";
}

// Every bind mount below the accounts' homes, deepest first.
std::vector<std::string> accountMounts() {
  std::vector<std::string> out;
  for (const auto& line : base::Split(testenv::ReadText("/proc/self/mounts"), "\n")) {
    const auto f = base::Fields(line);
    if (f.size() > 1 && f[1].rfind(std::string(kHomes) + "/", 0) == 0) out.push_back(f[1]);
  }
  std::sort(out.begin(), out.end(), std::greater<>());
  return out;
}

// The id of the mount at point, the last of stacked ones; empty when
// nothing is mounted there.
std::string mountID(const std::string& point) {
  std::string id;
  for (const auto& line : base::Split(testenv::ReadText("/proc/self/mountinfo"), "\n")) {
    const auto f = base::Fields(line);
    if (f.size() > 4 && f[4] == point) id = f[0];
  }
  return id;
}

// The panel's lines of /etc/fstab, as a boot reads them.
std::string panelLines() {
  std::string out;
  for (const auto& line : base::Split(testenv::ReadText("/etc/fstab"), "\n")) {
    if (line.ends_with("# kovra-ftp")) out += line + "\n";
  }
  return out;
}

// A mount namespace of its own, held by a sleeping process, that starts as
// the machine does after a reboot: nothing mounted at the given points.
// Whatever is mounted in it ends with it.
class BootedNamespace {
 public:
  explicit BootedNamespace(const std::vector<std::string>& points) {
    if (holder_.start(base::LookPath("unshare"), {"--mount", "--propagation", "private", "--", "sleep", "600"}, "")) {
      return;
    }
    pid_ = std::to_string(holder_.pid());
    if (!WaitFor([&] { return base::TrimSpace(testenv::ReadText("/proc/" + pid_ + "/comm")) == "sleep"; })) return;
    for (const auto& p : points) {
      for (int i = 0; i < 64 && inside({"umount", "-l", p}).status == 0; ++i) {
      }
    }
    ready_ = true;
  }
  bool ready() const { return ready_; }
  const std::string& pid() const { return pid_; }
  systest::Ran inside(const std::vector<std::string>& command) const {
    std::vector<std::string> args = {"-t", pid_, "-m", "--"};
    args.insert(args.end(), command.begin(), command.end());
    return systest::RunTool("nsenter", args);
  }
  // What the boot does: mount -a, on a copy of the panel's fstab lines.
  systest::Ran mountAll(const std::string& copy) const {
    testenv::WriteText(copy, panelLines());
    return inside({"mount", "-a", "-T", copy});
  }
  // What the namespace shows at a mount point: its mount and its entries.
  std::string shown(const std::string& point) const {
    return inside({"findmnt", "-n", point}).output + inside({"ls", "-A", point}).output;
  }

 private:
  systest::Server holder_{SIGTERM};
  std::string pid_;
  bool ready_ = false;
};

// vsftpd as the unit that the agent's `systemctl restart vsftpd` starts:
// Debian's binary with the panel's configuration, on a test port, without
// the seccomp sandbox that this container does not allow.
std::string vsftpdUnit() {
  return "vsftpd /etc/vsftpd.conf -olisten=YES -olisten_ipv6=NO -olisten_address=127.0.0.1 -olisten_port=" +
         std::to_string(kFTPPort) + " -oseccomp_sandbox=NO -obackground=NO";
}

class FTPSystem : public systest::StackTest<FTPSystem> {
 protected:
  static void SetUpTestSuite() {
    stack = systest::Stack::Open(
        {.asRoot = "drives vsftpd, sshd, users, mounts and /etc/fstab",
         .tools = {"vsftpd", "sshd", "sftp", "sshpass", "curl", "useradd", "findmnt", "unshare", "nsenter"},
         .ports = {kFTPPort, kSFTPPort}},
        systest::kWeb,
        {kAccount, "f_kovra_evil", kShopAccount, kLaterAccount, kGalleryAccount, kLinkAccount, kPicturesAccount,
         kSteadyAccount, kFTPUser, kRestoreUser},
        setUp);
  }

  static std::string setUp(systest::Stack& s) {
    if (!base::FileExists("/etc/ssh/sshd_config.d") || !base::FileExists("/etc/fstab")) {
      return "no /etc/ssh/sshd_config.d or /etc/fstab";
    }
    for (const char* f : {"/etc/vsftpd.conf", "/etc/vsftpd.conf.vor-panel", "/etc/pam.d/kovra-ftp",
                          "/etc/ssh/sshd_config.d/kovra-sftp.conf", "/etc/fstab"}) {
      s.snap().keep(f);
    }
    for (const char* tree : {kWWW, kHomes, "/var/backups/kovra", "/run/vsftpd", "/var/run/vsftpd", "/run/sshd", "/var/log/vsftpd.log"}) {
      s.snap().keepTree(tree);
    }
    if (base::Error e = base::MkdirAll(kWWW, 0755)) return e.text();
    (void)base::MkdirAll("/run/sshd", 0755);
    const std::string units = s.scratch().sub("units");
    (void)base::MkdirAll(units, 0755);
    testenv::WriteText(units + "/vsftpd.run", vsftpdUnit());
    // sshd reads its configuration once: the agent's reload after writing
    // the drop-in becomes a SIGHUP, on which it starts over.
    auto& panel = s.startPanel({std::string("PANEL_WWW=") + kWWW, "FAKE_SYSTEMCTL_UNITS=" + units,
                                "FAKE_SYSTEMCTL_RELOAD_ssh=" + s.scratch().sub("sshd.pid")});
    // The machine's sshd configuration with the panel's drop-in, read anew
    // for every connection.
    sshd = &s.ownServer();
    if (base::Error e = sshd->start("/usr/sbin/sshd",
                                    {"-D", "-e", "-p", std::to_string(kSFTPPort), "-o", "ListenAddress=127.0.0.1", "-o",
                                     "PidFile=" + s.scratch().sub("sshd.pid")},
                                    s.scratch().sub("sshd.pid"))) {
      return "sshd does not start: " + e.text();
    }
    client = panel.loggedIn();
    // The FTPS server is set up once, through the interface; the first test
    // looks at how that went.
    auto started = client->post("/api/ftp/setup", "");
    const std::string job = member(started.body, "job");
    (void)WaitFor(
        [&] {
          auto j = client->get("/api/jobs/" + job);
          setupStatus = member(j.body, "status");
          setupLog = member(j.body, "log");
          return !setupStatus.empty() && setupStatus != "running";
        },
        std::chrono::seconds(60));
    return "";
  }

  static void TearDownTestSuite() {
    client.reset();
    if (stack) {
      const std::string pidFile = stack->scratch().sub("units/vsftpd.pid");
      if (const std::string pid(base::TrimSpace(testenv::ReadText(pidFile))); !pid.empty()) {
        const pid_t p = static_cast<pid_t>(std::atol(pid.c_str()));
        ::kill(p, SIGTERM);
        (void)WaitFor([&] { return ::kill(p, 0) != 0; }, std::chrono::seconds(5));
      }
      // The site's files must never be reached through a mount that is left.
      for (const auto& m : accountMounts()) (void)::umount2(m.c_str(), MNT_DETACH);
    }
    StackTest::TearDownTestSuite();
  }

  static inline systest::Server* sshd = nullptr;
  static inline std::unique_ptr<testenv::HttpClient> client;
  static inline std::string setupStatus, setupLog;

  static testenv::HttpClient& c() { return *client; }

  // Creates the site (once) with SFTP on and a known password.
  static void ensureSite() {
    if (base::FileExists(site())) return;
    auto made = c().post("/api/domains", std::string(R"({"php":"8.2","www":false,"domain":")") + kFTPSite + "\"}");
    ASSERT_EQ(made.status, 201) << made.body;
    auto sftp = c().post(std::string("/api/domains/") + kFTPSite + "/sftp",
                         std::string(R"({"enabled":true,"password":")") + kSitePassword + "\"}");
    ASSERT_EQ(sftp.status, 200) << sftp.body;
    // Back from the restart the drop-in asked for.
    ASSERT_TRUE(WaitFor([] { return systest::PortBusy(kSFTPPort); }));
  }

  // One sftp run with the commands on its standard input.
  static base::ProcessResult sftp(const std::string& user, const std::string& password, const std::string& commands) {
    base::ProcessOptions opts;
    opts.extraEnv = {"SSHPASS=" + password};
    opts.input = commands;
    opts.timeout = std::chrono::seconds(60);
    base::ProcessResult r;
    // sshd may be starting over after a reload.
    for (int i = 0; i < 20; ++i) {
      r = base::RunProcess("sshpass", sftpArgs(user), opts);
      if (r.output.find("Connection refused") == std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    return r;
  }

  static std::vector<std::string> sftpArgs(const std::string& user) {
    return {"-e", "sftp", "-P", std::to_string(kSFTPPort), "-o", "StrictHostKeyChecking=no", "-o",
            "UserKnownHostsFile=/dev/null", "-o", "PubkeyAuthentication=no", "-o", "LogLevel=ERROR",
            user + "@127.0.0.1"};
  }

  // curl over FTP on the test port; tls false tries a plain login.
  static base::ProcessResult ftp(const std::string& user, const std::string& password, const std::vector<std::string>& more,
                                 bool tls = true) {
    std::vector<std::string> args = {"-sS", "--max-time", "30", "-u", user + ":" + password};
    if (tls) {
      args.push_back("--ssl-reqd");
      args.push_back("-k");
    }
    args.insert(args.end(), more.begin(), more.end());
    base::ProcessOptions opts;
    opts.timeout = std::chrono::seconds(60);
    return base::RunProcess("curl", args, opts);
  }

  static std::string ftpURL(const std::string& path) {
    return "ftp://127.0.0.1:" + std::to_string(kFTPPort) + "/" + path;
  }

  // The state a job ends in; log gets its log and error.
  static std::string jobEnd(const testenv::HttpReply& started, std::string* log) {
    const std::string job = member(started.body, "job");
    if (job.empty()) return "keine Job-Nummer: " + started.body;
    std::string status;
    (void)WaitFor(
        [&] {
          auto j = c().get("/api/jobs/" + job);
          status = member(j.body, "status");
          *log = member(j.body, "log") + member(j.body, "error");
          return !status.empty() && status != "running";
        },
        std::chrono::seconds(120));
    return status;
  }

  // The file system's own path of what is mounted at point (the last of
  // stacked mounts), as findmnt names it; empty when nothing is.
  static std::string mountedRoot(const std::string& point) {
    base::ProcessOptions opts;
    opts.mergeStderr = false;
    opts.timeout = std::chrono::seconds(30);
    const auto lines = base::Split(base::TrimSpace(base::RunProcess("findmnt", {"-n", "-o", "FSROOT", point}, opts).output), "\n");
    return lines.empty() ? "" : lines.back();
  }

  // The panel's agent started in ns, as after a boot; it must name each
  // account as bound to no folder and leave its mount point empty.
  static void startIn(const BootedNamespace& ns, const std::map<std::string, std::string>& pointOf) {
    {
      testenv::AgentProcess booted(false, {}, {base::LookPath("nsenter"), "-t", ns.pid(), "-m", "--"});
      for (const auto& [account, point] : pointOf) {
        EXPECT_TRUE(WaitFor([&, a = account] {
          return booted.logText().find("FTP-Zugang " + a + " ist an keinen Ordner gebunden – ") != std::string::npos;
        })) << booted.logText();
        EXPECT_EQ(ns.shown(point), "") << account << " after the start";
      }
    }
    stack->panel().agent().pointHere();
  }
};

TEST_F(FTPSystem, SetupWritesTheServerForTLSOnlyAndStartsIt) {
  ASSERT_EQ(setupStatus, "done") << setupLog;
  EXPECT_NE(setupLog.find("FTP-Server läuft (nur mit TLS)."), std::string::npos) << setupLog;
  const std::string conf = testenv::ReadText("/etc/vsftpd.conf");
  EXPECT_EQ(conf.rfind("# verwaltet von kovra – FTP nur mit TLS (FTPS)\n", 0), 0u) << conf;
  EXPECT_NE(conf.find("userlist_file=" + stack->panel().dir().sub("etc/ftp-users") + "\n"), std::string::npos);
  EXPECT_NE(conf.find("rsa_cert_file=" + stack->panel().dir().sub("etc/tls/cert.pem") + "\n"), std::string::npos);
  EXPECT_TRUE(base::FileExists("/etc/pam.d/kovra-ftp"));
  EXPECT_TRUE(WaitFor([] { return systest::PortBusy(kFTPPort); })) << "vsftpd is not listening";
  auto st = c().get("/api/ftp");
  EXPECT_EQ(member(st.body, "installed"), "true") << st.body;
}

TEST_F(FTPSystem, FTPSLoginAndUploadOnlyWithTLSAndOnlyWhileAllowed) {
  ensureSite();
  ASSERT_TRUE(WaitFor([] { return systest::PortBusy(kFTPPort); })) << "vsftpd is not listening";
  const std::string up = stack->scratch().sub("up.txt");
  testenv::WriteText(up, "über FTPS\n");
  // Not on the allow-list yet.
  EXPECT_NE(ftp(kFTPUser, kSitePassword, {"-T", up, ftpURL("public/up.txt")}).exitCode, 0);
  auto on = c().post(std::string("/api/domains/") + kFTPSite + "/ftp", R"({"on":true})");
  ASSERT_EQ(on.status, 200) << on.body;

  auto sent = ftp(kFTPUser, kSitePassword, {"-T", up, ftpURL("public/up.txt")});
  ASSERT_EQ(sent.exitCode, 0) << sent.output << sent.errors;
  EXPECT_EQ(testenv::ReadText(site() + "/public/up.txt"), "über FTPS\n");
  EXPECT_EQ(ownerName(site() + "/public/up.txt"), kFTPUser);
  // Locked into the site folder: its root is the site's.
  auto listed = ftp(kFTPUser, kSitePassword, {"--list-only", ftpURL("")});
  EXPECT_EQ(listed.exitCode, 0) << listed.output;
  EXPECT_NE(listed.output.find("public"), std::string::npos) << listed.output;
  // A plain login is refused, also with the right password.
  EXPECT_NE(ftp(kFTPUser, kSitePassword, {"--list-only", ftpURL("")}, false).exitCode, 0);
  EXPECT_NE(ftp(kFTPUser, "falsches-Passwort", {"--list-only", ftpURL("")}).exitCode, 0);

  ASSERT_EQ(c().post(std::string("/api/domains/") + kFTPSite + "/ftp", R"({"on":false})").status, 200);
  EXPECT_NE(ftp(kFTPUser, kSitePassword, {"--list-only", ftpURL("")}).exitCode, 0);
}

TEST_F(FTPSystem, SFTPLocksTheSiteUserIntoItsSite) {
  ensureSite();
  EXPECT_NE(testenv::ReadText("/etc/ssh/sshd_config.d/kovra-sftp.conf").find("Match Group kovra-sftp"), std::string::npos);
  const std::string local = stack->scratch().sub("sftp.txt");
  testenv::WriteText(local, "über SFTP\n");
  auto r = sftp(kFTPUser, kSitePassword, "pwd\nls -1 /\nput " + local + " public/sftp.txt\nls /etc\n");
  EXPECT_NE(r.output.find("Remote working directory: /"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("public"), std::string::npos) << r.output;
  EXPECT_EQ(testenv::ReadText(site() + "/public/sftp.txt"), "über SFTP\n") << r.output;
  EXPECT_EQ(ownerName(site() + "/public/sftp.txt"), kFTPUser);
  // No /etc inside the chroot: the machine's files are out of reach.
  EXPECT_EQ(r.output.find("passwd"), std::string::npos) << r.output;
  EXPECT_EQ(r.output.find("ssh_config"), std::string::npos) << r.output;

  // Switched off, the login is refused; on again, it has a new password.
  ASSERT_EQ(c().post(std::string("/api/domains/") + kFTPSite + "/sftp", R"({"enabled":false})").status, 200);
  EXPECT_EQ(sftp(kFTPUser, kSitePassword, "pwd\n").output.find("Remote working directory"), std::string::npos);
  auto again = c().post(std::string("/api/domains/") + kFTPSite + "/sftp", R"({"enabled":true})");
  ASSERT_EQ(again.status, 200) << again.body;
  const std::string fresh = member(again.body, "password");
  ASSERT_EQ(fresh.size(), 20u) << again.body;
  sitePassword = fresh;
  EXPECT_NE(sftp(kFTPUser, fresh, "pwd\n").output.find("Remote working directory: /"), std::string::npos);
  EXPECT_EQ(sftp(kFTPUser, kSitePassword, "pwd\n").output.find("Remote working directory"), std::string::npos);
}

TEST_F(FTPSystem, AnExtraAccountSeesOnlyItsFolderAndIsRemovedWhole) {
  ensureSite();
  // The site user's folder, as one made over SFTP would be.
  const std::string pics = site() + "/public/bilder alt";
  ASSERT_FALSE(base::MkdirAll(pics, 0755));
  testenv::WriteText(pics + "/da.txt", "schon da\n");
  ASSERT_TRUE(systest::UserID(kFTPUser));
  ASSERT_EQ(::chown(pics.c_str(), *systest::UserID(kFTPUser), static_cast<gid_t>(-1)), 0);
  const std::string fstabBefore = testenv::ReadText("/etc/fstab");
  auto made = c().post(std::string("/api/domains/") + kFTPSite + "/accounts",
                       std::string(R"({"name":")") + kAccount +
                           R"(","folder":"/var/www/kovra-ftp.test/public/bilder alt/","sftp":true,"ftp":true,"new":true})");
  ASSERT_EQ(made.status, 200) << made.body;
  const std::string password = member(made.body, "password");
  ASSERT_EQ(password.size(), 20u) << made.body;

  const std::string home = std::string(kHomes) + "/" + kAccount;
  const std::string point = home + "/bilder alt";
  EXPECT_EQ(testenv::ReadText("/etc/fstab"),
            fstabBefore + site() + "/public/bilder\\040alt " + home +
                "/bilder\\040alt none bind,noauto,nofail 0 0 # kovra-ftp\n");
  EXPECT_EQ(accountMounts(), std::vector<std::string>{home + "/bilder\\040alt"});
  EXPECT_EQ(systest::UserID(kAccount), systest::UserID(kFTPUser)) << "the account shares the site's user id";
  auto homeOwner = systest::OwnerOf(home);
  ASSERT_TRUE(homeOwner);
  EXPECT_EQ(homeOwner->user, "root");
  EXPECT_EQ(homeOwner->mode, 0755u);

  const std::string local = stack->scratch().sub("konto.txt");
  testenv::WriteText(local, "vom Zugang\n");
  auto r = sftp(kAccount, password, "ls -1 /\nput " + local + " \"bilder alt/konto.txt\"\nls -1 \"bilder alt\"\n");
  EXPECT_NE(r.output.find("da.txt"), std::string::npos) << r.output;
  EXPECT_EQ(r.output.find("public"), std::string::npos) << "more than the folder is visible: " << r.output;
  EXPECT_EQ(testenv::ReadText(site() + "/public/bilder alt/konto.txt"), "vom Zugang\n") << r.output;
  EXPECT_EQ(ownerName(site() + "/public/bilder alt/konto.txt"), kFTPUser);
  // FTPS too, for the same folder.
  auto listed = ftp(kAccount, password, {"--list-only", ftpURL("bilder%20alt/")});
  EXPECT_EQ(listed.exitCode, 0) << listed.output << listed.errors;
  EXPECT_NE(listed.output.find("konto.txt"), std::string::npos) << listed.output;

  auto gone = c().request("DELETE", std::string("/api/domains/") + kFTPSite + "/accounts/" + kAccount, "", {});
  ASSERT_EQ(gone.status, 200) << gone.body;
  EXPECT_EQ(testenv::ReadText("/etc/fstab"), fstabBefore);
  EXPECT_TRUE(accountMounts().empty());
  EXPECT_FALSE(base::FileExists(home));
  EXPECT_FALSE(systest::UserID(kAccount));
  // The site's files stay.
  EXPECT_EQ(testenv::ReadText(site() + "/public/bilder alt/konto.txt"), "vom Zugang\n");
  EXPECT_EQ(testenv::ReadText(site() + "/public/bilder alt/da.txt"), "schon da\n");
}

TEST_F(FTPSystem, ALiveSessionIsListedAndEnded) {
  ensureSite();
  // A session that stays open: sftp waits for its next command.
  int in[2];
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  std::vector<std::string> args = sftpArgs(kFTPUser);
  args.insert(args.begin(), "sshpass");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ::setenv("SSHPASS", sitePassword.c_str(), 1);
  const pid_t client = ::fork();
  if (client == 0) {
    ::dup2(in[0], 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execvp("sshpass", argv.data());
    ::_exit(127);
  }
  ::unsetenv("SSHPASS");
  ::close(null);
  ::close(in[0]);
  std::string pid, listed;
  const bool seen = WaitFor(
      [&] {
        listed = c().get("/api/sftp/sessions").body;
        base::json::Object o;
        std::vector<base::json::Object> sessions;
        if (base::json::Unmarshal(listed, o) || !o.has("sessions") ||
            base::json::Unmarshal(o.members().at("sessions").text, sessions)) {
          return false;
        }
        for (const auto& s : sessions) {
          std::string user, proto;
          (void)base::json::Unmarshal(s.members().at("user").text, user);
          (void)base::json::Unmarshal(s.members().at("proto").text, proto);
          if (user == kFTPUser && proto == "SFTP") pid = s.members().at("pid").text;
        }
        return !pid.empty();
      },
      std::chrono::seconds(20));
  ASSERT_TRUE(seen) << listed;
  EXPECT_NE(listed.find(R"("domain":"kovra-ftp.test","ip":"127.0.0.1")"), std::string::npos) << listed;

  // Only a session of the named site is ended: not some other process.
  auto other = c().post("/api/sftp/sessions/kick",
                        R"({"pid":)" + std::to_string(sshd->pid()) + R"(,"domain":"kovra-ftp.test"})");
  EXPECT_EQ(other.status, 400);
  EXPECT_EQ(testenv::ErrorOf(other), "Sitzung nicht gefunden – schon beendet?");
  EXPECT_TRUE(sshd->alive());
  auto elsewhere = c().post("/api/sftp/sessions/kick", R"({"pid":)" + pid + R"(,"domain":"anders.test"})");
  EXPECT_EQ(testenv::ErrorOf(elsewhere), "Sitzung nicht gefunden – schon beendet?");

  auto kicked = c().post("/api/sftp/sessions/kick", R"({"pid":)" + pid + R"(,"domain":"kovra-ftp.test"})");
  EXPECT_EQ(kicked.status, 200) << kicked.body;
  const pid_t session = static_cast<pid_t>(std::atol(pid.c_str()));
  EXPECT_TRUE(WaitFor([&] { return ::kill(session, 0) != 0; })) << "the session process still runs";
  // The client notices at its next command, which no longer reaches a server.
  (void)!::write(in[1], "ls\n", 3);
  int status = 0;
  const bool ended = WaitFor([&] { return ::waitpid(client, &status, WNOHANG) == client; }, std::chrono::seconds(15));
  if (!ended) {
    ::kill(client, SIGKILL);
    ::waitpid(client, &status, 0);
  }
  ::close(in[1]);
  EXPECT_TRUE(ended) << "the client is still connected";
  EXPECT_TRUE(WaitFor([&] { return c().get("/api/sftp/sessions").body.find(kFTPUser) == std::string::npos; }));
}

TEST_F(FTPSystem, AFolderThatWouldAddAnFstabLineIsRefused) {
  ensureSite();
  const std::string fstabBefore = testenv::ReadText("/etc/fstab");
  // A folder name of the site user's with a line feed, reached through a
  // link whose own name passes the folder rule.
  const std::string folder = "x\n/dev/sda1 /mnt ext4 defaults 0 0 #";
  ASSERT_FALSE(base::MkdirAll(site() + "/public/" + folder, 0755));
  ASSERT_EQ(::symlink(("public/" + folder).c_str(), (site() + "/neu").c_str()), 0);
  auto refused = c().post(std::string("/api/domains/") + kFTPSite + "/accounts",
                          R"({"name":"f_kovra_evil","folder":"neu","sftp":true,"new":true})");
  EXPECT_EQ(refused.status, 400) << refused.body;
  EXPECT_NE(testenv::ErrorOf(refused).find("Zeilenumbruch"), std::string::npos) << refused.body;
  EXPECT_EQ(testenv::ReadText("/etc/fstab"), fstabBefore);
  EXPECT_TRUE(accountMounts().empty());
  EXPECT_FALSE(systest::UserID("f_kovra_evil"));

  // A link out of the site is refused as well.
  ASSERT_EQ(::symlink("/etc", (site() + "/raus").c_str()), 0);
  auto outside = c().post(std::string("/api/domains/") + kFTPSite + "/accounts",
                          R"({"name":"f_kovra_evil","folder":"raus","sftp":true,"new":true})");
  EXPECT_EQ(testenv::ErrorOf(outside), "der Ordner muss innerhalb der Domain liegen");
  EXPECT_EQ(testenv::ReadText("/etc/fstab"), fstabBefore);
}

// A restore moves the site's public folder into the root-only previous
// state and the restored one into its place; a bind mount stays on the
// folder it was made on. The account of a folder the archive holds must see
// the restored folder, and the account of a folder made after the backup
// must see nothing, not the copy set aside.
TEST_F(FTPSystem, ARestoreBindsTheAccountsToTheRestoredFolders) {
  const std::string domain = kRestoreSite;
  const std::string dir = std::string(kWWW) + "/" + domain;
  auto made = c().post("/api/domains", R"({"php":"8.2","www":false,"domain":")" + domain + "\"}");
  ASSERT_EQ(made.status, 201) << made.body;
  // Both accounts go, whatever the outcome, so that no mount is left on
  // this site for the cases after this one.
  struct Tidy {
    ~Tidy() {
      for (const char* a : {kShopAccount, kLaterAccount, kGalleryAccount}) {
        (void)c().request("DELETE", std::string("/api/domains/") + kRestoreSite + "/accounts/" + a, "", {});
      }
    }
  } tidy;
  const auto uid = systest::UserID(kRestoreUser);
  ASSERT_TRUE(uid);
  const std::string accounts = "/api/domains/" + domain + "/accounts";
  auto shop = c().post(accounts, std::string(R"({"name":")") + kShopAccount +
                                     R"(","folder":"public/shop","sftp":true,"ftp":false,"new":true})");
  ASSERT_EQ(shop.status, 200) << shop.body;
  const std::string shopPassword = member(shop.body, "password");
  testenv::WriteText(dir + "/public/shop/preise.txt", "Stand der Sicherung\n");
  ASSERT_EQ(::chown((dir + "/public/shop/preise.txt").c_str(), *uid, static_cast<gid_t>(-1)), 0);
  // The site user's link to /etc, which the archive keeps as a link.
  const std::string gallery = dir + "/public/galerie";
  ASSERT_EQ(::symlink("/etc", gallery.c_str()), 0);
  ASSERT_EQ(::lchown(gallery.c_str(), *uid, static_cast<gid_t>(-1)), 0);

  const std::string api = "/api/domains/" + domain + "/backups";
  std::string log;
  ASSERT_EQ(jobEnd(c().post(api, R"({"files":true,"dbs":false})"), &log), "done") << log;
  base::json::Object view;
  std::vector<base::json::Object> backups;
  ASSERT_FALSE(base::json::Unmarshal(c().get(api).body, view));
  ASSERT_TRUE(view.has("backups"));
  ASSERT_FALSE(base::json::Unmarshal(view.members().at("backups").text, backups));
  ASSERT_EQ(backups.size(), 1u);
  std::string file;
  ASSERT_FALSE(base::json::Unmarshal(backups[0].members().at("file").text, file));

  // After the backup the file changes, a second account gets a folder that
  // the archive does not hold, and a third one a folder where the archive
  // holds the link.
  testenv::WriteText(dir + "/public/shop/preise.txt", "geändert\n");
  ASSERT_EQ(::unlink(gallery.c_str()), 0);
  auto galleryMade = c().post(accounts, std::string(R"({"name":")") + kGalleryAccount +
                                            R"(","folder":"public/galerie","sftp":true,"ftp":false,"new":true})");
  ASSERT_EQ(galleryMade.status, 200) << galleryMade.body;
  const std::string galleryPoint = std::string(kHomes) + "/" + kGalleryAccount + "/galerie";
  ASSERT_TRUE(mountedRoot(galleryPoint).ends_with("/public/galerie")) << mountedRoot(galleryPoint);
  auto later = c().post(accounts, std::string(R"({"name":")") + kLaterAccount +
                                      R"(","folder":"public/neu","sftp":true,"ftp":false,"new":true})");
  ASSERT_EQ(later.status, 200) << later.body;
  const std::string laterPassword = member(later.body, "password");
  testenv::WriteText(dir + "/public/neu/nach-der-sicherung.txt", "neu\n");
  const std::string shopPoint = std::string(kHomes) + "/" + kShopAccount + "/shop";
  const std::string laterPoint = std::string(kHomes) + "/" + kLaterAccount + "/neu";
  ASSERT_TRUE(mountedRoot(laterPoint).ends_with("/" + domain + "/public/neu")) << mountedRoot(laterPoint);
  const std::string fstabBefore = testenv::ReadText("/etc/fstab");

  ASSERT_EQ(jobEnd(c().post(api + "/restore", R"({"file":")" + file + R"(","files":true,"dbs":false})"), &log),
            "done")
      << log;
  EXPECT_EQ(testenv::ReadText(dir + "/public/shop/preise.txt"), "Stand der Sicherung\n");
  // The lines name the same paths as before.
  EXPECT_EQ(testenv::ReadText("/etc/fstab"), fstabBefore);

  // One mount, of the restored folder itself.
  const std::string root = mountedRoot(shopPoint);
  EXPECT_TRUE(root.ends_with("/" + domain + "/public/shop")) << root;
  EXPECT_EQ(root.find("vor-wiederherstellung"), std::string::npos) << root;
  struct stat mounted, restored;
  ASSERT_EQ(::stat(shopPoint.c_str(), &mounted), 0);
  ASSERT_EQ(::stat((dir + "/public/shop").c_str(), &restored), 0);
  EXPECT_EQ(mounted.st_ino, restored.st_ino);
  EXPECT_EQ(mounted.st_dev, restored.st_dev);
  const std::vector<std::string> mounts = accountMounts();
  EXPECT_EQ(std::count(mounts.begin(), mounts.end(), shopPoint), 1) << base::Join(mounts, "\n");
  const std::string fetched = stack->scratch().sub("preise.txt");
  auto r = sftp(kShopAccount, shopPassword, "get shop/preise.txt " + fetched + "\n");
  EXPECT_EQ(testenv::ReadText(fetched), "Stand der Sicherung\n") << r.output;

  // Nothing at the later account's mount point, and the log says why.
  EXPECT_EQ(mountedRoot(laterPoint), "");
  for (const auto& m : accountMounts()) EXPECT_NE(m, laterPoint);  // not even stacked below
  EXPECT_NE(log.find(std::string("Hinweis: Zugang ") + kLaterAccount +
                     " ist an keinen Ordner gebunden – public/neu gibt es nach der Wiederherstellung nicht mehr"),
            std::string::npos)
      << log;
  auto empty = sftp(kLaterAccount, laterPassword, "ls -1 neu\n");
  EXPECT_EQ(empty.output.find("nach-der-sicherung"), std::string::npos) << empty.output;
  EXPECT_NE(empty.output.find("sftp> ls -1 neu"), std::string::npos) << "the login did not get that far: " << empty.output;

  // The restored link leaves the gallery's account empty too, and so do
  // the next boot and the panel's start after it: their lines stay in
  // /etc/fstab, and mount would follow the link to /etc.
  EXPECT_EQ(mountedRoot(galleryPoint), "");
  EXPECT_NE(log.find(std::string("Hinweis: Zugang ") + kGalleryAccount +
                     " ist an keinen Ordner gebunden – public/galerie ist nach der Wiederherstellung eine Verknüpfung"),
            std::string::npos)
      << log;
  BootedNamespace booted({galleryPoint, laterPoint});
  ASSERT_TRUE(booted.ready());
  auto all = booted.mountAll(stack->scratch().sub("fstab-nach-wiederherstellung"));
  EXPECT_EQ(all.status, 0) << all.output;
  EXPECT_EQ(booted.shown(galleryPoint), "") << "after mount -a";
  EXPECT_EQ(booted.shown(laterPoint), "") << "after mount -a";
  startIn(booted, {{kGalleryAccount, galleryPoint}, {kLaterAccount, laterPoint}});
}

// The site user may swap the folder below its site for a link at any time.
// Neither a boot nor the panel's start may then mount what the link points
// to; a line an earlier build wrote, which the boot took up along the
// link, is taken off at the start and rewritten so that it mounts nothing.
TEST_F(FTPSystem, AFolderSwappedForALinkIsMountedNeitherAtBootNorAtTheStart) {
  ensureSite();
  const std::string gallery = site() + "/public/galerie";
  struct Tidy {
    std::string gallery;
    ~Tidy() {
      (void)c().request("DELETE", std::string("/api/domains/") + kFTPSite + "/accounts/" + kLinkAccount, "", {});
      (void)::unlink(gallery.c_str());
    }
  } tidy{gallery};
  ASSERT_FALSE(base::MkdirAll(gallery, 0755));
  ASSERT_EQ(::chown(gallery.c_str(), *systest::UserID(kFTPUser), static_cast<gid_t>(-1)), 0);
  auto made = c().post(std::string("/api/domains/") + kFTPSite + "/accounts",
                       std::string(R"({"name":")") + kLinkAccount +
                           R"(","folder":"public/galerie","sftp":true,"ftp":false,"new":true})");
  ASSERT_EQ(made.status, 200) << made.body;
  const std::string point = std::string(kHomes) + "/" + kLinkAccount + "/galerie";
  const std::string line = gallery + " " + point + " none bind,noauto,nofail 0 0 # kovra-ftp\n";
  ASSERT_NE(testenv::ReadText("/etc/fstab").find(line), std::string::npos) << testenv::ReadText("/etc/fstab");

  ASSERT_EQ(::rename(gallery.c_str(), (gallery + "-alt").c_str()), 0);
  ASSERT_EQ(::symlink("/etc", gallery.c_str()), 0);
  ASSERT_EQ(::lchown(gallery.c_str(), *systest::UserID(kFTPUser), static_cast<gid_t>(-1)), 0);
  {
    BootedNamespace booted({point});
    ASSERT_TRUE(booted.ready());
    auto all = booted.mountAll(stack->scratch().sub("fstab-link"));
    EXPECT_EQ(all.status, 0) << all.output;
    EXPECT_EQ(booted.shown(point), "") << "after mount -a";
    startIn(booted, {{kLinkAccount, point}});
  }

  const std::string earlier = gallery + " " + point + " none bind,nofail 0 0 # kovra-ftp\n";
  std::string fstab = testenv::ReadText("/etc/fstab");
  fstab.replace(fstab.find(line), line.size(), earlier);
  testenv::WriteText("/etc/fstab", fstab);
  {
    BootedNamespace booted({point});
    ASSERT_TRUE(booted.ready());
    (void)booted.mountAll(stack->scratch().sub("fstab-link-frueher"));
    ASSERT_NE(booted.shown(point).find("passwd"), std::string::npos) << "the earlier line did not mount along the link";
    startIn(booted, {{kLinkAccount, point}});
  }
  EXPECT_NE(testenv::ReadText("/etc/fstab").find(line), std::string::npos) << testenv::ReadText("/etc/fstab");
}

// What a restore of an earlier build left: an account bound to the live
// folder as it was moved into the previous state (root's, mode 0700), a new
// folder in its place and the line of the earlier form. The next start of
// the agent binds the account to the live folder, which it can write to
// again, and leaves a mount that is right alone.
TEST_F(FTPSystem, TheStartBindsAnAccountLeftOnAFolderSetAsideAnew) {
  ensureSite();
  const std::string pictures = site() + "/public/bilder";
  const std::string steady = site() + "/public/recht";
  struct Tidy {
    ~Tidy() {
      for (const char* a : {kPicturesAccount, kSteadyAccount}) {
        (void)c().request("DELETE", std::string("/api/domains/") + kFTPSite + "/accounts/" + a, "", {});
      }
    }
  } tidy;
  const uid_t uid = *systest::UserID(kFTPUser);
  for (const auto& d : {pictures, steady}) {
    ASSERT_FALSE(base::MkdirAll(d, 0755));
    ASSERT_EQ(::chown(d.c_str(), uid, static_cast<gid_t>(-1)), 0);
  }
  std::string password;
  for (const auto& [name, folder] : {std::pair{kPicturesAccount, "public/bilder"}, std::pair{kSteadyAccount, "public/recht"}}) {
    auto made = c().post(std::string("/api/domains/") + kFTPSite + "/accounts",
                         std::string(R"({"name":")") + name + R"(","folder":")" + folder +
                             R"(","sftp":true,"ftp":false,"new":true})");
    ASSERT_EQ(made.status, 200) << made.body;
    if (password.empty()) password = member(made.body, "password");
  }
  const std::string point = std::string(kHomes) + "/" + kPicturesAccount + "/bilder";
  const std::string steadyPoint = std::string(kHomes) + "/" + kSteadyAccount + "/recht";

  const std::string previous = site() + "/vor-wiederherstellung-20260101-120000";
  ASSERT_EQ(::mkdir(previous.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((previous + "/public").c_str(), 0700), 0);
  ASSERT_EQ(::rename(pictures.c_str(), (previous + "/public/bilder").c_str()), 0);
  ASSERT_EQ(::chown((previous + "/public/bilder").c_str(), 0, 0), 0);
  ASSERT_EQ(::mkdir(pictures.c_str(), 02750), 0);
  ASSERT_EQ(::chown(pictures.c_str(), uid, static_cast<gid_t>(-1)), 0);
  std::string fstab = testenv::ReadText("/etc/fstab");
  for (size_t at; (at = fstab.find("bind,noauto,nofail")) != std::string::npos;) fstab.replace(at, 18, "bind,nofail");
  testenv::WriteText("/etc/fstab", fstab);
  ASSERT_NE(mountedRoot(point).find("/vor-wiederherstellung-20260101-120000/public/bilder"), std::string::npos)
      << mountedRoot(point);
  const std::string steadyMount = mountID(steadyPoint);
  ASSERT_FALSE(steadyMount.empty());

  stack->panel().stopAgent();
  stack->panel().agent().start();
  EXPECT_TRUE(WaitFor([&] { return mountedRoot(point).ends_with(std::string("/") + kFTPSite + "/public/bilder"); }))
      << mountedRoot(point);
  const std::vector<std::string> mounts = accountMounts();
  EXPECT_EQ(std::count(mounts.begin(), mounts.end(), point), 1) << base::Join(mounts, "\n");
  EXPECT_EQ(mountID(steadyPoint), steadyMount) << "a mount that was right was made anew";
  EXPECT_NE(stack->panel().agent().logText().find(std::string("FTP-Zugang ") + kPicturesAccount + ": " + pictures +
                                                  " eingehängt"),
            std::string::npos)
      << stack->panel().agent().logText();
  EXPECT_EQ(testenv::ReadText("/etc/fstab").find("bind,nofail"), std::string::npos) << testenv::ReadText("/etc/fstab");

  const std::string local = stack->scratch().sub("bild.txt");
  testenv::WriteText(local, "nach dem Start\n");
  auto r = sftp(kPicturesAccount, password, "put " + local + " bilder/neu.txt\n");
  EXPECT_EQ(testenv::ReadText(pictures + "/neu.txt"), "nach dem Start\n") << r.output;
  EXPECT_EQ(ownerName(pictures + "/neu.txt"), kFTPUser);
}

}  // namespace
