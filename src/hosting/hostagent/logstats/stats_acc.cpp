/*
 * Turns access-log lines into a site's daily statistics. addLine parses a line, finds its local
 * day and hour, classes its user agent as bot or person and feeds the counters; merge folds in
 * another accumulator of the same period, and result builds the DomainStats without changing a
 * counter. A user agent's class is remembered by its hash and travels inside the visitor key, from
 * which result reads browser and device back. The caches for minute, agent and line belong to the
 * object and are used without a lock, so addLine must not run on one accumulator from two threads
 * at once.
 */
#include "hosting/hostagent/logstats/stats_acc.h"

#include <ctime>
#include <fmt/format.h>

#include <array>
#include <utility>

#include "base/times.h"
#include "hosting/hostagent/logstats/log_line.h"
#include "hosting/hostagent/logstats/page_rules.h"
#include "hosting/hostagent/logstats/top.h"
#include "hosting/hostagent/logstats/user_agents.h"

namespace hostagent {
namespace {

constexpr std::array<std::string_view, 7> kBrowsers = {"Edge",   "Opera",  "Samsung Internet", "Firefox",
                                                       "Chrome", "Safari", "Andere"};
constexpr std::array<std::string_view, 3> kDevices = {"Tablet", "Smartphone", "Desktop"};

// A name not in the list gets the last index, so the last entry has to be the catch-all: "Andere"
// for browsers, "Desktop" for devices.
template <size_t N>
uint8_t indexIn(const std::array<std::string_view, N>& names, std::string_view name) {
  for (size_t i = 0; i < N; ++i)
    if (names[i] == name) return static_cast<uint8_t>(i);
  return static_cast<uint8_t>(N - 1);
}

// Rounds down below zero too: floorDiv(-1, 60) is -1, where plain division gives 0 and would put
// the minutes on both sides of 1970 together.
int64_t floorDiv(int64_t a, int64_t b) { return a / b - (a % b != 0 && (a < 0) != (b < 0)); }

std::vector<Count> topOf(const CountMap& counts, size_t n) {
  std::vector<Count> list;
  list.reserve(counts.size());
  counts.each([&](const std::string& key, int64_t count) { list.push_back(Count{key, count}); });
  return top(std::move(list), n);
}

// Keeps the visitor key apart from the user agent's own hash.
constexpr uint64_t kVisitorSalt = 0x9e3779b97f4a7c15ULL;

// A visitor of a day in one number: the hash of address and user agent, its
// top five bits replaced by the agent's browser and device (browser * 4 +
// device, below 32), which are the same for every line of the visitor.
constexpr int kTagShift = 59;
static_assert(kBrowsers.size() * 4 <= 32 && kDevices.size() <= 4);
// Firefox (3) on a smartphone (1) has the tag 3 * 4 + 1 = 13, kept in bits 59 to 63; tagOf gets 13
// back, and 13 / 4 and 13 % 4 are the two indexes again. Reordering the name lists changes the
// tags, which is harmless only while keys live no longer than the process.
uint64_t visitorKey(uint64_t addrHash, uint64_t agentHash, uint8_t tag) {
  const uint64_t h = mix64(addrHash ^ kVisitorSalt, agentHash);
  return (h & ((uint64_t{1} << kTagShift) - 1)) | static_cast<uint64_t>(tag) << kTagShift;
}
uint8_t tagOf(uint64_t visitorKey) { return static_cast<uint8_t>(visitorKey >> kTagShift); }

}  // namespace

statsPeriod statsPeriod::ending(int64_t now, int days) {
  statsPeriod p;
  p.days = days;
  time_t t = static_cast<time_t>(now);
  struct tm tm {};
  ::localtime_r(&t, &tm);
  tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
  // Steps back in calendar days, not in 86400 seconds, because a day with a clock change is
  // shorter or longer. For 7 days on the 3rd, tm_mday becomes -3, which mktime turns into a day of
  // the month before; firstDay is therefore read after that call. tm_isdst = -1 lets mktime work
  // out summer time for the new date.
  tm.tm_mday -= days - 1;
  tm.tm_isdst = -1;
  p.start = static_cast<int64_t>(::mktime(&tm));  // normalises tm to the first day
  p.firstDay = base::DaysFromCivil(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  return p;
}

std::string statsPeriod::date(int index) const {
  int y, m, d;
  base::CivilFromDays(firstDay + index, y, m, d);
  return fmt::format("{:04d}-{:02d}-{:02d}", y, m, d);
}

statsAcc::statsAcc(const statsPeriod& period, std::string site, tableMemory& memory)
    : period_(period),
      site_(std::move(site)),
      pages_(&memory),
      notFound_(&memory),
      referrers_(&memory),
      botNames_(&memory),
      errors_(&memory),
      agents_(&memory) {
  days_.reserve(static_cast<size_t>(period.days));
  for (int i = 0; i < period.days; ++i) days_.emplace_back(memory);
}

// Lines mostly arrive in time order, so remembering one minute is enough: 120 to 179 all give
// minute 2. A minute outside the period is remembered as day -1. When the conversion fails, hour
// stays unset and the cache untouched, so the caller must check day before using hour.
void statsAcc::locate(int64_t t, int& day, int& hour) {
  const int64_t minute = floorDiv(t, 60);
  if (minute != cachedMinute_) {
    // Zone offsets are whole minutes, so a minute lies within one local
    // hour; converting once per minute keeps the zone rules off the path
    // of every line.
    time_t tt = static_cast<time_t>(t);
    struct tm tm {};
    if (!::localtime_r(&tt, &tm)) {
      day = -1;
      return;
    }
    const int64_t local = base::DaysFromCivil(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
    cachedMinute_ = minute;
    cachedDay_ = local - period_.firstDay < 0 || local - period_.firstDay >= period_.days
                     ? -1
                     : static_cast<int>(local - period_.firstDay);
    cachedHour_ = tm.tm_hour;
  }
  day = cachedDay_;
  hour = cachedHour_;
}

// bot holds the position in bots_ plus one, which leaves 0 to mean a person: the first bot is
// pushed to index 0 and gets 1. The entry keeps the name's hash, so later lines of that bot need
// neither botName nor hashText for it.
statsAcc::agentInfo statsAcc::agentOf(std::string_view ua, uint64_t hash) {
  bool inserted;
  agentInfo& info = agents_.slot(hash, inserted);
  if (!inserted) return info;
  if (isBot(ua)) {
    std::string name = botName(ua);
    const uint64_t nameHash = hashText(name);
    bots_.push_back({nameHash, std::move(name)});
    info.bot = static_cast<uint32_t>(bots_.size());
  } else {
    info.tag = static_cast<uint8_t>(indexIn(kBrowsers, browserOf(ua)) * 4 + indexIn(kDevices, deviceOf(ua)));
  }
  return info;
}

// l and page are views into text or cut_, valid during this call at most; the tables are given key
// texts, not the line. A bot's line counts towards requests, bytes, hours, status classes and the
// error lists, but leaves before pages, referrers and visitors.
void statsAcc::addLine(std::string_view text) {
  logLine& l = line_;
  if (!parseLine(text, l, &hour_)) return;
  int dayIndex, hour;
  locate(l.Time, dayIndex, hour);
  if (dayIndex < 0) return;
  ++lines_;
  dayAcc& d = days_[static_cast<size_t>(dayIndex)];
  d.seen = true;
  ++d.requests;
  d.bytes += l.Bytes;
  ++hours_[hour];
  const int cls = l.Status / 100;
  if (cls >= 2 && cls <= 5) ++d.status[cls - 2];

  const std::string_view page = pageKeyView(l.Path, cut_);
  uint64_t pageHash = 0;
  // Hashes the page at its first use, so a bot's successful request costs no page hash. 0 stands
  // for not yet computed; a page whose hash really is 0 is just hashed again.
  const auto hashOfPage = [&] { return pageHash ? pageHash : (pageHash = hashText(page)); };
  if (cls == 5) errors_.add(hashOfPage(), page);
  if (l.Status == 404) notFound_.add(hashOfPage(), page);

  const uint64_t uaHash = hashText(l.UserAgent);
  const agentInfo ua = agentOf(l.UserAgent, uaHash);
  if (ua.bot) {
    ++d.bots;
    const botEntry& bot = bots_[ua.bot - 1];
    botNames_.add(bot.hash, bot.name);
    return;
  }
  if (!isPageView(l.Method, l.Status, page)) return;
  // The day's visitors are too many for the processor's nearest cache: the
  // visitor's slot is asked for first and looked at last.
  const uint64_t visitor = visitorKey(hashText(l.Addr), uaHash, ua.tag);
  d.visitors.prefetch(visitor);
  ++d.pageviews;
  pages_.add(hashOfPage(), page);
  if (referrerHost(l.Referrer, site_, host_)) referrers_.add(host_);
  bool inserted;
  (void)d.visitors.slot(visitor, inserted);
}

// Days are paired by index, so both sides must have been made for the same period. For each day
// the larger visitor set is kept and the smaller one inserted into it, where a visitor known to
// both sides counts once. The swap leaves o's sets changed, so o is not to be read afterwards.
void statsAcc::merge(statsAcc&& o) {
  for (size_t i = 0; i < days_.size() && i < o.days_.size(); ++i) {
    dayAcc& d = days_[i];
    dayAcc& od = o.days_[i];
    d.requests += od.requests;
    d.pageviews += od.pageviews;
    d.bytes += od.bytes;
    d.bots += od.bots;
    for (int k = 0; k < 4; ++k) d.status[k] += od.status[k];
    d.seen = d.seen || od.seen;
    if (d.visitors.size() < od.visitors.size()) std::swap(d.visitors, od.visitors);
    od.visitors.each([&](uint64_t key, noValue) {
      bool inserted;
      (void)d.visitors.slot(key, inserted);
    });
  }
  for (int h = 0; h < 24; ++h) hours_[h] += o.hours_[h];
  pages_.merge(o.pages_);
  notFound_.merge(o.notFound_);
  referrers_.merge(o.referrers_);
  // agents_ and bots_ are not merged: they only serve addLine, and the positions stored in agents_
  // refer to their own object's bots_.
  botNames_.merge(o.botNames_);
  errors_.merge(o.errors_);
  lines_ += o.lines_;
}

DomainStats statsAcc::result() const {
  DomainStats s;
  s.Domain = site_;
  std::array<int64_t, kBrowsers.size()> browsers{};
  std::array<int64_t, kDevices.size()> devices{};
  for (size_t i = 0; i < days_.size(); ++i) {
    const dayAcc& d = days_[i];
    Day day;
    day.Date = period_.date(static_cast<int>(i));
    day.Requests = d.requests;
    day.Pageviews = d.pageviews;
    day.Visitors = static_cast<int64_t>(d.visitors.size());
    day.Bytes = d.bytes;
    day.Bots = d.bots;
    day.S2 = d.status[0];
    day.S3 = d.status[1];
    day.S4 = d.status[2];
    day.S5 = d.status[3];
    // Browser and device are the user agent's, which is part of the
    // visitor key: counting them over the day's distinct visitors is
    // counting each visitor when first seen.
    d.visitors.each([&](uint64_t key, noValue) {
      // A visitor seen on three days is in three sets and counts three times here, just as in
      // Total.Visitors, which sums the days.
      ++browsers[tagOf(key) / 4];
      ++devices[tagOf(key) % 4];
    });
    if (d.seen && s.FirstDay.empty()) s.FirstDay = day.Date;
    Day& t = s.Total;
    t.Requests += day.Requests;
    t.Pageviews += day.Pageviews;
    t.Visitors += day.Visitors;
    t.Bytes += day.Bytes;
    t.Bots += day.Bots;
    t.S2 += day.S2;
    t.S3 += day.S3;
    t.S4 += day.S4;
    t.S5 += day.S5;
    // The move comes last, since FirstDay and the totals above still read from day.
    s.Days.push_back(std::move(day));
  }
  for (int h = 0; h < 24; ++h) s.Hours[static_cast<size_t>(h)] = hours_[h];
  std::vector<Count> b, dv;
  for (size_t i = 0; i < browsers.size(); ++i)
    if (browsers[i]) b.push_back(Count{std::string(kBrowsers[i]), browsers[i]});
  for (size_t i = 0; i < devices.size(); ++i)
    if (devices[i]) dv.push_back(Count{std::string(kDevices[i]), devices[i]});
  s.Pages = topOf(pages_, 20);
  s.NotFound = topOf(notFound_, 15);
  s.Referrers = topOf(referrers_, 15);
  s.Browsers = top(std::move(b), 8);
  s.Devices = top(std::move(dv), 3);
  s.BotNames = topOf(botNames_, 12);
  s.Errors5xx = topOf(errors_, 10);
  return s;
}

}  // namespace hostagent
