// The live-session monitor: what it reads from ps, ss and sshd -T, which
// processes it takes for sessions of which login, and that ending one
// never reaches a process of another user.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "hosting/hostagent/ftp/sftp_confinement.h"
#include "hosting/hostagent/ftp/sftp_sessions.h"

namespace hostagent {
namespace {

TEST(SSHPort, FirstNumericPortLine) {
  // A port line without a number is passed over, not taken as the answer: "abc" is skipped, 2222
  // wins and the later 2223 is ignored.
  EXPECT_EQ(parseSSHPort("port abc\nport 2222\nport 2223\n"), 2222);
  EXPECT_EQ(parseSSHPort("listenaddress 0.0.0.0:22\npermitrootlogin no\n"), 22);
  EXPECT_EQ(parseSSHPort("port  2201 \n"), 2201);
  // The keyword has to match as a whole word, or "ports 99" would give 99. With no usable line the
  // result falls back to 22.
  EXPECT_EQ(parseSSHPort("port 22x\nports 99\n"), 22);
  EXPECT_EQ(parseSSHPort(""), 22);
}

TEST(LiveSessions, ProcessListLines) {
  // Runs of blanks in the command fold into one. A time that is no number keeps its row with 0
  // seconds, while a line with too few columns is dropped.
  auto rows = parsePS("  12     1   300 sshd: w_a_test@internal-sftp\n 13 12 x vsftpd:   a  b\n  bad line\n");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].pid, 12);
  EXPECT_EQ(rows[0].ppid, 1);
  EXPECT_EQ(rows[0].secs, 300);
  EXPECT_EQ(rows[0].args, "sshd: w_a_test@internal-sftp");
  EXPECT_EQ(rows[1].secs, 0);  // no number
  EXPECT_EQ(rows[1].args, "vsftpd: a b");
}

TEST(LiveSessions, PeersOfSSHD) {
  // One socket can list several pids, and each gets the same peer. The port and the IPv6 brackets
  // are cut off; the last line names sshd but lacks the columns.
  const auto peers = parsePeers(
      "0 0 127.0.0.1:22 203.0.113.7:51234 users:((\"sshd\",pid=100,fd=4),(\"sshd\",pid=101,fd=4))\n"
      "0 0 [::1]:22 [2001:db8::5]:443 users:((\"sshd\",pid=200,fd=4))\n"
      "0 0 127.0.0.1:80 198.51.100.1:4000 users:((\"nginx\",pid=300,fd=9))\n"
      "0 0 short sshd\n");
  EXPECT_EQ(peers, (std::map<int64_t, std::string>{{100, "203.0.113.7"}, {101, "203.0.113.7"}, {200, "2001:db8::5"}}));
}

TEST(LiveSessions, TitlesOfTheGivenLoginsOnly) {
  const std::vector<psRow> rows = {
      {10, 1, 900, "/usr/sbin/sshd -D"},
      {20, 10, 60, "sshd: w_a_test [priv]"},
      {21, 20, 59, "sshd: w_a_test@internal-sftp"},
      {30, 10, 5, "sshd-session: f_bilder@notty"},
      {40, 1, 700, "vsftpd: 198.51.100.4/w_a_test: IDLE"},
      // vsftpd's title of someone not asked for is not tried as an sshd one
      {41, 1, 700, "vsftpd: 198.51.100.4/w_b_test: sshd: w_a_test@notty"},
      {50, 10, 3, "sshd: w_a_test@pts/0"},
      {60, 10, 3, "sshd: w_other@internal-sftp"},
  };
  const std::map<int64_t, std::string> peers = {{20, "203.0.113.9"}, {30, "2001:db8::1"}};
  // Pid 21 has no peer of its own and takes the address of its parent 20, whose [priv] title is no
  // session itself. The vsftpd address comes from the title. Pid 50 sits on a terminal and is left
  // out.
  const auto got = matchSessions(rows, peers, {{"w_a_test", "a.test"}, {"f_bilder", "a.test"}});
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(base::json::Marshal(got),
            R"([{"pid":21,"proto":"SFTP","user":"w_a_test","domain":"a.test","ip":"203.0.113.9","seconds":59},)"
            R"({"pid":30,"proto":"SFTP","user":"f_bilder","domain":"a.test","ip":"2001:db8::1","seconds":5},)"
            R"({"pid":40,"proto":"FTPS","user":"w_a_test","domain":"a.test","ip":"198.51.100.4","seconds":700}])");
  EXPECT_TRUE(matchSessions(rows, peers, {}).empty());
}

// A child that only waits to be ended.
pid_t sleeper() {
  const pid_t pid = ::fork();
  // The child must not return from here, or it would run the remaining tests a second time.
  if (pid == 0) {
    ::pause();
    ::_exit(0);
  }
  return pid;
}

bool reaped(pid_t pid, int& status) {
  // Polls for about 5 seconds (500 times 10 ms), so a child that was not ended fails the test
  // instead of hanging it.
  for (int i = 0; i < 500; ++i) {
    if (::waitpid(pid, &status, WNOHANG) == pid) return true;
    ::usleep(10000);
  }
  return false;
}

TEST(LiveSessions, EndedOnlyWhenRunningAsTheSitesUser) {
  const pid_t pid = sleeper();
  // A failed fork gives -1, and kill with -1 signals every process the caller may reach, so the
  // test must stop here.
  ASSERT_GT(pid, 0);
  auto other = endSessionOf(pid, ::getuid() + 4242);
  ASSERT_FALSE(other.err) << other.err.text();
  EXPECT_FALSE(other.value);
  EXPECT_EQ(::kill(pid, 0), 0) << "a process of another user was hit";

  auto own = endSessionOf(pid, ::getuid());
  ASSERT_FALSE(own.err) << own.err.text();
  EXPECT_TRUE(own.value);
  int status = 0;
  ASSERT_TRUE(reaped(pid, status));
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
  // Gone now: nothing to end, and no error either.
  auto gone = endSessionOf(pid, ::getuid());
  EXPECT_FALSE(gone.err);
  EXPECT_FALSE(gone.value);
}

}  // namespace
}  // namespace hostagent
