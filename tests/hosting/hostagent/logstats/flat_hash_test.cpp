// The counting tables of the statistics, with and without a computation's
// table memory.
#include "hosting/hostagent/logstats/flat_hash.h"

#include <map>
#include <memory>

#include <gtest/gtest.h>

namespace {

using hostagent::CountMap;
using hostagent::FlatMap64;
using hostagent::tableMemory;

// Keys that fall on the same slots before and after the tables grow.
uint64_t keyOf(uint64_t i) { return i * 1024; }

// The whole sequence runs twice, first with a null memory pointer and then with a tableMemory, and
// both runs must give the same answers.
TEST(FlatMap64, KeepsEveryKeyThroughGrowthAndMoves) {
  for (bool withMemory : {false, true}) {
    SCOPED_TRACE(withMemory ? "table memory" : "heap");
    // Declared before the maps, so it is destroyed after them and outlives every table that may
    // still use it.
    auto memory = std::make_unique<tableMemory>();
    FlatMap64<uint32_t> map(withMemory ? memory.get() : nullptr);
    constexpr uint32_t n = 20000;
    for (uint32_t i = 1; i <= n; ++i) {
      bool inserted;
      // The value is written through the reference before the next insert, which may grow the
      // table.
      uint32_t& v = map.slot(keyOf(i), inserted);
      ASSERT_TRUE(inserted) << i;
      EXPECT_EQ(v, 0u) << "a new value starts empty";
      v = i;
    }
    bool inserted;
    // A second slot call on a stored key must return the same value: key 7 held 7 and now holds
    // 107, while the size stays n.
    map.slot(keyOf(7), inserted) += 100;
    EXPECT_FALSE(inserted);
    EXPECT_EQ(map.size(), n);

    FlatMap64<uint32_t> moved(std::move(map));
    // The moved-from map is read on purpose: it must be empty and still answer a lookup.
    EXPECT_EQ(map.size(), 0u);
    EXPECT_EQ(map.find(keyOf(1)), nullptr);
    FlatMap64<uint32_t> again;
    again = std::move(moved);
    for (uint32_t i = 1; i <= n; ++i) {
      const uint32_t* v = again.find(keyOf(i));
      ASSERT_NE(v, nullptr) << i;
      EXPECT_EQ(*v, i == 7 ? 107 : i);
    }
    EXPECT_EQ(again.find(keyOf(n + 1)), nullptr);
    std::map<uint64_t, uint32_t> seen;
    // emplace reports false for a key it already holds, so a key visited twice fails here, and the
    // size check below catches a key left out.
    again.each([&](uint64_t key, uint32_t v) { EXPECT_TRUE(seen.emplace(key, v).second); });
    EXPECT_EQ(seen.size(), n);
  }
}

TEST(FlatMap64, KeyZeroIsStoredAsOne) {
  FlatMap64<hostagent::noValue> set;
  bool inserted;
  set.slot(0, inserted);
  EXPECT_TRUE(inserted);
  set.slot(1, inserted);
  EXPECT_FALSE(inserted) << "0 and 1 are one key";
  // find has to map 0 to 1 just as slot does, or a stored zero would never be found.
  EXPECT_NE(set.find(0), nullptr);
  EXPECT_EQ(set.find(2), nullptr);
  EXPECT_EQ(set.size(), 1u);
}

// Every byte of a text counts, whatever its length and place.
TEST(HashText, TextsOneByteApartDiffer) {
  // The hash is the key, so emplace fails as soon as two texts share one. In all 5151 texts go in:
  // 101 runs of 'a' and 5050 with a single 'b'.
  std::map<uint64_t, std::string> seen;
  for (size_t n = 0; n <= 100; ++n) {
    std::string text(n, 'a');
    EXPECT_TRUE(seen.emplace(hostagent::hashText(text), text).second) << n;
    for (size_t i = 0; i < n; ++i) {
      std::string other = text;
      other[i] = 'b';
      EXPECT_TRUE(seen.emplace(hostagent::hashText(other), other).second) << n << " " << i;
    }
  }
  EXPECT_NE(hostagent::hashText("same", 1), hostagent::hashText("same", 2)) << "the seed counts";
}

TEST(CountMap, CountsTextsAndMergesByText) {
  tableMemory memory;
  CountMap a(&memory), b(&memory);
  // 500 adds over 50 texts leave each at 10.
  for (int i = 0; i < 500; ++i) a.add("/p" + std::to_string(i % 50));
  a.add("/only-a");
  b.add("/p3");
  b.add("/only-b");
  b.add("/only-b");
  // "/p3" is in both maps and becomes 10 + 1 = 11. The 50 shared-pattern texts plus "/only-a" and
  // "/only-b" make 52 entries.
  a.merge(b);
  std::map<std::string, int64_t> counts;
  a.each([&](const std::string& text, int64_t count) { EXPECT_TRUE(counts.emplace(text, count).second) << text; });
  EXPECT_EQ(counts.size(), 52u);
  EXPECT_EQ(a.size(), 52u);
  EXPECT_EQ(counts["/p3"], 11);
  EXPECT_EQ(counts["/p4"], 10);
  EXPECT_EQ(counts["/only-a"], 1);
  EXPECT_EQ(counts["/only-b"], 2);
}

}  // namespace
