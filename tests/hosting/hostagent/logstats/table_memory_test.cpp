// The memory of a computation's counting tables.
#include "hosting/hostagent/logstats/table_memory.h"

#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace {

using hostagent::tableMemory;

// Takes 300 blocks of 16 bytes to 256 KiB from one tableMemory, fills each one whole and checks
// them only afterwards, then gives blocks back and expects the same addresses again.
TEST(TableMemory, BlocksApartReusedAndLargerThanAPiece) {
  tableMemory memory;
  std::vector<std::pair<unsigned char*, size_t>> blocks;
  for (size_t i = 0; i < 300; ++i) {
    const size_t bytes = size_t{16} << (i % 15);  // 16 B to 256 KiB
    auto* p = static_cast<unsigned char*>(memory.take(bytes));
    ASSERT_EQ(reinterpret_cast<uintptr_t>(p) % 8, 0u);
    // Filling the whole block lets an overlap show: a block handed out later would leave its own
    // number, modulo 256, in an earlier block's first or last byte.
    std::memset(p, static_cast<int>(i), bytes);
    blocks.emplace_back(p, bytes);
  }
  for (size_t i = 0; i < blocks.size(); ++i) {
    const auto [p, bytes] = blocks[i];
    ASSERT_EQ(p[0], static_cast<unsigned char>(i)) << "block " << i << " overwritten";
    ASSERT_EQ(p[bytes - 1], static_cast<unsigned char>(i)) << "block " << i << " overwritten";
  }
  memory.give(blocks[5].first, blocks[5].second);
  EXPECT_EQ(memory.take(blocks[5].second), blocks[5].first) << "a freed block serves the next of its size";
  ASSERT_EQ(blocks[1].second, 32u);
  memory.give(blocks[1].first, 24);  // as taken with 24 bytes: sizes are rounded up
  EXPECT_EQ(memory.take(32), blocks[1].first);

  // 9 << 20 is 9,437,184 bytes, far more than the 256 KiB of the largest block above; both ends
  // have to be writable.
  auto* big = static_cast<unsigned char*>(memory.take(9 << 20));
  big[0] = 1;
  big[(9 << 20) - 1] = 2;
  EXPECT_EQ(big[0] + big[(9 << 20) - 1], 3);
}

}  // namespace
