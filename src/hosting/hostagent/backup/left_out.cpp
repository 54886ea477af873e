/*
 * Keeps the first few omitted entries and a running total, then turns them into a German sentence;
 * both public texts go through one helper and differ only in how many names and whether reasons
 * appear.
 */
#include "hosting/hostagent/backup/left_out.h"

#include "base/text.h"

namespace hostagent {
namespace {

std::string entryCount(int64_t n) { return std::to_string(n) + (n == 1 ? " Eintrag" : " Einträge"); }

// "<n> Einträge nicht gesichert: a, b und 3 weitere" of the first `shown`
// names, each with its reason when asked.
std::string namedLeftOut(const std::vector<LeftOutEntry>& named, int64_t count, size_t shown, bool reasons) {
  if (count <= 0) return "";
  std::vector<std::string> parts;
  for (size_t i = 0; i < named.size() && i < shown; ++i) {
    parts.push_back(reasons ? named[i].path + " (" + named[i].reason + ")" : named[i].path);
  }
  std::string text = entryCount(count) + " nicht gesichert";
  // A positive count with no names still gives a valid text, without the colon.
  if (parts.empty()) return text;
  text += ": " + base::Join(parts, ", ");
  // Taken from the full count, not from the stored names: 12 entries with 3 shown end in "und 9
  // weitere".
  const int64_t more = count - static_cast<int64_t>(parts.size());
  if (more > 0) text += " und " + std::to_string(more) + (more == 1 ? " weiterer" : " weitere");
  return text;
}

}  // namespace

void LeftOut::add(const std::string& path, std::string reason) {
  ++count;
  // Past the cap only the count grows, so memory stays bounded.
  if (named.size() < kLeftOutNamed) named.push_back({base::CutText(path, kLeftOutPathBytes), std::move(reason)});
}

std::string leftOutLine(const std::vector<LeftOutEntry>& named, int64_t count) {
  if (count <= 0) return "";
  return "Hinweis: " + namedLeftOut(named, count, kLeftOutNamed, true) + ".";
}

std::string leftOutSummary(const std::vector<LeftOutEntry>& named, int64_t count) {
  return namedLeftOut(named, count, 3, false);
}

}  // namespace hostagent
