/*
 * Gives tests a folder that lives as long as its object, file helpers in which a failed write
 * throws, and a way to run the built program and look into its JSON answers.
 */
#include "support/testenv.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "base/files.h"
#include "base/json.h"

namespace testenv {

TempDir::TempDir() : TempDir("/tmp") {}

// mkdtemp creates the folder with mode 0700; the chmod to 0755 lets other accounts enter it too.
TempDir::TempDir(const std::string& under) {
  std::string tmpl = under + "/kovra-test-XXXXXX";
  // mkdtemp replaces the six X in place, so it needs a writable buffer; made points into tmpl and
  // is copied to path_.
  char* made = ::mkdtemp(tmpl.data());
  if (!made) throw std::runtime_error("mkdtemp failed");
  path_ = made;
  ::chmod(path_.c_str(), 0755);
}

TempDir::~TempDir() { RemoveAll(path_); }

void RemoveAll(const std::string& path) { base::RemoveAll(path); }

// The death signal and the duplicated descriptors 1 and 2 outlast an ordinary exec.
void IntoTestChild(int logFd) {
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  ::dup2(logFd, 1);
  ::dup2(logFd, 2);
}

// A fixture that could not be written would let a test pass on a tree
// it never made.
void WriteText(const std::string& path, const std::string& content, int mode) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  // Closing first flushes the buffer, so that a failed write shows in the stream's state checked
  // next.
  out.close();
  if (!out || ::chmod(path.c_str(), static_cast<mode_t>(mode)) != 0) {
    throw std::runtime_error("cannot write test file " + path);
  }
}

std::string ReadText(const std::string& path) {
  // A file that cannot be opened reads as "", the same as an empty one.
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

size_t Occurrences(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

std::string JSONMember(const std::string& body, const std::string& key) {
  base::json::Object o;
  // Unmarshal's result is true on an error, so a body that is no JSON object also gives
  // "<absent>".
  if (base::json::Unmarshal(body, o) || !o.has(key)) return "<absent>";
  std::string s;
  // The member {"a":"x"} gives x; with {"a":5} reading a string fails and the raw text 5 is
  // returned.
  return base::json::Unmarshal(o.members().at(key).text, s) ? o.members().at(key).text : s;
}

base::ProcessResult RunKovra(const std::vector<std::string>& args, const std::vector<std::string>& env,
                             const std::string& input) {
  base::ProcessOptions opts;
  opts.extraEnv = env;
  opts.mergeStderr = false;
  if (!input.empty()) opts.input = input;
  opts.timeout = std::chrono::seconds(60);
  return base::RunProcess(KovraBinary(), args, opts);
}

std::string KovraBinary() { return KOVRA_BINARY; }
std::string SourceDir() { return KOVRA_SOURCE_DIR; }

}  // namespace testenv
