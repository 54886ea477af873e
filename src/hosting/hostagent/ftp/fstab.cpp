/*
 * Finds, adds, upgrades and removes the panel's own lines in an fstab text, known by a tag at the
 * very end of the line; other lines are kept. The edits are functions from text to text, which
 * changeFstabAt runs under a lock spanning read and write. Paths are octal-escaped when a line is
 * made and decoded when mounts are listed, so a blank in a folder name does not split a field.
 */
#include "hosting/hostagent/ftp/fstab.h"

#include <functional>
#include <mutex>

#include "agent/runner.h"
#include "base/files.h"
#include "base/identity.h"
#include "base/text.h"

namespace hostagent {

std::string fstabTag() { return std::string("# ") + base::ProgramName + "-ftp"; }

namespace {

// The tag must be the last thing on the line: with a blank after it, the line counts as someone
// else's.
bool taggedLine(std::string_view line, const std::string& tag) {
  return line.size() >= tag.size() && line.compare(line.size() - tag.size(), tag.size(), tag) == 0;
}

bool octalDigit(char c) { return c >= '0' && c <= '7'; }

// A tagged line in this build's form: "noauto" among its options.
std::string upgradedLine(const std::string& line, const std::string& tag) {
  if (!taggedLine(line, tag)) return line;
  // The tag is cut off first, or its words would count as fields and a missing type or option
  // field would go unnoticed.
  std::vector<std::string> fields = base::Fields(std::string_view(line).substr(0, line.size() - tag.size()));
  // A line an administrator commented out mounts nothing anyway.
  if (fields.size() < 2 || fields[0].starts_with("#")) return line;
  if (fields.size() < 3) fields.push_back("none");
  if (fields.size() < 4) fields.push_back("bind");
  std::vector<std::string> options;
  bool afterBind = false;
  for (auto& o : base::Split(fields[3], ",")) {
    if (o == "noauto") return line;
    if (o == "auto") continue;  // it would undo what follows
    options.push_back(o);
    if (o == "bind" || o == "rbind") {
      options.push_back("noauto");
      afterBind = true;
    }
  }
  // The loop turns "rw,bind,auto" into "rw,bind,noauto"; without bind or rbind, as in "nofail",
  // the option goes in front: "noauto,nofail".
  if (!afterBind) options.insert(options.begin(), "noauto");
  fields[3] = base::Join(options, ",");
  return base::Join(fields, " ") + " " + tag;
}

// Not recursive, so a change function must not call setFstab or upgradeFstab. Callers that also
// need accountLock take it before this one; keep that order.
std::mutex& fstabLock() {
  static std::mutex mu;
  return mu;
}

// One read-change-write at a time: two accounts saved together keep both
// lines. A file that cannot be read is never replaced, and one that the
// change leaves as it is, is not written.
base::Error changeFstabAt(const std::string& fstab, const std::function<std::string(std::string_view)>& change) {
  std::lock_guard<std::mutex> lock(fstabLock());
  auto text = base::ReadFile(fstab);
  if (text.err) return text.err;
  const std::string changed = change(text.value);
  if (changed == text.value) return {};
  return agent::WriteFile(fstab, changed, 0644);
}

}  // namespace

// The backslash is escaped too: a name that holds the four characters \040 is written as \134040
// and does not come back as a space.
std::string fstabEscape(std::string_view path) {
  std::string out;
  for (char c : path) {
    switch (c) {
      case ' ': out += "\\040"; break;
      case '\t': out += "\\011"; break;
      case '\n': out += "\\012"; break;
      case '\\': out += "\\134"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// One pass from left to right, so \134040 gives \040 and is not decoded twice. A backslash without
// three fitting digits is copied as it stands.
std::string fstabUnescape(std::string_view field) {
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    // \000 to \377: one byte, as mount decodes them.
    if (field[i] == '\\' && i + 3 < field.size() && field[i + 1] >= '0' && field[i + 1] <= '3' &&
        octalDigit(field[i + 2]) && octalDigit(field[i + 3])) {
      // \040 gives 0<<6 | 4<<3 | 0 = 32, a space. The first digit ends at 3 because \377 is 255,
      // the most one byte holds.
      out.push_back(static_cast<char>((field[i + 1] - '0') << 6 | (field[i + 2] - '0') << 3 | (field[i + 3] - '0')));
      i += 3;
      continue;
    }
    out.push_back(field[i]);
  }
  return out;
}

base::Result<std::string> fstabLine(const std::string& source, const std::string& mountPoint) {
  for (const std::string* p : {&source, &mountPoint}) {
    if (p->find('\n') != std::string::npos) {
      return base::Error("Ordnerpfad mit Zeilenumbruch ist nicht erlaubt: " + base::Quote(*p));
    }
  }
  return fstabEscape(source) + " " + fstabEscape(mountPoint) + " none bind,noauto,nofail 0 0 " + fstabTag();
}

std::string fstabWithout(std::string_view text, const std::string& home, const std::string& line) {
  const std::string escapedHome = fstabEscape(home);
  const std::string tag = fstabTag();
  std::vector<std::string> lines = base::Split(text, "\n");
  if (!lines.empty() && lines.back().empty()) lines.pop_back();  // the last line's line feed
  std::vector<std::string> kept;
  for (auto& l : lines) {
    if (taggedLine(l, tag)) {
      const std::vector<std::string> fields = base::Fields(l);
      // Compared in escaped form, as the fields are not decoded here. The added slash keeps the
      // lines of /h/ab when /h/a is the home.
      if (fields.size() > 1 && (fields[1] == escapedHome || fields[1].rfind(escapedHome + "/", 0) == 0)) continue;
    }
    kept.push_back(std::move(l));
  }
  // With an empty line, as accountDelete passes it, the home's lines are only removed.
  if (!line.empty()) kept.push_back(line);
  return base::Join(kept, "\n") + "\n";
}

std::vector<FstabMount> fstabMounts(std::string_view text) {
  const std::string tag = fstabTag();
  std::vector<FstabMount> out;
  for (const auto& line : base::Split(text, "\n")) {
    if (!taggedLine(line, tag)) continue;
    const std::vector<std::string> fields = base::Fields(line);
    // A line an administrator commented out mounts nothing.
    if (fields.size() < 2 || fields[0].starts_with("#")) continue;
    out.push_back({fstabUnescape(fields[0]), fstabUnescape(fields[1])});
  }
  return out;
}

std::string fstabUpgraded(std::string_view text) {
  const std::string tag = fstabTag();
  std::vector<std::string> lines = base::Split(text, "\n");
  // The empty piece after a final line feed is kept here, so a text with nothing to upgrade comes
  // back equal and changeFstabAt writes nothing.
  for (auto& l : lines) l = upgradedLine(l, tag);
  return base::Join(lines, "\n");
}

base::Error setFstabAt(const std::string& fstab, const std::string& home, const std::string& line) {
  return changeFstabAt(fstab, [&](std::string_view text) { return fstabWithout(text, home, line); });
}

base::Error setFstab(const std::string& home, const std::string& line) { return setFstabAt("/etc/fstab", home, line); }

base::Error upgradeFstabAt(const std::string& fstab) {
  return changeFstabAt(fstab, [](std::string_view text) { return fstabUpgraded(text); });
}

base::Error upgradeFstab() { return upgradeFstabAt("/etc/fstab"); }

}  // namespace hostagent
