/*
 * Lays out made-up process and passwd files below a Root and checks what the stats code reads from
 * them. procTimes gives the ticks per pid at one moment; the tests change the files, take a second
 * reading and hand both to topBetween together with the seconds between them. No real time has to
 * pass, so the expected shares are exact. The order matters: whatever is written between the two
 * readings is what the CPU figures show.
 */
#include "stats/top.h"

#include <gtest/gtest.h>

#include "stats/fixture.h"

namespace {

using statsfixture::Root;

// /proc/<pid>/stat with the given user and system ticks; the name in
// brackets as the kernel writes it.
std::string statLine(int pid, const std::string& name, uint64_t utime, uint64_t stime) {
  // The two numbers stand in fields 14 and 15 of the line, counted with the pid as 1 and the
  // bracketed name as 2, so a name with blanks or brackets shifts a reader that merely splits at
  // spaces.
  return std::to_string(pid) + " (" + name + ") S 1 1 1 0 -1 4194560 100 0 0 0 " + std::to_string(utime) + " " +
         std::to_string(stime) + " 0 0 20 0 1 0 100 1000000 200 18446744073709551615\n";
}

void layProcess(const Root& root, int pid, const std::string& name, const std::string& uid, const char* rss,
                const std::string& cmdline, uint64_t ticks) {
  // The uid is repeated because the kernel lists the real, effective, saved and filesystem uid
  // there. A null rss leaves the VmRSS line out altogether, which differs from a size of 0.
  const std::string dir = "/proc/" + std::to_string(pid);
  // Taking the rest for the system part keeps the sum exact for odd counts too: 5 ticks become 2
  // and 3.
  root.write(dir + "/stat", statLine(pid, name, ticks / 2, ticks - ticks / 2));
  std::string status = "Name:\t" + name + "\nUmask:\t0022\nState:\tS (sleeping)\nUid:\t" + uid + "\t" + uid +
                       "\t" + uid + "\t" + uid + "\n";
  if (rss) status += std::string("VmRSS:\t  ") + rss + " kB\n";
  root.write(dir + "/status", status + "Threads:\t1\n");
  root.write(dir + "/cmdline", cmdline);
}

void setTicks(const Root& root, int pid, const std::string& name, uint64_t ticks) {
  root.write("/proc/" + std::to_string(pid) + "/stat", statLine(pid, name, ticks / 2, ticks - ticks / 2));
}

TEST(StatsTop, MeasuresSortsAndDescribesTheProcessTable) {
  Root root;
  // One line has no fields at all and must not stop the reading; two names share uid 1000 to show
  // which one is chosen.
  root.write("/etc/passwd",
             "root:x:0:0:root:/root:/bin/bash\nkaputt\nalice:x:1000:1000::/home/alice:/bin/sh\n"
             "alias:x:1000:1000::/home/alias:/bin/sh\n");
  const std::string longArg(400, 'a');
  std::string umlauts;
  // Each "ä" takes two bytes in UTF-8, so this is 400 bytes and byte 300 falls between two
  // characters.
  for (int i = 0; i < 200; ++i) umlauts += "ä";
  // The explicit length is needed, since a string built from the bare literal would end at the
  // first NUL: 10 + 1 + 6 + 1 = 18 bytes.
  layProcess(root, 1, "systemd", "0", "10000", std::string("/sbin/init\0splash\0", 18), 100);
  layProcess(root, 42, "web (x) )y", "1000", "5000", std::string("  php-fpm: pool\0\0", 17), 0);
  layProcess(root, 43, "klein", "0", "100", "", 10);
  layProcess(root, 44, "groß", "4242", "200", longArg, 10);
  layProcess(root, 45, "umlaute", "0", "150", umlauts, 10);
  layProcess(root, 2, "kthreadd", "0", nullptr, "", 0);  // kernel threads have no VmRSS
  layProcess(root, 88, "neu", "0", "300", "", 1000);     // a pid that ended and was reused
  // It has ticks but no status file, so it appears in a reading and yet must be missing from the
  // list.
  root.write("/proc/99/stat", statLine(99, "ohne-status", 0, 0));
  // The folder name is no number; the 7 inside the file must not be taken for a process either.
  root.write("/proc/self/stat", statLine(7, "self", 0, 0));
  root.write("/proc/100/stat", "100 (kurz) S 1 2 3\n");
  root.write("/proc/uptime", "1 1\n");

  stats::UserNames users(root.dir.path() + "/etc/passwd");
  const stats::Sources src = root.sources();
  const stats::ProcTimes before = stats::procTimes(src);
  EXPECT_EQ(before.count(100), 0u) << "a stat line without the tick fields is no process";
  EXPECT_EQ(before.count(7), 0u);
  EXPECT_EQ(before.at(42), 0u);
  EXPECT_EQ(before.at(1), 100u);

  // One second later.
  setTicks(root, 1, "systemd", 110);
  setTicks(root, 42, "web (x) )y", 50);
  setTicks(root, 88, "neu", 10);
  layProcess(root, 77, "spät", "1000", "50", "spaet", 500);  // started during the wait
  const stats::ProcTimes after = stats::procTimes(src);

  // The limit of 100 lies above the number of processes, so nothing is cut off and pids 2 and 99
  // are missing for their own reasons.
  const auto procs = stats::topBetween(src, users, before, after, 1.0, 100);
  std::vector<int> order;
  for (const auto& p : procs) order.push_back(p.PID);
  // Busiest first; equal shares by resident size.
  EXPECT_EQ(order, (std::vector<int>{42, 1, 88, 44, 45, 43, 77}));

  const stats::Proc& web = procs[0];
  EXPECT_EQ(web.Name, "web (x) )y");
  EXPECT_EQ(web.User, "alice");  // the first line of the uid wins
  // 0 to 50 ticks in 1.0 seconds makes 50 percent, that is 100 ticks to a full second of one
  // processor.
  EXPECT_DOUBLE_EQ(web.CPU, 50.0);
  EXPECT_EQ(web.RSS, 5000u * 1024);
  EXPECT_EQ(web.Cmd, "php-fpm: pool");

  const stats::Proc& init = procs[1];
  EXPECT_EQ(init.User, "root");
  EXPECT_DOUBLE_EQ(init.CPU, 10.0);
  EXPECT_EQ(init.Cmd, "/sbin/init splash");

  // Pid 88 went from 1000 to 10 ticks; an unsigned subtraction would wrap to a huge share and put
  // it first.
  EXPECT_EQ(procs[2].CPU, 0) << "ticks that stepped back count nothing";
  EXPECT_EQ(procs[3].User, "4242") << "an unknown uid stays a number";
  EXPECT_EQ(procs[3].Cmd, std::string(300, 'a') + "…");
  EXPECT_EQ(procs[4].Cmd, umlauts.substr(0, 300) + "…");
  EXPECT_EQ(procs[5].Cmd, "");
  // The empty command line leaves no member in the JSON, while a share of 0 is still written; 100
  // kB are 102400 bytes.
  EXPECT_EQ(base::json::Marshal(procs[5]),
            "{\"pid\":43,\"name\":\"klein\",\"user\":\"root\",\"cpu\":0,\"rss\":102400}");
  EXPECT_EQ(procs[6].Name, "spät");
  EXPECT_EQ(procs[6].CPU, 0) << "a process missing from the first reading";

  // Half a second measured gives twice the share.
  EXPECT_DOUBLE_EQ(stats::topBetween(src, users, before, after, 0.5, 1)[0].CPU, 100.0);
  EXPECT_EQ(stats::topBetween(src, users, before, after, 1.0, 2).size(), 2u);
  EXPECT_TRUE(stats::topBetween(src, users, before, after, 1.0, 0).empty());
  Root none;
  EXPECT_TRUE(stats::procTimes(none.sources()).empty());
}

TEST(StatsTop, CommandLinesAreCutAtACharacterBoundary) {
  Root root;
  // The character occupies bytes 300 and 301 counted from 1, so a cut at 300 would leave half of
  // it. It is dropped whole, which leaves 299 bytes before the ellipsis.
  std::string text = std::string(299, 'x') + "ä" + "rest";  // "ä" straddles byte 300
  layProcess(root, 5, "p", "0", "1", text, 0);
  stats::UserNames users(root.dir.path() + "/etc/passwd");
  auto times = stats::procTimes(root.sources());
  // The same reading on both sides makes every difference 0, and the process is listed all the
  // same.
  auto procs = stats::topBetween(root.sources(), users, times, times, 1.0, 1);
  ASSERT_EQ(procs.size(), 1u);
  EXPECT_EQ(procs[0].Cmd, std::string(299, 'x') + "…");
  EXPECT_EQ(procs[0].User, "0") << "no passwd file: the uid itself";
}

TEST(StatsUserNames, UsersAddedLaterAreFound) {
  Root root;
  root.write("/etc/passwd", "root:x:0:0:root:/root:/bin/bash\n");
  stats::UserNames users(root.dir.path() + "/etc/passwd");
  EXPECT_EQ(users.Name("0"), "root");
  // Asking for the unknown uid before the file changes is the point: this miss must not be
  // remembered as the final answer.
  EXPECT_EQ(users.Name("1001"), "1001");
  // A new site's system user appears while the panel runs.
  root.write("/etc/passwd", "root:x:0:0:root:/root:/bin/bash\nw_beispiel:x:1001:1001::/var/www/beispiel:/bin/false\n");
  EXPECT_EQ(users.Name("1001"), "w_beispiel");
  EXPECT_EQ(users.Name("0"), "root");
}

}  // namespace
