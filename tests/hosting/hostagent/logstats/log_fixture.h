// Small access logs for the statistics tests: lines in nginx's combined
// format, gzip-compressed rotations, a fixed local zone and a site folder
// under a throw-away web root.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/times.h"
#include "support/testenv.h"

namespace logstats_test {

// Central European time without the zone database: +0100, +0200 in summer.
inline constexpr const char* kZone = "CET-1CEST,M3.5.0,M10.5.0/3";

// Unix seconds of a local CET (winter) wall-clock time.
inline int64_t cet(int y, int mo, int d, int h, int mi = 0, int s = 0) {
  return base::DaysFromCivil(y, mo, d) * 86400 + (h - 1) * 3600 + mi * 60 + s;
}

// nginx's time of a unix time, written with the given offset in hours.
inline std::string nginxTime(int64_t unix, int offsetHours = 1) {
  static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const int64_t local = unix + offsetHours * 3600;
  int y, m, d;
  base::CivilFromDays(local / 86400, y, m, d);
  const int64_t sec = local % 86400;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%02d/%s/%04d:%02lld:%02lld:%02lld %c%02d00", d, months[m - 1], y,
                static_cast<long long>(sec / 3600), static_cast<long long>(sec / 60 % 60),
                static_cast<long long>(sec % 60), offsetHours < 0 ? '-' : '+', std::abs(offsetHours));
  return buf;
}

struct Hit {
  std::string addr = "203.0.113.7";
  int64_t at = 0;
  std::string request = "GET / HTTP/1.1";
  int status = 200;
  std::string bytes = "512";
  std::string referrer = "-";
  std::string agent = "Mozilla/5.0 (X11; Linux x86_64; rv:128.0) Gecko/20100101 Firefox/128.0";
};

inline std::string line(const Hit& h) {
  return h.addr + " - - [" + nginxTime(h.at) + "] \"" + h.request + "\" " + std::to_string(h.status) + " " + h.bytes +
         " \"" + h.referrer + "\" \"" + h.agent + "\"\n";
}

inline void writeGz(const std::string& path, const std::string& text) {
  archive* a = archive_write_new();
  ASSERT_EQ(archive_write_add_filter_gzip(a), ARCHIVE_OK);
  ASSERT_EQ(archive_write_set_format_raw(a), ARCHIVE_OK);
  ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK);
  archive_entry* e = archive_entry_new();
  archive_entry_set_pathname(e, "log");
  archive_entry_set_filetype(e, AE_IFREG);
  archive_entry_set_size(e, static_cast<la_int64_t>(text.size()));
  ASSERT_EQ(archive_write_header(a, e), ARCHIVE_OK);
  ASSERT_EQ(archive_write_data(a, text.data(), text.size()), static_cast<la_ssize_t>(text.size()));
  archive_entry_free(e);
  archive_write_close(a);
  archive_write_free(a);
}

inline void setMtime(const std::string& path, int64_t unix) {
  const struct timespec times[2] = {{static_cast<time_t>(unix), 0}, {static_cast<time_t>(unix), 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

// PANEL_WWW in a throw-away folder, the local zone fixed; both restored.
class LogSite : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    hadTZ_ = tz != nullptr;
    if (tz) oldTZ_ = tz;
    ::setenv("TZ", kZone, 1);
    ::tzset();
    ::setenv("PANEL_WWW", dir.sub("www").c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("PANEL_WWW");
    if (hadTZ_) {
      ::setenv("TZ", oldTZ_.c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

  // <www>/<site>/logs, made when missing.
  std::string logs(const std::string& site = "example.org") {
    const std::string path = dir.sub("www/" + site + "/logs");
    EXPECT_FALSE(base::MkdirAll(path, 0755));
    return path;
  }
  void writeLog(const std::string& name, const std::string& text, const std::string& site = "example.org") {
    testenv::WriteText(logs(site) + "/" + name, text);
  }

  testenv::TempDir dir;

 private:
  bool hadTZ_ = false;
  std::string oldTZ_;
};

}  // namespace logstats_test
