// The schedule rules. Every field is read the way Debian's cron reads it,
// and only the forms whose meaning is plain are let through: a value, a
// range, "*", each with a step after "*" or a range, in lists; names only in
// the month and weekday fields. Whatever cron itself would refuse is refused
// here with the field and the reason.
#include <array>
#include <optional>

#include "base/text.h"
#include "hosting/hostagent/cron/cron_job.h"
#include "hosting/hostagent/patterns.h"

namespace hostagent {
namespace {

struct FieldRule {
  const char* label;
  int low, high;
  std::array<const char*, 12> names;  // names[i] stands for low + i; empty where none
  const char* allowed;
};

const FieldRule kFields[5] = {
    {"Minute", 0, 59, {}, "0–59"},
    {"Stunde", 0, 23, {}, "0–23"},
    {"Tag", 1, 31, {}, "1–31"},
    {"Monat", 1, 12, {"jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct", "nov", "dec"},
     "1–12 oder jan–dec"},
    {"Wochentag", 0, 7, {"sun", "mon", "tue", "wed", "thu", "fri", "sat"}, "0–7 oder sun–sat"},
};

const char* const kPresets[] = {"@hourly", "@daily", "@weekly", "@monthly", "@yearly", "@reboot"};

bool allDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// A number (leading zeros allowed, as cron reads them) or a name of the field.
std::optional<int> value(const FieldRule& f, std::string_view s) {
  if (allDigits(s)) {
    size_t i = s.find_first_not_of('0');
    if (i == std::string_view::npos) return 0;
    if (s.size() - i > 3) return std::nullopt;  // far beyond every range
    int n = 0;
    for (; i < s.size(); ++i) n = n * 10 + (s[i] - '0');
    return n;
  }
  for (int i = 0; i < 12; ++i) {
    if (f.names[static_cast<size_t>(i)] && base::EqualFold(s, f.names[static_cast<size_t>(i)])) return f.low + i;
  }
  return std::nullopt;
}

base::Error bad(const FieldRule& f, std::string_view field, const std::string& why) {
  return base::Error("ungültiger Zeitplan: " + std::string(f.label) + " " + base::Quote(field) + " – " + why);
}

base::Error checkItem(const FieldRule& f, std::string_view field, std::string_view item) {
  const std::string range = "erlaubt sind " + std::string(f.allowed);
  std::string_view head = item;
  std::optional<std::string_view> step;
  if (size_t slash = item.find('/'); slash != std::string_view::npos) {
    head = item.substr(0, slash);
    step = item.substr(slash + 1);
  }
  if (head.empty()) return bad(f, field, "ungültige Schreibweise");
  bool spans = head == "*";
  if (!spans) {
    const size_t dash = head.find('-');
    const std::string_view first = head.substr(0, dash);
    auto from = value(f, first);
    if (!from || *from < f.low || *from > f.high) return bad(f, field, range);
    if (dash != std::string_view::npos) {
      auto to = value(f, head.substr(dash + 1));
      if (!to || *to < f.low || *to > f.high) return bad(f, field, range);
      if (*to < *from) return bad(f, field, "der Bereich endet vor seinem Anfang");
      spans = true;
    }
  }
  if (step) {
    // cron takes a step only after "*" or a range ("5/10" it refuses).
    if (!spans) return bad(f, field, "eine Schrittweite folgt nur auf * oder einen Bereich");
    const int most = f.high - f.low + 1;
    if (!allDigits(*step) || step->size() > 3 || std::stoi(std::string(*step)) < 1 ||
        std::stoi(std::string(*step)) > most) {
      return bad(f, field, "die Schrittweite muss zwischen 1 und " + std::to_string(most) + " liegen");
    }
  }
  return {};
}

base::Error checkField(const FieldRule& f, std::string_view field) {
  // The field rule admits only letters, digits, "*", "/", "," and "-"; the
  // forms that cron reads oddly ("1-2-3", "*-5", "*/2/3") are refused too.
  size_t start = 0;
  while (true) {
    const size_t comma = field.find(',', start);
    const std::string_view item = field.substr(start, comma == std::string_view::npos ? field.npos : comma - start);
    if (item.empty()) return bad(f, field, "leerer Listeneintrag");
    size_t dashes = 0, slashes = 0;
    for (char c : item) {
      dashes += c == '-';
      slashes += c == '/';
    }
    const size_t slash = item.find('/');
    if (dashes > 1 || slashes > 1 || (item.find('*') != std::string_view::npos && item.substr(0, slash) != "*") ||
        (dashes == 1 && item.find('-') > slash)) {
      return bad(f, field, "ungültige Schreibweise");
    }
    if (base::Error e = checkItem(f, field, item)) return e;
    if (comma == std::string_view::npos) return {};
    start = comma + 1;
  }
}

}  // namespace

std::string NormalizeSchedule(std::string_view schedule) { return base::Join(base::Fields(schedule), " "); }

base::Error ValidSchedule(std::string_view schedule) {
  const std::string_view trimmed = base::TrimSpace(schedule);
  for (const char* preset : kPresets) {
    if (trimmed == preset) return {};
  }
  const std::vector<std::string> fields = base::Fields(trimmed);
  if (fields.size() != 5) return base::Error("Zeitplan braucht 5 Felder: Minute Stunde Tag Monat Wochentag");
  for (const auto& field : fields) {
    if (!matches(patterns().cronField, field)) return base::Error("ungültiges Zeitplan-Feld " + base::Quote(field));
  }
  for (size_t i = 0; i < fields.size(); ++i) {
    if (base::Error e = checkField(kFields[i], fields[i])) return e;
  }
  return {};
}

}  // namespace hostagent
