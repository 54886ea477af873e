// Steps the certificate tests share: a stored site, the activity log the
// certificate jobs write to, and a site made through the route.
#pragma once

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/panel_process.h"

namespace certjobs {

inline store::Domain site(testenv::PanelProcess& p, const std::string& name) {
  for (const auto& s : p.stored().Domains)
    if (s.Name == name) return s;
  ADD_FAILURE() << name << " not stored";
  return {};
}

// How often the activity log holds exactly this line.
inline size_t logged(testenv::PanelProcess& p, const std::string& text) {
  size_t n = 0;
  for (const auto& a : p.stored().Activity) n += a.Text == text;
  return n;
}

// The outcome is in the store soon after the job watcher's next poll,
// and the site is free again right after that.
inline bool waitLogged(testenv::PanelProcess& p, const std::string& text) {
  for (int i = 0; i < 200; ++i) {
    if (logged(p, text)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

inline void create(testenv::HttpClient& c, const std::string& body) {
  auto made = c.post("/api/domains", body);
  ASSERT_EQ(made.status, 201) << made.body;
}

}  // namespace certjobs
