// How every route handler reads its request and writes its reply. The
// capitalised twins are what the edition's packages call; both behave alike.
#pragma once

#include <string>

#include "base/error.h"
#include "base/json.h"
#include "web/message.h"

namespace web {

inline constexpr size_t kJSONBodyLimit = 1 << 20;

// Content-Type application/json; charset=utf-8, Cache-Control no-store, the
// status, then the value as JSON and a line feed.
template <class T>
void writeJSON(Response& w, int status, const T& value);
void writeJSONText(Response& w, int status, const std::string& jsonText);
// {"error": message}
void fail(Response& w, int status, const std::string& message);
// One JSON value from the body (at most 1 MiB; bytes after it are not
// examined) into the destination; "ungültige Anfrage" on any failure.
template <class T>
base::Error readJSON(Request& r, T& dest);
base::Result<std::string> readJSONBody(Request& r);
// The user the session guard attached; "" when none.
std::string currentUser(const Request& r);

template <class T>
void writeJSON(Response& w, int status, const T& value) {
  writeJSONText(w, status, base::json::Marshal(value));
}

template <class T>
base::Error readJSON(Request& r, T& dest) {
  auto body = readJSONBody(r);
  if (body.err) return body.err;
  if (base::json::UnmarshalFirst(body.value, dest)) return base::Error("ungültige Anfrage");
  return {};
}

template <class T>
void WriteJSON(Response& w, int status, const T& value) {
  writeJSON(w, status, value);
}
inline void Fail(Response& w, int status, const std::string& message) { fail(w, status, message); }
template <class T>
base::Error ReadJSON(Request& r, T& dest) {
  return readJSON(r, dest);
}
inline std::string CurrentUser(const Request& r) { return currentUser(r); }

}  // namespace web
