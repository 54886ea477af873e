#include "hosting/hostagent/ftp/fstab.h"

#include <mutex>

#include "agent/runner.h"
#include "base/files.h"
#include "base/identity.h"
#include "base/text.h"

namespace hostagent {

std::string fstabTag() { return std::string("# ") + base::ProgramName + "-ftp"; }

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

base::Result<std::string> fstabLine(const std::string& source, const std::string& mountPoint) {
  for (const std::string* p : {&source, &mountPoint}) {
    if (p->find('\n') != std::string::npos) {
      return base::Error("Ordnerpfad mit Zeilenumbruch ist nicht erlaubt: " + base::Quote(*p));
    }
  }
  return fstabEscape(source) + " " + fstabEscape(mountPoint) + " none bind,nofail 0 0 " + fstabTag();
}

std::string fstabWithout(std::string_view text, const std::string& home, const std::string& line) {
  const std::string escapedHome = fstabEscape(home);
  const std::string tag = fstabTag();
  std::vector<std::string> lines = base::Split(text, "\n");
  if (!lines.empty() && lines.back().empty()) lines.pop_back();  // the last line's line feed
  std::vector<std::string> kept;
  for (auto& l : lines) {
    const bool tagged = l.size() >= tag.size() && l.compare(l.size() - tag.size(), tag.size(), tag) == 0;
    if (tagged) {
      const std::vector<std::string> fields = base::Fields(l);
      if (fields.size() > 1 && (fields[1] == escapedHome || fields[1].rfind(escapedHome + "/", 0) == 0)) continue;
    }
    kept.push_back(std::move(l));
  }
  if (!line.empty()) kept.push_back(line);
  return base::Join(kept, "\n") + "\n";
}

base::Error setFstabAt(const std::string& fstab, const std::string& home, const std::string& line) {
  // One read-change-write at a time: two accounts saved together keep both lines.
  static std::mutex mu;
  std::lock_guard<std::mutex> lock(mu);
  auto text = base::ReadFile(fstab);
  if (text.err) return text.err;
  return agent::WriteFile(fstab, fstabWithout(text.value, home, line), 0644);
}

base::Error setFstab(const std::string& home, const std::string& line) { return setFstabAt("/etc/fstab", home, line); }

}  // namespace hostagent
