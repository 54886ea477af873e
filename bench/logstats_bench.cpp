// Access statistics over a generated log of 2 million lines (seeded, so
// every run reads the same text), once as one plain file and once rotated
// into daily files, all but the two newest gzip-compressed: lines per
// processor second of the panel with one reader, against an awk pass that
// counts the same figures (and must arrive at the panel's) and against
// goaccess over the same log, each the median of several runs; the panel's
// lines per second with all processors; the machine's load beside them.
// Goal: per processor second at least 50 times goaccess. Also the peak
// memory of a computation against the number of distinct visitors, and the
// overview of many sites through the agent's action.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "agent/registry.h"
#include "base/files.h"
#include "base/process.h"
#include "hosting/hostagent/init.h"
#include "hosting/hostagent/logstats/compute_stats.h"
#include "hosting/hostagent/logstats/stats_acc.h"
#include "support_tempdir.h"

namespace {

constexpr int kLines = 2000000;
constexpr int kDays = 30;

// xorshift64*: the same sequence on every machine.
struct Rand {
  uint64_t s;
  uint64_t next() {
    s ^= s >> 12;
    s ^= s << 25;
    s ^= s >> 27;
    return s * 0x2545F4914F6CDD1DULL;
  }
  size_t below(size_t n) { return static_cast<size_t>(next() % n); }
  // Small values far more often than large ones, as with real pages.
  size_t skewed(size_t n) {
    const double u = static_cast<double>(next() >> 11) / 9007199254740992.0;
    return static_cast<size_t>(u * u * u * static_cast<double>(n));
  }
};

struct Generator {
  Rand rnd{0x5eed5eed1234ULL};
  std::vector<std::string> addrs, agents, paths, referrers;
  int64_t start, step;

  bool uniform;  // addresses drawn evenly: as many distinct visitors as can be

  Generator(size_t visitors, int64_t now, bool evenly = false) : uniform(evenly) {
    for (size_t i = 0; i < visitors; ++i) {
      addrs.push_back(std::to_string(1 + rnd.below(223)) + "." + std::to_string(rnd.below(256)) + "." +
                      std::to_string(rnd.below(256)) + "." + std::to_string(1 + rnd.below(254)));
    }
    const char* browsers[] = {
        "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/126.0.0.0 Safari/537.36",
        "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/126.0.0.0 Safari/537.36 Edg/126.0.0.0",
        "Mozilla/5.0 (X11; Linux x86_64; rv:128.0) Gecko/20100101 Firefox/128.0",
        "Mozilla/5.0 (Macintosh; Intel Mac OS X 14_5) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.5 Safari/605.1.15",
        "Mozilla/5.0 (iPhone; CPU iPhone OS 17_5 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.5 Mobile/15E148 Safari/604.1",
        "Mozilla/5.0 (Linux; Android 14; SM-S918B) AppleWebKit/537.36 (KHTML, like Gecko) SamsungBrowser/25.0 Chrome/121.0.0.0 Mobile Safari/537.36",
        "Mozilla/5.0 (iPad; CPU OS 17_5 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.5 Mobile/15E148 Safari/604.1",
        "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/126.0.0.0 Safari/537.36 OPR/111.0.0.0",
    };
    const char* bots[] = {
        "Mozilla/5.0 (compatible; Googlebot/2.1; +http://www.google.com/bot.html)",
        "Mozilla/5.0 (compatible; bingbot/2.0; +http://www.bing.com/bingbot.htm)",
        "Mozilla/5.0 (compatible; AhrefsBot/7.0; +http://ahrefs.com/robot/)",
        "curl/8.5.0",
        "python-requests/2.31.0",
        "-",
    };
    // Browser versions multiply the agents, as in a real log.
    for (int v = 0; v < 12; ++v)
      for (const char* b : browsers) agents.push_back(std::string(b) + (v ? " v" + std::to_string(v) : ""));
    for (const char* b : bots) agents.push_back(b);
    const char* kinds[] = {"", ".css", ".js", ".png", ".jpg", ".php", "/", ".html", ".woff2", ".svg"};
    for (int i = 0; i < 3000; ++i) {
      paths.push_back("/" + std::string(i % 7 ? "blog" : "shop") + "/item-" + std::to_string(i) + kinds[i % 10]);
    }
    referrers.push_back("-");
    for (int i = 0; i < 300; ++i) referrers.push_back("https://site" + std::to_string(i) + ".example/page");
    referrers.push_back("https://www.bench.example/");
    start = now - kDays * 86400 + 3600;
    step = (kDays * 86400 - 7200) / kLines;
  }

  void append(std::string& out, int i) {
    static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const int64_t t = start + static_cast<int64_t>(i) * step;
    int y, m, d;
    base::CivilFromDays(t / 86400, y, m, d);
    const int64_t sec = t % 86400;
    char when[40];
    std::snprintf(when, sizeof when, "%02d/%s/%04d:%02d:%02d:%02d +0000", d, months[m - 1], y,
                  static_cast<int>(sec / 3600), static_cast<int>(sec / 60 % 60), static_cast<int>(sec % 60));
    const size_t r = rnd.below(100);
    const int status = r < 84 ? 200 : r < 89 ? 304 : r < 92 ? 301 : r < 97 ? 404 : r < 99 ? 500 : 206;
    const bool bot = rnd.below(100) < 15;
    const std::string& agent = bot ? agents[agents.size() - 1 - rnd.below(6)] : agents[rnd.skewed(agents.size() - 6)];
    const std::string& ref = rnd.below(100) < 55 ? referrers[0] : referrers[rnd.skewed(referrers.size())];
    out += addrs[uniform ? rnd.below(addrs.size()) : rnd.skewed(addrs.size())];
    out += " - - [";
    out += when;
    out += "] \"";
    out += rnd.below(100) < 4 ? "POST " : "GET ";
    out += paths[rnd.skewed(paths.size())];
    if (rnd.below(100) < 10) out += "?utm_source=news&id=" + std::to_string(rnd.below(1000));
    out += " HTTP/1.1\" ";
    out += std::to_string(status);
    out += ' ';
    out += std::to_string(200 + rnd.below(60000));
    out += " \"";
    out += ref;
    out += "\" \"";
    out += agent;
    out += "\"\n";
  }
  int dayOf(int i) const { return static_cast<int>((start + static_cast<int64_t>(i) * step) / 86400); }
};

void writeGz(const std::string& path, const std::string& text) {
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_raw(a);
  archive_write_open_filename(a, path.c_str());
  archive_entry* e = archive_entry_new();
  archive_entry_set_pathname(e, "log");
  archive_entry_set_filetype(e, AE_IFREG);
  archive_entry_set_size(e, static_cast<la_int64_t>(text.size()));
  archive_write_header(a, e);
  archive_write_data(a, text.data(), text.size());
  archive_entry_free(e);
  archive_write_close(a);
  archive_write_free(a);
}

void writePlain(const std::string& path, const std::string& text) {
  FILE* f = std::fopen(path.c_str(), "wb");
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
}

void touch(const std::string& path, int64_t t) {
  const struct timespec times[2] = {{static_cast<time_t>(t), 0}, {static_cast<time_t>(t), 0}};
  ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

// One plain log and the same lines rotated by day, newest first.
void writeLogs(const std::string& plainDir, const std::string& rotatedDir, size_t visitors, int64_t now,
               uint64_t& plainBytes, uint64_t& gzBytes, bool evenly = false) {
  Generator g(visitors, now, evenly);
  FILE* plain = std::fopen((plainDir + "/access.log").c_str(), "wb");
  std::string day;
  int current = g.dayOf(0);
  std::vector<std::pair<int, std::string>> days;
  std::string chunk;
  for (int i = 0; i < kLines; ++i) {
    if (g.dayOf(i) != current) {
      days.emplace_back(current, std::move(day));
      day.clear();
      current = g.dayOf(i);
    }
    chunk.clear();
    g.append(chunk, i);
    day += chunk;
    std::fwrite(chunk.data(), 1, chunk.size(), plain);
  }
  days.emplace_back(current, std::move(day));
  std::fclose(plain);
  plainBytes = 0;
  gzBytes = 0;
  for (size_t k = 0; k < days.size(); ++k) {
    const size_t age = days.size() - 1 - k;  // 0 = today
    const std::string name = age == 0 ? "access.log" : age == 1 ? "access.log.1" : "access.log." + std::to_string(age) + ".gz";
    const std::string path = rotatedDir + "/" + name;
    plainBytes += days[k].second.size();
    if (age >= 2) {
      writeGz(path, days[k].second);
      struct stat st;
      if (::stat(path.c_str(), &st) == 0) gzBytes += static_cast<uint64_t>(st.st_size);
    } else {
      writePlain(path, days[k].second);
    }
    touch(path, static_cast<int64_t>(days[k].first) * 86400 + 86399);
  }
}

double seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

double cpuSeconds(int who) {
  struct rusage ru {};
  ::getrusage(who, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

std::string load() {
  double l[3] = {0, 0, 0};
  if (::getloadavg(l, 3) != 3) return "?";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f %.2f %.2f", l[0], l[1], l[2]);
  return buf;
}

// The figures of the period that the awk pass counts as well.
struct Totals {
  int64_t requests = 0, pageviews = 0, visitors = 0, bytes = 0, bots = 0, s2 = 0, s3 = 0, s4 = 0, s5 = 0;
  bool operator==(const Totals&) const = default;
};

std::string text(const Totals& t) {
  char buf[256];
  std::snprintf(buf, sizeof buf, "%lld Anfragen, %lld Seitenaufrufe, %lld Besucher-Tage, %lld Bytes, %lld Bots, %lld/%lld/%lld/%lld 2xx-5xx",
                static_cast<long long>(t.requests), static_cast<long long>(t.pageviews),
                static_cast<long long>(t.visitors), static_cast<long long>(t.bytes), static_cast<long long>(t.bots),
                static_cast<long long>(t.s2), static_cast<long long>(t.s3), static_cast<long long>(t.s4),
                static_cast<long long>(t.s5));
  return buf;
}

struct Measured {
  double wall = 0;  // median seconds of a computation
  double cpu = 0;   // median processor seconds of a computation
  long maxRSSKiB = 0;
  Totals totals;
};

// In a child process of its own, so that its peak memory is its own.
Measured measure(const std::string& domain, unsigned threads, int runs) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    Measured m;
    std::vector<double> walls, cpus;
    for (int r = 0; r < runs; ++r) {
      hostagent::statsOptions opt;
      opt.threads = threads;
      const double c0 = cpuSeconds(RUSAGE_SELF);
      const auto t0 = std::chrono::steady_clock::now();
      auto s = hostagent::computeStats(domain, kDays, opt);
      walls.push_back(seconds(t0));
      cpus.push_back(cpuSeconds(RUSAGE_SELF) - c0);
      const hostagent::Day& t = s.value.Total;
      m.totals = Totals{t.Requests, t.Pageviews, t.Visitors, t.Bytes, t.Bots, t.S2, t.S3, t.S4, t.S5};
    }
    m.wall = median(walls);
    m.cpu = median(cpus);
    (void)::write(fds[1], &m, sizeof m);
    ::_exit(0);
  }
  ::close(fds[1]);
  Measured m;
  (void)::read(fds[0], &m, sizeof m);
  ::close(fds[0]);
  int status;
  struct rusage ru {};
  ::wait4(pid, &status, 0, &ru);
  m.maxRSSKiB = ru.ru_maxrss;
  return m;
}

struct Shell {
  bool ok = false;
  double wall = 0, cpu = 0;  // cpu: of every program of the line
  std::string output;
};

// A shell command line of our own, fixed text only.
Shell runShell(const std::string& script) {
  Shell out;
  const double c0 = cpuSeconds(RUSAGE_CHILDREN);
  const auto t0 = std::chrono::steady_clock::now();
  base::ProcessOptions opt;
  opt.mergeStderr = false;
  auto res = base::RunProcess("/bin/sh", {"-c", script}, opt);
  out.wall = seconds(t0);
  out.cpu = cpuSeconds(RUSAGE_CHILDREN) - c0;
  out.ok = res.exitCode == 0;
  out.output = std::move(res.output);
  return out;
}

bool have(const char* program) {
  return !base::LookPath(program).empty();
}

// One awk pass that counts what the panel counts over the same period:
// requests, bytes and status classes of every line, bots by the panel's
// pattern (in lower case; the panel's is case-blind), and the page views
// and visitors (address and user agent per day) of people.
constexpr const char* kAwkCount = R"AWK(
BEGIN {
  FS = "\""
  split("Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec", names, " ")
  for (i = 1; i <= 12; i++) month[names[i]] = sprintf("%02d", i)
}
{
  t = index($1, "[")
  day = substr($1, t + 8, 4) "-" month[substr($1, t + 4, 3)] "-" substr($1, t + 1, 2)
  if (day < first) next
  split($3, sb, " ")
  status = sb[1] + 0
  requests++
  bytes += sb[2]
  class = int(status / 100)
  if (class >= 2 && class <= 5) classes[class]++
  ua = $6
  if (ua == "" || ua == "-" || tolower(ua) ~ /bot|crawl|spider|slurp|curl\/|wget|python-|go-http|java\/|headless|scrapy|httpclient|monitor|uptime|facebookexternalhit|bingpreview|lighthouse/) {
    bots++
    next
  }
  split($2, request, " ")
  if (request[1] != "GET" || status >= 400 || status == 301 || status == 302) next
  key = request[2]
  sub(/[?#].*/, "", key)
  if (key ~ /^\/\.well-known\// || tolower(key) ~ /\.(css|js|png|jpg|jpeg|gif|webp|avif|svg|ico|woff|woff2|ttf|eot|map|mp4|webm|mp3|pdf|zip|json|xml|txt)$/) next
  views++
  visitor = day SUBSEP substr($1, 1, index($1, " ") - 1) SUBSEP ua
  if (!(visitor in seen)) {
    seen[visitor] = 1
    visitors++
  }
}
END { printf "%.0f %.0f %.0f %.0f %.0f %.0f %.0f %.0f %.0f\n", requests, views, visitors, bytes, bots, classes[2], classes[3], classes[4], classes[5] }
)AWK";

std::string quotedForShell(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

Totals awkTotals(const std::string& output) {
  Totals t;
  long long v[9] = {0, 0, 0, 0, 0, 0, 0, 0, 0};
  if (std::sscanf(output.c_str(), "%lld %lld %lld %lld %lld %lld %lld %lld %lld", &v[0], &v[1], &v[2], &v[3], &v[4],
                  &v[5], &v[6], &v[7], &v[8]) == 9) {
    t = Totals{v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8]};
  }
  return t;
}

// Each round measures the panel and both anchors once, so that a change of
// the machine's load between rounds falls on all of them; the ratios are
// taken within a round.
constexpr int kRounds = 3;

void report(const char* what, const std::string& dir, const std::string& domain, bool gz) {
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  const std::string loadBefore = load();
  // goaccess reads a plain log itself; compressed ones reach both anchors
  // through zcat, whose work is counted with theirs, as the panel
  // decompresses too.
  const std::string files = gz ? "zcat -f " + dir + "/access.log*" : "cat " + dir + "/access.log";
  const std::string goOptions = " --log-format=COMBINED --no-global-config -o " + dir + "/../report.json >/dev/null 2>&1";
  const std::string goCommand = gz ? files + " | goaccess -" + goOptions : "goaccess " + dir + "/access.log" + goOptions;
  bool awkOk = true, goOk = have("goaccess");
  std::vector<double> oneCpu, oneWall, allWall, awkCpu, goCpu, goWall, perAwk, perGo;
  long onePeak = 0, allPeak = 0;
  Totals panel, counted;
  for (int r = 0; r < kRounds; ++r) {
    // The period ends today, so a run past midnight moves its first day:
    // the awk pass takes the one the panel's computation of this round has.
    const std::string firstDay = hostagent::statsPeriod::ending(::time(nullptr), kDays).date(0);
    const std::string awkLine = "mawk -v first=" + firstDay + " " + quotedForShell(kAwkCount);
    const std::string awkCommand = gz ? files + " | " + awkLine : awkLine + " " + dir + "/access.log";
    const Measured one = measure(domain, 1, 1);
    const Measured all = measure(domain, 0, 1);
    oneCpu.push_back(one.cpu);
    oneWall.push_back(one.wall);
    allWall.push_back(all.wall);
    onePeak = std::max(onePeak, one.maxRSSKiB);
    allPeak = std::max(allPeak, all.maxRSSKiB);
    panel = one.totals;
    if (awkOk) {
      const Shell awk = runShell(awkCommand);
      awkOk = awk.ok;
      awkCpu.push_back(awk.cpu);
      perAwk.push_back(awk.cpu / one.cpu);
      counted = awkTotals(awk.output);
    }
    if (goOk) {
      const Shell go = runShell(goCommand);
      goOk = go.ok;
      goCpu.push_back(go.cpu);
      goWall.push_back(go.wall);
      perGo.push_back(go.cpu / one.cpu);
    }
  }
  const auto rate = [](double s) { return s > 0 ? kLines / s : 0.0; };
  std::printf("Statistik %s: %d Zeilen, %s\n", what, kLines, text(panel).c_str());
  std::printf("  Panel, 1 Kern:    %9.0f Zeilen/s je Kern-Sekunde (%.2f s Rechenzeit, %.2f s Dauer, %ld MiB Spitze)\n",
              rate(median(oneCpu)), median(oneCpu), median(oneWall), onePeak / 1024);
  std::printf("  Panel, %u Kerne:   %9.0f Zeilen/s (%.2f s Dauer, %ld MiB Spitze)\n", cores, rate(median(allWall)),
              median(allWall), allPeak / 1024);
  if (awkOk) {
    std::printf("  awk, zählt dasselbe: %7.0f Zeilen/s je Kern-Sekunde (%.2f s Rechenzeit), %s\n", rate(median(awkCpu)),
                median(awkCpu), counted == panel ? "gleiche Zahlen wie das Panel" : ("ABWEICHUNG: " + text(counted)).c_str());
  } else {
    std::printf("  awk: fehlgeschlagen\n");
  }
  if (goOk) {
    std::printf("  goaccess:         %9.0f Zeilen/s je Kern-Sekunde (%.2f s Rechenzeit, %.2f s Dauer)\n", rate(median(goCpu)),
                median(goCpu), median(goWall));
  } else {
    std::printf("  goaccess:         nicht installiert oder fehlgeschlagen\n");
  }
  std::printf("  je Kern (Mediane aus %d Runden): Panel/goaccess %s (Ziel: mindestens 50), Panel/awk %s; Last vorher %s, nachher %s\n",
              kRounds, goOk ? fmt::format("{:.1f}", median(perGo)).c_str() : "–",
              awkOk ? fmt::format("{:.2f}", median(perAwk)).c_str() : "–", loadBefore.c_str(), load().c_str());
}

}  // namespace

int main() {
  // The generated times are UTC, and so are the days of the awk pass: the
  // panel's local days must be the same.
  ::setenv("TZ", "UTC0", 1);
  ::tzset();
  bench::TempDir tmp;
  const std::string www = tmp.path() + "/www";
  ::setenv("PANEL_WWW", www.c_str(), 1);
  const int64_t now = static_cast<int64_t>(::time(nullptr));
  for (const char* site : {"plain.example", "rotated.example"}) {
    (void)base::MkdirAll(www + "/" + site + "/logs", 0755);
  }
  uint64_t plainBytes = 0, gzBytes = 0;
  writeLogs(www + "/plain.example/logs", www + "/rotated.example/logs", 20000, now, plainBytes, gzBytes);
  std::printf("Log: %.0f MB Text, rotiert %.0f MB (davon 28 Tage gzip)\n", plainBytes / 1e6, gzBytes / 1e6);
  report("eine Datei", www + "/plain.example/logs", "plain.example", false);
  report("rotiert mit .gz", www + "/rotated.example/logs", "rotated.example", true);

  // Memory against distinct visitors: the same number of lines from a few
  // addresses and from addresses drawn evenly out of a large pool.
  uint64_t b1, b2;
  for (const char* site : {"few.example", "many.example"}) (void)base::MkdirAll(www + "/" + site + "/logs", 0755);
  (void)base::MkdirAll(tmp.path() + "/spare", 0755);
  writeLogs(www + "/few.example/logs", tmp.path() + "/spare", 20, now, b1, b2);
  writeLogs(www + "/many.example/logs", tmp.path() + "/spare", 2000000, now, b1, b2, true);
  const Measured few = measure("few.example", 1, 1);
  const Measured many = measure("many.example", 1, 1);
  std::printf("Speicher (ein Kern, je %d Zeilen): %lld Besucher-Tage %ld MiB, %lld Besucher-Tage %ld MiB Spitze\n",
              kLines, static_cast<long long>(few.totals.visitors), few.maxRSSKiB / 1024,
              static_cast<long long>(many.totals.visitors), many.maxRSSKiB / 1024);

  // The overview of many sites through the agent's action.
  constexpr int kSites = 200;
  constexpr int kSiteLines = 20000;
  std::string names = "[";
  std::string text;
  Generator g(5000, now);
  for (int i = 0; i < kSiteLines; ++i) g.append(text, i * (kLines / kSiteLines));
  for (int s = 0; s < kSites; ++s) {
    const std::string name = "site" + std::to_string(s) + ".example";
    (void)base::MkdirAll(www + "/" + name + "/logs", 0755);
    writePlain(www + "/" + name + "/logs/access.log", text);
    names += (s ? ",\"" : "\"") + name + "\"";
  }
  names += "]";
  hostagent::Init();
  const agent::Handler* summary = agent::Lookup("stats.summary");
  const auto t0 = std::chrono::steady_clock::now();
  auto r = agent::safeCall(*summary, base::json::Raw("{\"domains\":" + names + "}"));
  const double first = seconds(t0);
  const auto t1 = std::chrono::steady_clock::now();
  (void)agent::safeCall(*summary, base::json::Raw("{\"domains\":" + names + "}"));
  const double again = seconds(t1);
  std::printf("Übersicht %d Websites × %d Zeilen: %.2f s (%.0f Zeilen/s), aus dem Zwischenspeicher %.3f s%s\n", kSites,
              kSiteLines, first, kSites * kSiteLines / first, again, r.err ? " – Fehler" : "");
  return 0;
}
