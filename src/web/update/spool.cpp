/*
 * Decides where update packages lie and what they are called there, and reads single store
 * settings for the update code. A download is written to partialPath inside updatesDir and later
 * renamed to the name from cleanDownloadName.
 */
#include "web/update/spool.h"

#include <sys/stat.h>

#include "base/files.h"
#include "base/text.h"
#include "paths/paths.h"
#include "web/server.h"

namespace web {

std::string updatesDir() {
  const std::string dir = paths::Join(paths::Data(), "updates");
  (void)base::MkdirAll(dir, 0750);
  return dir;
}

std::string cleanUploadName(const std::string& name) {
  const std::string base = base::Base(name);
  std::string out;
  // Character by character: "ß" becomes one "_", as does each stray byte.
  for (size_t i = 0, len = 0; i < base.size(); i += len) {
    // DecodeRune also sets len, the number of bytes the loop then moves on.
    const char32_t c = base::DecodeRune(base, i, len);
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                      c == '_' || c == '-';
    out.push_back(keep ? static_cast<char>(c) : '_');
  }
  return out;
}

std::string cleanDownloadName(const std::string& name) {
  const std::string base = base::Base(name);
  std::string out;
  for (size_t i = 0; i < base.size(); ++i) {
    if (base[i] == '/' || base[i] == '\\') {
      out.push_back('_');
    } else if (base.compare(i, 2, "..") == 0) {
      out.push_back('_');
      // Steps over the second dot, so the pair yields one "_": "a..b" becomes "a_b" and "..."
      // becomes "_.".
      ++i;
    } else {
      out.push_back(base[i]);
    }
  }
  return out;
}

std::string partialPath(const std::string& dir) { return paths::Join(dir, ".eingang-" + newToken().substr(0, 16)); }

std::string storedSetting(store::Store& st, const std::string& key) {
  std::string value;
  st.View([&](const store::Data& d) {
    auto it = d.Settings.find(key);
    // Copied inside the callback, since the iterator points into the store's data.
    if (it != d.Settings.end()) value = it->second;
  });
  return value;
}

}  // namespace web
