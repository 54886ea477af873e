/*
 * Chooses which archives stay, given their times from newest to oldest, and reads such times out
 * of archive names. Select collects positions in a set: first the newest few, then the newest of
 * each recent day, week and month. The rules overlap rather than add up, so one archive can
 * satisfy several of them.
 */
#include "hosting/hostagent/backup/retention.h"

#include <time.h>

#include <algorithm>
#include <cstdint>
#include <functional>

namespace hostagent {
namespace {

int64_t dayKey(const base::Civil& c) { return base::DaysFromCivil(c.year, c.month, c.day); }

// ISO year * 100 + ISO week: the week belongs to the year of its Thursday.
int64_t weekKey(const base::Civil& c) {
  const int64_t days = base::DaysFromCivil(c.year, c.month, c.day);
  const int isoWeekday = c.weekday == 0 ? 7 : c.weekday;  // Monday 1 … Sunday 7
  // The Thursday decides both year and week. Friday 1 January 2021 has isoWeekday 5, so its
  // Thursday is 31 December 2020, day 365 counted from 0: 365 / 7 + 1 = 53, key 202053.
  const int64_t thursday = days - isoWeekday + 4;
  int y, m, d;
  base::CivilFromDays(thursday, y, m, d);
  const int64_t week = (thursday - base::DaysFromCivil(y, 1, 1)) / 7 + 1;
  return int64_t{y} * 100 + week;
}

int64_t monthKey(const base::Civil& c) { return int64_t{c.year} * 100 + c.month; }

// The newest position of each of the first `limit` distinct keys.
void keepNewestPer(const std::vector<base::Civil>& civil, int limit, const std::function<int64_t(const base::Civil&)>& key,
                   std::set<size_t>& kept) {
  std::vector<int64_t> seen;
  for (size_t i = 0; i < civil.size(); ++i) {
    const int64_t k = key(civil[i]);
    if (std::find(seen.begin(), seen.end(), k) != seen.end()) continue;
    // Tested only once a new key turns up, so a limit of 0 or below keeps nothing. The signed cast
    // makes negative limits work.
    if (static_cast<int64_t>(seen.size()) >= limit) return;
    seen.push_back(k);
    kept.insert(i);
  }
}

bool digits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

int number(std::string_view s) {
  int v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  return v;
}

}  // namespace

std::set<size_t> Retention::Select(const std::vector<base::Time>& times) const {
  std::set<size_t> kept;
  // At least 1, so the newest archive stays even under a rule of zeros.
  const size_t newest = static_cast<size_t>(std::max(keep, 1));
  for (size_t i = 0; i < times.size() && i < newest; ++i) kept.insert(i);
  std::vector<base::Civil> civil;
  civil.reserve(times.size());
  for (const auto& t : times) civil.push_back(t.civil());
  keepNewestPer(civil, days, dayKey, kept);
  keepNewestPer(civil, weeks, weekKey, kept);
  keepNewestPer(civil, months, monthKey, kept);
  return kept;
}

base::Time nameTime(std::string_view name) {
  constexpr std::string_view suffix = ".tar.gz";
  if (name.size() >= suffix.size() && name.substr(name.size() - suffix.size()) == suffix) {
    name.remove_suffix(suffix.size());
  }
  if (name.size() < 15) return {};
  // The last 15 characters must look like 20240229-031500; whatever stands before them is ignored.
  const std::string_view s = name.substr(name.size() - 15);
  if (s[8] != '-' || !digits(s.substr(0, 8)) || !digits(s.substr(9))) return {};
  struct tm tm {};
  tm.tm_year = number(s.substr(0, 4)) - 1900;
  tm.tm_mon = number(s.substr(4, 2)) - 1;
  tm.tm_mday = number(s.substr(6, 2));
  tm.tm_hour = number(s.substr(9, 2));
  tm.tm_min = number(s.substr(11, 2));
  tm.tm_sec = number(s.substr(13, 2));
  // Lets mktime find out whether summer time applied on that date.
  tm.tm_isdst = -1;
  // mktime normalises its argument in place, so it gets a copy and the fields as read remain for
  // comparison.
  struct tm check = tm;
  const time_t t = ::mktime(&check);
  // mktime rolls 31 February over into March: such a name holds no time.
  if (t == static_cast<time_t>(-1) || check.tm_mday != tm.tm_mday || check.tm_mon != tm.tm_mon ||
      check.tm_year != tm.tm_year || check.tm_min != tm.tm_min || check.tm_sec != tm.tm_sec) {
    return {};
  }
  return base::Time::FromUnix(t);
}

}  // namespace hostagent
