// Logins against the real `kovra serve`: wrong passwords sent all at once.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "support/panel_process.h"

namespace {

using testenv::PanelProcess;

TEST(LoginE2E, ABurstOfWrongPasswordsGetsNoMoreThanTheFreeTries) {
  PanelProcess panel;  // its own limiter: the address ends up locked
  constexpr int kAttempts = 12;
  std::vector<testenv::HttpReply> replies(kAttempts);
  std::vector<std::thread> clients;
  for (int i = 0; i < kAttempts; ++i) {
    clients.emplace_back([&, i] {
      auto c = panel.client();
      replies[i] = c->post("/api/login", R"({"user":"admin","password":"falsch-falsch"})");
    });
  }
  for (auto& t : clients) t.join();
  int denied = 0, locked = 0;
  for (const auto& r : replies) {
    if (r.status == 401) {
      ++denied;
      EXPECT_EQ(testenv::ErrorOf(r), "Benutzername oder Passwort falsch");
    } else {
      EXPECT_EQ(r.status, 429) << r.error << r.body;
      EXPECT_EQ(testenv::ErrorOf(r).rfind("Zu viele Fehlversuche – bitte in ", 0), 0u) << r.body;
      ++locked;
    }
  }
  // Four free failures and the fifth that locks; none slips past the count.
  EXPECT_EQ(denied, 5);
  EXPECT_EQ(locked, kAttempts - 5);
  auto right = panel.client()->post("/api/login", R"({"user":"admin","password":"richtig-geheim-1"})");
  EXPECT_EQ(right.status, 429);
}

}  // namespace
