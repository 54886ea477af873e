// Access statistics over a generated log of 2 million lines (seeded, so
// every run reads the same text): lines per second of the panel with one
// reader and with all processors, against one awk pass and against goaccess
// over the same log, once as one plain file and once rotated into daily
// files, all but the two newest gzip-compressed. Also the peak memory of a
// computation against the number of distinct visitors, and the overview of
// many sites through the agent's action.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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

struct Measured {
  double seconds = 0;
  long maxRSSKiB = 0;
  int64_t requests = 0;
  int64_t visitors = 0;
};

// In a child process of its own, so that its peak memory is its own.
Measured measure(const std::string& domain, unsigned threads, int runs) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    Measured m;
    double best = 1e9;
    for (int r = 0; r < runs; ++r) {
      hostagent::statsOptions opt;
      opt.threads = threads;
      const auto t0 = std::chrono::steady_clock::now();
      auto s = hostagent::computeStats(domain, kDays, opt);
      best = std::min(best, seconds(t0));
      m.requests = s.value.Total.Requests;
      m.visitors = s.value.Total.Visitors;
    }
    m.seconds = best;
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

// The best wall time of a shell command line of our own, fixed text only.
double timeShell(const std::string& script, int runs) {
  double best = 1e9;
  for (int r = 0; r < runs; ++r) {
    const auto t0 = std::chrono::steady_clock::now();
    auto res = base::RunProcess("/bin/sh", {"-c", script});
    if (res.exitCode != 0) return -1;
    best = std::min(best, seconds(t0));
  }
  return best;
}

bool have(const char* program) {
  return !base::LookPath(program).empty();
}

void report(const char* what, const std::string& dir, const std::string& domain, bool gz) {
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  const Measured one = measure(domain, 1, 5);
  const Measured all = measure(domain, 0, 5);
  const std::string files = gz ? "zcat -f " + dir + "/access.log*" : "cat " + dir + "/access.log";
  // One pass that splits every line into fields and sums a column.
  const double awk = timeShell(files + " | mawk '{n++; b+=$10} END {print n, b}' >/dev/null", 3);
  const double awkAlone = gz ? -1 : timeShell("mawk '{n++; b+=$10} END {print n, b}' " + dir + "/access.log >/dev/null", 3);
  double goaccess = -1;
  if (have("goaccess")) {
    goaccess = timeShell(files + " | goaccess - --log-format=COMBINED --no-global-config -o " + dir +
                             "/../report.json >/dev/null 2>&1",
                         1);
  }
  const auto rate = [](double s) { return s > 0 ? kLines / s : 0.0; };
  const double awkRate = rate(awkAlone > 0 ? awkAlone : awk);
  std::printf("Statistik %s: %d Zeilen, %lld gezählt, %lld Besucher-Tage\n", what, kLines,
              static_cast<long long>(one.requests), static_cast<long long>(one.visitors));
  std::printf("  Panel, 1 Kern:      %9.0f Zeilen/s (%.2f s, %ld MiB Spitze)\n", rate(one.seconds), one.seconds,
              one.maxRSSKiB / 1024);
  std::printf("  Panel, %u Kerne:     %9.0f Zeilen/s (%.2f s, %ld MiB Spitze)\n", cores, rate(all.seconds), all.seconds,
              all.maxRSSKiB / 1024);
  if (awkAlone > 0) std::printf("  awk-Durchlauf:       %9.0f Zeilen/s (%.2f s)\n", rate(awkAlone), awkAlone);
  std::printf("  %s | awk:       %9.0f Zeilen/s (%.2f s)\n", gz ? "zcat" : "cat ", rate(awk), awk);
  if (goaccess > 0) {
    std::printf("  goaccess:            %9.0f Zeilen/s (%.2f s)\n", rate(goaccess), goaccess);
  } else {
    std::printf("  goaccess:            nicht installiert\n");
  }
  std::printf("  Verhältnis Panel(1 Kern)/awk %.2f, Panel(%u Kerne)/awk %.2f", rate(one.seconds) / awkRate, cores,
              rate(all.seconds) / awkRate);
  if (goaccess > 0) {
    std::printf(", Panel(1 Kern)/goaccess %.0f, Panel(%u Kerne)/goaccess %.0f", rate(one.seconds) / rate(goaccess),
                cores, rate(all.seconds) / rate(goaccess));
  }
  std::printf("\n");
}

}  // namespace

int main() {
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
              kLines, static_cast<long long>(few.visitors), few.maxRSSKiB / 1024,
              static_cast<long long>(many.visitors), many.maxRSSKiB / 1024);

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
