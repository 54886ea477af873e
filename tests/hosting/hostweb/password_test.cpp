// Made-up passwords: the length, the alphabet without look-alikes, and the
// rejection of the bytes that would make some characters likelier.
#include "hosting/hostweb/password.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

namespace hostweb {
namespace {

// Hands out the given bytes in order, then fails.
struct Bytes {
  std::vector<unsigned char> data;
  size_t at = 0;
  bool operator()(unsigned char* buf, size_t n) {
    if (at >= data.size()) return false;
    for (size_t i = 0; i < n; ++i) buf[i] = at < data.size() ? data[at++] : 255;
    return true;
  }
};

TEST(Password, AlphabetHasNoLookAlikes) {
  EXPECT_EQ(kPasswordAlphabet.size(), 56u);
  EXPECT_EQ(std::set<char>(kPasswordAlphabet.begin(), kPasswordAlphabet.end()).size(), 56u);
  EXPECT_EQ(kPasswordAlphabet.find_first_of("loIO01"), std::string_view::npos);
}

TEST(Password, BytesAboveTheLastWholeRoundAreDropped) {
  // 224 = 4 × 56: 0..223 map evenly, 224..255 would favour the first 32.
  Bytes src{{224, 255, 0, 55, 56, 223, 230, 111}};
  auto p = drawPassword(5, std::ref(src));
  ASSERT_FALSE(p.err);
  const char first = kPasswordAlphabet[0], last = kPasswordAlphabet[55];
  EXPECT_EQ(p.value, (std::string{first, last, first, last, last}));
}

TEST(Password, AFailingSourceGivesNoPassword) {
  Bytes src{std::vector<unsigned char>(64, 250)};  // only rejected bytes, then failure
  auto p = drawPassword(20, std::ref(src));
  EXPECT_TRUE(p.err);
  EXPECT_EQ(p.value, "");
}

TEST(Password, GeneratedPasswordsUseTheWholeAlphabetEvenly) {
  std::map<char, int> seen;
  std::set<std::string> distinct;
  constexpr int kRounds = 2800;  // 56,000 characters, 1,000 per letter expected
  for (int i = 0; i < kRounds; ++i) {
    auto p = genPassword();
    ASSERT_FALSE(p.err);
    ASSERT_EQ(p.value.size(), 20u);
    distinct.insert(p.value);
    for (char c : p.value) ++seen[c];
  }
  EXPECT_EQ(distinct.size(), static_cast<size_t>(kRounds));
  ASSERT_EQ(seen.size(), 56u);
  int firstPart = 0;
  for (const auto& [c, n] : seen) {
    const size_t at = kPasswordAlphabet.find(c);
    ASSERT_NE(at, std::string_view::npos) << c;
    if (at < 32) firstPart += n;
    // About six standard deviations around 1,000.
    EXPECT_GT(n, 800) << c;
    EXPECT_LT(n, 1200) << c;
  }
  // A plain byte % 56 gives the first 32 letters 5/256 each instead of 1/56:
  // 35,000 of the 56,000 characters instead of 32,000 (one standard
  // deviation is about 117).
  EXPECT_GT(firstPart, 31300);
  EXPECT_LT(firstPart, 32700);
}

}  // namespace
}  // namespace hostweb
