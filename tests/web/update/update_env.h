// What the update route tests share: multipart uploads, the store as the
// web process wrote it, and packages for the fake vendor.
#pragma once

#include <string>
#include <vector>

#include "base/json.h"
#include "store/records.h"
#include "support/http_client.h"
#include "support/panel_process.h"
#include "support/testenv.h"
#include "support/update_package.h"

namespace updatetest {

inline testenv::HttpReply upload(testenv::HttpClient& c, const std::string& filename, const std::string& content,
                                 const std::string& field = "file") {
  const std::string body = "--GrenzeXy\r\nContent-Disposition: form-data; name=\"" + field + "\"; filename=\"" +
                           filename + "\"\r\nContent-Type: application/zip\r\n\r\n" + content + "\r\n--GrenzeXy--\r\n";
  return c.post("/api/updates/upload", body, {{"Content-Type", "multipart/form-data; boundary=GrenzeXy"}});
}

inline std::string packageBytes(const testenv::PackageSpec& spec = {},
                                const std::string& key = testenv::TestUpdateKey()) {
  testenv::TempDir dir;
  testenv::WritePackage(dir.sub("p.zip"), spec, key);
  return testenv::ReadText(dir.sub("p.zip"));
}

inline store::Data storeOf(const testenv::PanelProcess& p) {
  store::Data d;
  (void)base::json::Unmarshal(p.storeText(), d);
  return d;
}

inline std::string settingOf(const testenv::PanelProcess& p, const std::string& key) {
  auto d = storeOf(p);
  auto it = d.Settings.find(key);
  return it == d.Settings.end() ? "<fehlt>" : it->second;
}

// How often an activity entry with this text (by this user) was written.
inline int activityCount(const testenv::PanelProcess& p, const std::string& text, const std::string& user = "") {
  int n = 0;
  for (const auto& a : storeOf(p).Activity) n += a.Text == text && (user.empty() || a.User == user);
  return n;
}

}  // namespace updatetest
