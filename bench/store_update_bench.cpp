// Time of one Store::Update on a document of realistic size: 500 sites, 300
// activity entries and 50 sessions. Each update rewrites and fsyncs the file.
// Then the time of a session lookup through Store::View (what every
// logged-in request does) while updates follow each other without a pause.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "store/store.h"
#include "support_tempdir.h"

int main() {
  // Declared before the store, so it is destroyed after it and the folder outlasts every write.
  bench::TempDir dir;
  auto opened = store::Store::Open(dir.path());
  if (opened.err) {
    std::fprintf(stderr, "%s\n", opened.err.text().c_str());
    return 1;
  }
  auto& st = *opened.value;
  (void)st.Update([](store::Data& d) {
    // The whole document is filled inside one Update, ahead of the timed ones.
    for (int i = 0; i < 500; ++i) {
      store::Domain dom;
      dom.Name = "site" + std::to_string(i) + ".example.test";
      dom.PHP = "8.2";
      dom.WWW = true;
      dom.SSL = i % 2 == 0;
      dom.SSLDate = base::Time::Now();
      dom.SysUser = "w_site" + std::to_string(i);
      dom.Created = base::Time::Now();
      dom.PHPSettings = {{"memory_limit", "256M"}, {"upload_max_filesize", "64M"}};
      dom.Redirects.push_back({"/alt", "/neu", 301, false});
      d.Domains.push_back(dom);
    }
    for (int i = 0; i < 300; ++i) d.Log("admin", "Domain site" + std::to_string(i) + ".example.test angelegt");
    // The letters repeat after 26 sessions, but the number at the end keeps the keys distinct: 0
    // and 26 both start with 64 times 'a' and end in "0" and "26".
    for (int i = 0; i < 50; ++i) d.Sessions[std::string(64, static_cast<char>('a' + i % 26)) + std::to_string(i)] = {
        "admin", base::Time::Now().Add(std::chrono::hours(12))};
    return base::Error();
  });
  std::vector<double> ms;
  for (int i = 0; i < 200; ++i) {
    // The clock spans the whole call, the callback included; the error check comes after the
    // second reading.
    auto start = std::chrono::steady_clock::now();
    base::Error e = st.Update([i](store::Data& d) {
      d.Log("admin", "Bench " + std::to_string(i));
      return base::Error();
    });
    auto end = std::chrono::steady_clock::now();
    if (e) {
      std::fprintf(stderr, "%s\n", e.text().c_str());
      return 1;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(end - start).count());
  }
  std::sort(ms.begin(), ms.end());
  // With 200 times, the median is index 100 and p90 index 180.
  std::printf("store.Update (500 Sites, 300 Aktivitäten, 50 Sitzungen): Median %.2f ms, p90 %.2f ms, max %.2f ms\n",
              ms[ms.size() / 2], ms[ms.size() * 9 / 10], ms.back());

  // Atomic because this thread clears it while the writer reads it before each update.
  std::atomic<bool> writing{true};
  std::thread writer([&] {
    for (int i = 0; writing; ++i) {
      (void)st.Update([i](store::Data& d) {
        d.Log("admin", "Bench " + std::to_string(i));
        return base::Error();
      });
    }
  });
  // The key of session 0 from the filling loop above.
  const std::string key = std::string(64, 'a') + "0";
  std::vector<double> us;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  // Each lookup adds 1 if the key is there and 0 if not, so a sum equal to the number of lookups
  // shows that none missed.
  size_t found = 0;
  while (std::chrono::steady_clock::now() < until) {
    auto start = std::chrono::steady_clock::now();
    st.View([&](const store::Data& d) { found += d.Sessions.count(key); });
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  // Cleared before the join, which would otherwise wait for ever; the writer still finishes the
  // update it is in. The join comes before the check below because returning with a joinable
  // thread would end the program.
  writing = false;
  writer.join();
  if (found != us.size()) {
    std::fprintf(stderr, "Sitzung nicht gefunden\n");
    return 1;
  }
  std::sort(us.begin(), us.end());
  std::printf("store.View (Sitzung nachsehen) während laufender Updates: Median %.1f µs, p99 %.1f µs, max %.1f µs"
              " (%zu Abfragen)\n",
              us[us.size() / 2], us[us.size() * 99 / 100], us.back(), us.size());
  return 0;
}
