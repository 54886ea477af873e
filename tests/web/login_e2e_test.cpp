// Logins against the real `kovra serve`: wrong passwords sent all at once,
// bodies that trickle in from many addresses.
#include <signal.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "support/panel_for_cases.h"
#include "support/raw_tls.h"

namespace {

using testenv::PanelProcess;

// Each case locks the address out: a fresh web process, with a limiter of
// its own, for each.
class LoginE2E : public ::testing::Test {
 protected:
  static void TearDownTestSuite() { panels_.stop(); }
  static testenv::PanelForCases panels_;
  PanelProcess& panel = panels_.next();
};
testenv::PanelForCases LoginE2E::panels_;

TEST_F(LoginE2E, ABurstOfWrongPasswordsGetsNoMoreThanTheFreeTries) {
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

// As an attacker sends them: more login requests than the server has
// workers, from several addresses, whose bodies come a byte a second. They
// must hold up no other client, and each ends within the few seconds a body
// without a session may take, however steadily its bytes come.
TEST_F(LoginE2E, TricklingLoginBodiesHoldUpNoOneAndAreCutOff) {
  ::signal(SIGPIPE, SIG_IGN);  // a write to a connection the server just closed
  constexpr int kAddresses = 9, kEach = 32;
  std::vector<std::unique_ptr<testenv::RawTLS>> slow;
  for (int a = 0; a < kAddresses; ++a) {
    testenv::RawTLSOptions from;
    from.tls12 = true;  // readable only when the server writes or closes
    from.source = "127.0.0." + std::to_string(10 + a);
    for (int i = 0; i < kEach; ++i) {
      slow.push_back(std::make_unique<testenv::RawTLS>(panel.port(), from));
      ASSERT_TRUE(slow.back()->ok());
      ASSERT_TRUE(slow.back()->send("POST /api/login HTTP/1.1\r\nHost: x\r\nX-Requested-With: panel\r\n"
                                    "Content-Length: 200\r\n\r\n{\"user\":"));
    }
  }
  std::vector<bool> ended(slow.size(), false);
  std::thread trickle([&] {
    const auto start = std::chrono::steady_clock::now();
    size_t open = slow.size();
    while (open > 0 && std::chrono::steady_clock::now() - start < std::chrono::seconds(30)) {
      for (size_t i = 0; i < slow.size(); ++i) {
        if (ended[i]) continue;
        char b;
        ssize_t n = ::recv(slow[i]->fd(), &b, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) || !slow[i]->send(" ")) {
          ended[i] = true;
          --open;
        }
      }
      std::this_thread::sleep_for(std::chrono::seconds(1));  // the attacker's pace
    }
  });
  auto c = panel.client();
  auto login = c->post("/api/login", std::string("{\"user\":\"") + testenv::kAdminUser + "\",\"password\":\"" +
                                         testenv::kAdminPassword + "\"}");
  EXPECT_EQ(login.status, 200) << login.error;
  auto me = c->get("/api/me");
  EXPECT_EQ(me.status, 200) << me.error;
  trickle.join();
  EXPECT_EQ(std::count(ended.begin(), ended.end(), true), static_cast<long>(slow.size()))
      << "trickling bodies were still open after 30 s";
}

}  // namespace
