// Logins, sessions and the session guard.
#include <openssl/rand.h>

#include <optional>

#include "base/identity.h"
#include "base/log.h"
#include "base/sha256.h"
#include "base/text.h"
#include "store/password.h"
#include "web/client_group.h"
#include "web/helpers.h"
#include "web/server.h"

namespace web {
namespace {

constexpr auto kSessionLife = std::chrono::hours(12);
constexpr const char* kPanelHeader = "X-Requested-With";

bool panelRequest(const Request& r) { return r.headers.get(kPanelHeader) == "panel"; }

std::string sessionCookie(const std::string& token) {
  return cookieName() + "=" + token + "; Path=/; Max-Age=43200; HttpOnly; Secure; SameSite=Strict";
}

struct LoginRequest {
  std::string User;
  std::string Password;
  static constexpr auto jsonFields() {
    return std::tuple{base::json::field("User", &LoginRequest::User),
                      base::json::field("Password", &LoginRequest::Password)};
  }
};

struct PasswordRequest {
  std::string Old;
  std::string New;
  static constexpr auto jsonFields() {
    return std::tuple{base::json::field("Old", &PasswordRequest::Old), base::json::field("New", &PasswordRequest::New)};
  }
};

// Answers 429 while the address is locked out.
bool refuseLocked(loginLimiter& limiter, const std::string& addr, Response& w) {
  auto left = limiter.blocked(addr);
  if (left.count() <= 0) return false;
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(left + std::chrono::milliseconds(500));
  fail(w, 429, "Zu viele Fehlversuche – bitte in " + base::FormatDuration(secs) + " erneut versuchen");
  return true;
}

}  // namespace

const std::string& cookieName() {
  static const std::string name = std::string(base::ProgramName) + "_session";
  return name;
}

std::string newToken() {
  unsigned char bytes[32];
  if (RAND_bytes(bytes, sizeof bytes) != 1) std::abort();  // without randomness no session is safe
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

std::string sessionKey(const std::string& token) { return base::SHA256Hex(token); }


std::string Server::tokenUser(const std::string& token) {
  const std::string key = sessionKey(token);
  // Without the local zone: reading it takes a lock of the C library that
  // every request would then wait on.
  const base::Time now = base::Time::NowUTC();
  std::string user;
  st_.View([&](const store::Data& d) {
    auto it = d.Sessions.find(key);
    if (it != d.Sessions.end() && now.Before(it->second.Expires)) user = it->second.User;
  });
  return user;
}

Server::GuardVerdict Server::guard(const Request& r) {
  if (r.method != "GET" && !panelRequest(r)) return {403, "Anfrage abgelehnt", ""};
  auto token = r.cookie(cookieName());
  if (!token) return {401, "nicht angemeldet", ""};
  std::string user = tokenUser(*token);
  if (user.empty()) return {401, "Sitzung abgelaufen", ""};
  return {0, "", std::move(user)};
}

Handler Server::auth(Handler h) {
  return [this, h = std::move(h)](Request& r, Response& w) {
    GuardVerdict v = guard(r);
    if (v.status != 0) {
      fail(w, v.status, v.error);
      return;
    }
    r.user = std::move(v.user);
    h(r, w);
  };
}

void Server::login(Request& r, Response& w) {
  if (!panelRequest(r)) {
    fail(w, 403, "Anfrage abgelehnt");
    return;
  }
  const std::string addr = r.clientIP();
  // Counted like the server counts clients: an IPv6 client by its /64, which
  // it could otherwise walk through for endless fresh attempts.
  const std::string client = ClientGroup(addr);
  if (refuseLocked(limiter_, client, w)) return;
  // The body is read before the address's lock: a client trickling its body
  // must not hold up the other logins from its address.
  LoginRequest req;
  if (base::Error e = readJSON(r, req)) {
    fail(w, 400, e.text());
    return;
  }
  auto addrLock = limiter_.addressLock(client);
  std::lock_guard<std::mutex> serial(*addrLock);
  // Attempts that waited for the lock see the count the ones before them left.
  if (refuseLocked(limiter_, client, w)) return;
  const std::string token = newToken();

  // The costly key derivation runs outside the store's lock, so a flood of
  // logins cannot stall every other request.
  std::optional<store::User> user;
  st_.View([&](const store::Data& d) {
    for (const auto& u : d.Users) {
      if (u.Name == req.User) {
        user = u;
        break;
      }
    }
  });
  bool ok = false;
  if (user) {
    ok = store::VerifyPassword(*user, req.Password);
  } else {
    store::DummyDerivation(req.Password);
  }
  if (ok) {
    // Stored only while the user still has the hash that was checked.
    bool stillValid = false;
    base::Error saved = st_.Update([&](store::Data& d) {
      for (const auto& u : d.Users) {
        if (u.Name == user->Name && u.Hash == user->Hash && u.Salt == user->Salt) stillValid = true;
      }
      if (!stillValid) return base::Error();
      d.Sessions[sessionKey(token)] = store::Session{req.User, base::Time::Now().Add(kSessionLife)};
      d.Log(req.User, "Anmeldung von " + addr);
      return base::Error();
    });
    if (saved) {
      // The session did not reach the store; a cookie for it would not work.
      fail(w, 500, saved.text());
      return;
    }
    ok = stillValid;
  }
  if (!ok) {
    limiter_.failure(client);
    fail(w, 401, "Benutzername oder Passwort falsch");
    return;
  }
  limiter_.reset(client);
  w.header().add("Set-Cookie", sessionCookie(token));
  writeJSON(w, 200, base::json::Object().set("user", req.User));
}

void Server::logout(Request& r, Response& w) {
  if (auto token = r.cookie(cookieName())) {
    const std::string key = sessionKey(*token);
    // A session that could not be removed stays valid: not a logout.
    if (base::Error e = st_.Update([&](store::Data& d) {
          d.Sessions.erase(key);
          return base::Error();
        })) {
      w.header().add("Set-Cookie", cookieName() + "=; Path=/; Max-Age=0; HttpOnly; Secure");
      fail(w, 500, e.text());
      return;
    }
  }
  w.header().add("Set-Cookie", cookieName() + "=; Path=/; Max-Age=0; HttpOnly; Secure");
  writeJSON(w, 200, base::json::Object().set("ok", true));
}

void Server::changePassword(Request& r, Response& w) {
  PasswordRequest req;
  if (base::Error e = readJSON(r, req)) {
    fail(w, 400, e.text());
    return;
  }
  if (req.New.size() < 10) {
    fail(w, 400, "das neue Passwort muss mindestens 10 Zeichen haben");
    return;
  }
  const std::string user = currentUser(r);
  const std::string keep = sessionKey(r.cookie(cookieName()).value_or(""));
  base::Error e = st_.Update([&](store::Data& d) -> base::Error {
    if (!d.CheckPassword(user, req.Old)) return base::Error("aktuelles Passwort ist falsch");
    if (base::Error err = d.SetPassword(user, "admin", req.New)) return err;
    for (auto it = d.Sessions.begin(); it != d.Sessions.end();) {
      if (it->second.User == user && it->first != keep) {
        it = d.Sessions.erase(it);
      } else {
        ++it;
      }
    }
    d.Log(user, "Passwort geändert");
    return {};
  });
  if (e) {
    fail(w, 400, e.text());
    return;
  }
  writeJSON(w, 200, base::json::Object().set("ok", true));
}

}  // namespace web
