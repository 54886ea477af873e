// Shared helpers for tests: throw-away folders and running the real binary.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/process.h"

namespace testenv {

// A fresh folder under /tmp, removed with everything in it at the end.
class TempDir {
 public:
  TempDir();
  // Below another folder than /tmp (a memory file system for tests that
  // make and remove many folders).
  explicit TempDir(const std::string& under);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string sub(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

void RemoveAll(const std::string& path);
void WriteText(const std::string& path, const std::string& content, int mode = 0644);
std::string ReadText(const std::string& path);

// How often part occurs in text, overlapping occurrences counted.
size_t Occurrences(const std::string& text, const std::string& part);

// A member of the JSON object in body: a string member's text, any other
// value as its JSON, "<absent>" when body has no such member.
std::string JSONMember(const std::string& body, const std::string& key);

// Runs the kovra binary with extra environment entries; stdout and stderr apart.
base::ProcessResult RunKovra(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
                             const std::string& input = "");

// In a child the test has just forked, before it execs: standard output and
// error go to logFd, and the child gets SIGTERM when the test process ends.
// A child left holding the test's own output would keep ctest waiting for
// the end of that output long after a test that died.
void IntoTestChild(int logFd);

std::string KovraBinary();
std::string SourceDir();

}  // namespace testenv
