// What a member takes on disk and which of its data blocks are taken, at
// the edges of 64-bit lengths that crafted archives reach.
#include <gtest/gtest.h>

#include <limits>

#include "hosting/hostagent/backup/archive_members.h"

namespace {

using hostagent::DataRegion;
using hostagent::MemberKind;
using hostagent::MemberShape;

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

MemberShape file(int64_t size, std::vector<DataRegion> regions = {}) {
  MemberShape shape;
  shape.name = "files/public/x";
  shape.kind = MemberKind::File;
  shape.size = size;
  shape.sparse = !regions.empty();
  shape.entries = static_cast<int64_t>(regions.size());
  shape.regions = std::move(regions);
  return shape;
}

TEST(ArchiveMembers, BlocksOnDiskSaturate) {
  MemberShape folder;
  folder.kind = MemberKind::Folder;
  struct Case {
    const char* label;
    MemberShape shape;
    int64_t want;
  } cases[] = {
      {"folder", folder, 4096},
      {"empty file", file(0), 0},
      {"one byte", file(1), 4096},
      {"plain file of the largest length", file(kMax), kMax},
      {"regions touching blocks", file(1 << 20, {{4000, 200}, {8192, 4096}}), 3 * 4096},
      // Its end plus a block overflows 64 bits: two blocks all the same.
      {"region ending near 2^63", file(kMax, {{kMax - 8191, 4196}}), 8192},
      // No sane map reaches past 2^63 in sum; one that overlaps still counts as "too much".
      {"overlapping regions of the largest length", file(kMax, {{0, kMax}, {0, kMax}}), kMax},
  };
  for (const auto& c : cases) EXPECT_EQ(hostagent::blocksOnDisk(c.shape, 4096), c.want) << c.label;
}

TEST(ArchiveMembers, BlocksFollowOnWithinTheLength) {
  const std::string past = "Archiv ist beschädigt: files/public/x: Daten ab Byte ";
  struct Case {
    const char* label;
    std::vector<std::pair<int64_t, size_t>> blocks;
    std::string error;  // of the last block; the others are taken
  } cases[] = {
      {"in order with gaps, the last one empty at the end", {{0, 10}, {100, 20}, {1000, 0}}, ""},
      {"negative offset", {{-1, 10}}, past + "-1 liegen hinter dem Ende der Datei (1000 Bytes)"},
      {"past the length", {{0, 10}, {995, 10}}, past + "995 liegen hinter dem Ende der Datei (1000 Bytes)"},
      {"offset and length overflow", {{kMax - 5, 10}}, past + std::to_string(kMax - 5) +
                                                           " liegen hinter dem Ende der Datei (1000 Bytes)"},
      {"overlapping", {{0, 100}, {50, 10}}, past + "50 überlappen die vorigen oder stehen vor ihnen (bis Byte 100)"},
      {"out of order", {{500, 10}, {0, 10}}, past + "0 überlappen die vorigen oder stehen vor ihnen (bis Byte 510)"},
  };
  for (const auto& c : cases) {
    hostagent::MemberBlocks blocks(file(1000));
    for (size_t i = 0; i + 1 < c.blocks.size(); ++i) {
      EXPECT_FALSE(blocks.take(c.blocks[i].first, c.blocks[i].second)) << c.label;
    }
    EXPECT_EQ(blocks.take(c.blocks.back().first, c.blocks.back().second).text(), c.error) << c.label;
  }
}

// The blocks of a file with holes lie in the regions its header declares
// and hold all of them: a block in a hole would be written where no space
// was counted for it, and blocks that end early would leave the rest of
// the file to zeros.
TEST(ArchiveMembers, BlocksLieInTheDeclaredRegionsAndFillThem) {
  const std::string damaged = "Archiv ist beschädigt: files/public/x: ";
  const MemberShape holes = file(1 << 20, {{0, 1}, {8192, 4096}});
  struct Case {
    const char* label;
    MemberShape shape;
    std::vector<std::pair<int64_t, size_t>> blocks;
    std::string taken;     // the error of the last block
    std::string finished;  // the error at the end
  } cases[] = {
      {"all of each region, in pieces", holes, {{0, 1}, {8192, 1000}, {9192, 3096}}, "", ""},
      {"a file without holes, whole", file(1000), {{0, 600}, {600, 400}}, "", ""},
      {"in the hole after the first region (a map the library kept only in part)", holes, {{0, 1}, {1, 4095}},
       damaged + "Daten ab Byte 1 liegen außerhalb der angegebenen Datenbereiche", ""},
      {"across the end of a region", holes, {{0, 1}, {8192, 5000}},
       damaged + "Daten ab Byte 8192 liegen außerhalb der angegebenen Datenbereiche", ""},
      {"the last region short", holes, {{0, 1}, {8192, 1024}}, "",
       damaged + "enthält 1025 Bytes Daten statt der angegebenen 4097"},
      {"a file without holes cut short", file(8192), {{0, 1024}}, "",
       damaged + "enthält 1024 Bytes Daten statt der angegebenen 8192"},
  };
  for (const auto& c : cases) {
    hostagent::MemberBlocks blocks(c.shape);
    for (size_t i = 0; i + 1 < c.blocks.size(); ++i) {
      EXPECT_FALSE(blocks.take(c.blocks[i].first, c.blocks[i].second)) << c.label;
    }
    EXPECT_EQ(blocks.take(c.blocks.back().first, c.blocks.back().second).text(), c.taken) << c.label;
    if (c.taken.empty()) {
      EXPECT_EQ(blocks.finish().text(), c.finished) << c.label;
    }
  }
}

TEST(ArchiveMembers, RefusedShapes) {
  const std::string damaged = "Archiv ist beschädigt: files/public/x: ";
  std::vector<DataRegion> tooMany;
  for (size_t i = 0; i <= hostagent::kMaxRegions; ++i) tooMany.push_back({static_cast<int64_t>(2 * i), 1});
  struct Case {
    const char* label;
    MemberShape shape;
    std::string error;
  } cases[] = {
      {"sane", file(100, {{0, 10}, {50, 50}}), ""},
      {"as many regions as the writer makes", file(1 << 20, std::vector<DataRegion>(tooMany.begin(), tooMany.end() - 1)), ""},
      {"negative length", file(-1), damaged + "negative Länge"},
      {"more regions than the writer makes", file(1 << 20, tooMany), damaged + "mehr als 65536 Datenbereiche"},
      {"region past the length", file(100, {{90, 20}}),
       damaged + "Datenbereiche außerhalb der Datei oder nicht in ihrer Reihenfolge"},
      {"regions out of order", file(100, {{50, 10}, {0, 10}}),
       damaged + "Datenbereiche außerhalb der Datei oder nicht in ihrer Reihenfolge"},
  };
  for (const auto& c : cases) EXPECT_EQ(hostagent::memberRefusal(c.shape).text(), c.error) << c.label;
}

}  // namespace
