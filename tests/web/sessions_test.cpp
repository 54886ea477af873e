// Login, the login limiter and the session guard, run as handlers on a store
// in a throw-away folder, with the limiter on a clock the test moves.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "base/json.h"
#include "store/store.h"
#include "support/response_recorder.h"
#include "support/testenv.h"
#include "web/limiter.h"
#include "web/server.h"

namespace {

using namespace std::chrono_literals;

constexpr const char* kPassword = "richtig-geheim-1";

// A clock that moves only when the test says so.
struct TestClock {
  base::Time now = base::Time::FromUnixUTC(1735787045);
  void advance(std::chrono::nanoseconds d) { now = now.Add(d); }
};

TEST(LoginLimiter, EveryFailureAfterTheFourthLocksTwoMinutesLonger) {
  TestClock clock;
  web::loginLimiter limiter;
  limiter.setClockForTesting([&] { return clock.now; });
  const std::string a = "203.0.113.5", b = "2001:db8::1";
  // Each failure comes after the previous lock has run out.
  const std::chrono::minutes locks[] = {0min, 0min, 0min, 0min, 2min, 4min, 6min, 8min, 10min};
  for (size_t i = 0; i < std::size(locks); ++i) {
    SCOPED_TRACE("failure " + std::to_string(i + 1));
    ASSERT_EQ(limiter.blocked(a), 0ns);
    limiter.failure(a);
    EXPECT_EQ(limiter.blocked(a), locks[i]);
    EXPECT_EQ(limiter.blocked(b), 0ns) << "the other address is not touched";
    if (locks[i] > 0min) {
      clock.advance(locks[i] - 1s);
      EXPECT_EQ(limiter.blocked(a), 1s);
      clock.advance(1s);
    }
  }
  limiter.reset(a);
  EXPECT_EQ(limiter.blocked(a), 0ns);
  for (int i = 0; i < 4; ++i) limiter.failure(a);
  EXPECT_EQ(limiter.blocked(a), 0ns) << "after a reset the first four failures are free again";
}

// A panel with one administrator, its store in a folder of its own.
class Sessions : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = store::Store::Open(dir.path());
    ASSERT_FALSE(opened.err) << opened.err.text();
    st = std::move(opened.value);
    ASSERT_FALSE(st->Update([](store::Data& d) { return d.SetPassword("admin", "admin", kPassword); }));
    server = std::make_unique<web::Server>(*st, web::Product{});
    server->limiter().setClockForTesting([this] { return clock.now; });
  }

  struct Answer {
    int status = 0;
    std::string error;
    std::string body;
  };

  static Answer answer(web::Response& w, testenv::ResponseRecorder& rec) {
    (void)w.finish();
    struct Reply {
      std::string Error;
      static constexpr auto jsonFields() { return std::tuple{base::json::field("error", &Reply::Error)}; }
    } reply;
    (void)base::json::Unmarshal(rec.text, reply);
    return Answer{rec.status, reply.Error, rec.text};
  }

  Answer login(const std::string& remote, const std::string& password, web::BodySource* source = nullptr) {
    web::Request r = testenv::MakeRequest("POST", "/api/login");
    r.remoteAddr = remote;
    r.headers.add("X-Requested-With", "panel");
    testenv::PieceSource body(R"({"user":"admin","password":")" + password + R"("})", 7);
    r.setBodySource(source ? source : &body);
    testenv::ResponseRecorder rec;
    web::Response w(&rec);
    server->login(r, w);
    return answer(w, rec);
  }

  testenv::TempDir dir;
  std::unique_ptr<store::Store> st;
  std::unique_ptr<web::Server> server;
  TestClock clock;
};

TEST_F(Sessions, LoginRepliesWhileAnAddressFailsAndRecovers) {
  const std::string wrong = "falsch-falsch";
  const std::string a = "203.0.113.5:40000";
  const std::string denied = "Benutzername oder Passwort falsch";
  auto locked = [](const std::string& time) { return "Zu viele Fehlversuche – bitte in " + time + " erneut versuchen"; };
  struct Step {
    std::chrono::seconds advance;
    std::string remote;
    std::string password;
    int status;
    std::string error;
  } steps[] = {
      {0s, a, wrong, 401, denied},
      {0s, a, wrong, 401, denied},
      {0s, a, wrong, 401, denied},
      {0s, a, wrong, 401, denied},
      {0s, a, wrong, 401, denied},               // the fifth still answers, and locks for 2 minutes
      {1s, a, kPassword, 429, locked("1m59s")},  // even the right password; nothing is counted
      {0s, "203.0.113.5:40001", wrong, 429, locked("1m59s")},  // another port of the same address
      {0s, "198.51.100.7:40000", kPassword, 200, ""},          // another address counts apart
      {119s, a, wrong, 401, denied},             // the lock has run out; the sixth failure locks for 4
      {0s, a, kPassword, 429, locked("4m0s")},
      {239s, a, kPassword, 429, locked("1s")},
      {1s, a, wrong, 401, denied},               // the seventh: 6 minutes
      {0s, a, wrong, 429, locked("6m0s")},
      {360s, a, kPassword, 200, ""},             // clears the address
      {0s, a, wrong, 401, denied},               // counted from one again: free
      {0s, a, kPassword, 200, ""},
      {0s, "[2001:db8::1]:5000", wrong, 401, denied},
      {0s, "[2001:db8::1]:5001", wrong, 401, denied},
      {0s, "[2001:db8::1]:5002", wrong, 401, denied},
      {0s, "[2001:db8::1]:5003", wrong, 401, denied},
      {0s, "[2001:db8::1]:5004", wrong, 401, denied},
      {0s, "[2001:db8::1]:5005", kPassword, 429, locked("2m0s")},
      // An IPv6 client counts by its /64: the next address of the same
      // network is locked too, the neighbouring network is not.
      {0s, "[2001:db8::2]:5000", kPassword, 429, locked("2m0s")},
      {0s, "[2001:db8:0:0:ffff:ffff:ffff:ffff]:5000", wrong, 429, locked("2m0s")},
      {0s, "[2001:db8:0:1::1]:5000", kPassword, 200, ""},
      {0s, "[::ffff:198.51.100.7]:5000", kPassword, 200, ""},
  };
  int n = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE("step " + std::to_string(++n) + " from " + s.remote);
    clock.advance(s.advance);
    Answer got = login(s.remote, s.password);
    EXPECT_EQ(got.status, s.status) << got.body;
    EXPECT_EQ(got.error, s.error);
  }
}

// A body that sends a few bytes and then nothing until the test lets it go on.
class TricklingBody : public web::BodySource {
 public:
  base::Result<size_t> read(char* buf, size_t n) override {
    std::unique_lock<std::mutex> lock(mu_);
    if (!started_) {
      started_ = true;
      cv_.notify_all();
      const std::string head = R"({"user":"ad)";
      size_t k = std::min(n, head.size());
      std::copy_n(head.data(), k, buf);
      return k;
    }
    cv_.wait(lock, [&] { return released_; });
    if (rest_.empty()) return size_t{0};
    size_t k = std::min(n, rest_.size());
    std::copy_n(rest_.data(), k, buf);
    rest_.erase(0, k);
    return k;
  }
  void waitStarted() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return started_; });
  }
  void release() {
    std::lock_guard<std::mutex> lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool started_ = false;
  bool released_ = false;
  std::string rest_ = R"(min","password":"falsch-falsch"})";
};

TEST_F(Sessions, ATricklingBodyDoesNotHoldUpLoginsFromItsAddress) {
  const std::string remote = "203.0.113.5:40000";
  TricklingBody slow;
  auto slowLogin = std::async(std::launch::async, [&] { return login(remote, "", &slow); });
  slow.waitStarted();
  auto quick = std::async(std::launch::async, [&] { return login("203.0.113.5:40001", kPassword); });
  // A bound for the failure case only, so a regression ends instead of hanging.
  const bool answered = quick.wait_for(60s) == std::future_status::ready;
  slow.release();
  ASSERT_TRUE(answered) << "the login waited for the other one's body";
  EXPECT_EQ(quick.get().status, 200);
  Answer late = slowLogin.get();
  EXPECT_EQ(late.status, 401);
  EXPECT_EQ(late.error, "Benutzername oder Passwort falsch");
}

TEST_F(Sessions, TheGuardTakesOnlyUnexpiredSessionsStoredUnderTheTokensKey) {
  const base::Time now = base::Time::Now();
  struct Case {
    const char* name;
    std::string token;
    bool keyed;  // stored under sessionKey(token) rather than the token itself
    std::chrono::seconds expiresIn;
    int status;
    std::string error;
  } cases[] = {
      {"valid", std::string(64, 'a'), true, 3600s, 200, ""},
      {"expired a second ago", std::string(64, 'b'), true, -1s, 401, "Sitzung abgelaufen"},
      {"stored under the bare token", std::string(64, 'c'), false, 3600s, 401, "Sitzung abgelaufen"},
  };
  ASSERT_FALSE(st->Update([&](store::Data& d) {
    for (const Case& c : cases) {
      d.Sessions[c.keyed ? web::sessionKey(c.token) : c.token] = store::Session{"admin", now.Add(c.expiresIn)};
    }
    return base::Error();
  }));
  web::Handler guarded = server->auth([](web::Request& r, web::Response& w) { (void)w.write("user " + r.user); });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    web::Request r = testenv::MakeRequest("GET", "/api/me");
    r.headers.add("Cookie", "kovra_session=" + c.token);
    testenv::ResponseRecorder rec;
    web::Response w(&rec);
    guarded(r, w);
    Answer got = answer(w, rec);
    EXPECT_EQ(got.status, c.status) << got.body;
    EXPECT_EQ(got.error, c.error);
    if (c.status == 200) {
      EXPECT_EQ(got.body, "user admin");
    }
  }
}

}  // namespace
