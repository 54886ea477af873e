/*
 * Answers questions about the panel's stored state by calling stored() anew each time; waiting for
 * a log entry repeats the count until it is above zero.
 */
#include "support/stored_outcome.h"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace testenv {

store::Domain StoredSite(PanelProcess& p, const std::string& name) {
  for (const auto& s : p.stored().Domains)
    if (s.Name == name) return s;
  // ADD_FAILURE does not end the test, so the caller goes on with an empty record.
  ADD_FAILURE() << name << " not stored";
  return {};
}

size_t LoggedCount(PanelProcess& p, const std::string& text) {
  size_t n = 0;
  for (const auto& a : p.stored().Activity) n += a.Text == text;
  return n;
}

bool WaitLogged(PanelProcess& p, const std::string& text) {
  // 200 rounds with a 50 ms pause: at least 10 s pass before it gives up.
  for (int i = 0; i < 200; ++i) {
    if (LoggedCount(p, text) > 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

void CreateSite(HttpClient& c, const std::string& body) {
  auto made = c.post("/api/domains", body);
  // ASSERT_EQ returns from this function only; the calling test goes on.
  ASSERT_EQ(made.status, 201) << made.body;
}

size_t Occurrences(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

}  // namespace testenv
