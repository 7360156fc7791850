/*
 * Checks the map arithmetic the probe builds on: how a capacity is cut into cells, where the
 * sample sits inside a cell, which letter a latency earns, which of two codes is worse, and how
 * bytes become blocks and 512-byte sectors. Most tests are tables whose rows stream the failing
 * input, so a broken row names itself.
 */
#include "probe/map_geometry.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

namespace {

constexpr uint64_t MiB = 1048576;

// Cells are whole MiB and never more than 4096, so the cell count is capacity floored to MiB until
// 4 GiB, and above that the cell size grows. Example: 4000787030016 / 4096 is about 931.5 MiB,
// floored to 931 MiB.
TEST(MapGeometry, CellCountAndSizeFollowCapacity) {
  struct row {
    uint64_t capacity;
    uint32_t cells;
    uint64_t cell_bytes;
  };
  const row rows[] = {
      {1048576, 1, MiB},
      {4294967295ULL, 4095, MiB},
      {4294967296ULL, 4096, MiB},
      {8589934591ULL, 4096, MiB},  // covers only the first 4 GiB
      {8589934592ULL, 4096, 2 * MiB},
      {4000787030016ULL, 4096, 931 * MiB},
  };
  for (const auto& r : rows) {
    uint32_t cells = 0;
    uint64_t cell_bytes = 0;
    ASSERT_EQ(probe_map_geometry(r.capacity, &cells, &cell_bytes), 1) << r.capacity;
    EXPECT_EQ(cells, r.cells) << r.capacity;
    EXPECT_EQ(cell_bytes, r.cell_bytes) << r.capacity;
  }
  uint32_t cells = 0;
  uint64_t cell_bytes = 0;
  probe_map_geometry(4000787030016ULL, &cells, &cell_bytes);
  // The floor leaves the tail unmapped: 4096 × 931 MiB = 3998614552576, about 2.17 GB short of the
  // capacity.
  EXPECT_EQ(cells * cell_bytes, 3998614552576ULL);
}

// Under 1 MiB there is no map, the call returns 0, and the 77 and 88 sentinels prove the outputs
// are not written.
TEST(MapGeometry, NoMapBelowOneMiBAndOutputsUntouched) {
  for (uint64_t capacity : {uint64_t{0}, uint64_t{512}, uint64_t{1048575}}) {
    uint32_t cells = 77;
    uint64_t cell_bytes = 88;
    EXPECT_EQ(probe_map_geometry(capacity, &cells, &cell_bytes), 0) << capacity;
    EXPECT_EQ(cells, 77u);
    EXPECT_EQ(cell_bytes, 88u);
  }
}

// Pinned values of the placement, so any change to how a cell's sample is chosen shows up here
// first.
TEST(SampleOffset, CheckValuesOf931MiBCells) {
  const uint64_t cell = 931 * MiB;
  EXPECT_EQ(probe_sample_offset(0, cell, MiB), 357 * MiB);
  EXPECT_EQ(probe_sample_offset(1, cell, MiB), 597 * MiB);
  EXPECT_EQ(probe_sample_offset(2, cell, MiB), 768 * MiB);
  EXPECT_EQ(probe_sample_offset(4095, cell, MiB), 595 * MiB);
}

// Every one of the 4096 offsets leaves room for a whole 1 MiB sample before the cell ends.
TEST(SampleOffset, SampleAlwaysInsideItsCellAndAligned) {
  const uint64_t cell = 931 * MiB;
  for (uint32_t i = 0; i < 4096; ++i) {
    const uint64_t off = probe_sample_offset(i, cell, MiB);
    ASSERT_LE(off + MiB, cell) << i;
    ASSERT_EQ(off % MiB, 0u) << i;
  }
  // Odd cell size: 4096-byte steps, still inside.
  const uint64_t odd = 3 * MiB + 8192;
  for (uint32_t i = 0; i < 512; ++i) {
    const uint64_t off = probe_sample_offset(i, odd, MiB);
    ASSERT_LE(off + MiB, odd) << i;
    ASSERT_EQ(off % 4096, 0u) << i;
  }
}

// A sample as large as or larger than the cell, or a zero cell, always starts at 0.
TEST(SampleOffset, WholeCellSampleAndTwoPositionCell) {
  EXPECT_EQ(probe_sample_offset(5, MiB, MiB), 0u);
  EXPECT_EQ(probe_sample_offset(5, MiB, 2 * MiB), 0u);
  EXPECT_EQ(probe_sample_offset(5, 0, 0), 0u);

  // 1 MiB + 4096 with a 1 MiB sample: step 4096, positions 0 and 4096, both used.
  bool seen[2] = {false, false};
  for (uint32_t i = 0; i < 64; ++i) {
    const uint64_t off = probe_sample_offset(i, MiB + 4096, MiB);
    ASSERT_TRUE(off == 0 || off == 4096) << off;
    // The index is 0 or 1 only because the assert above passed.
    seen[off / 4096] = true;
  }
  EXPECT_TRUE(seen[0] && seen[1]);
}

// Each bound belongs to the faster letter: 10.0 is 'a' but 10.0001 is 'b'. Infinity and NaN must
// land on the worst letter, 'f'.
TEST(LatencyCode, BoundsAreInclusive) {
  struct row {
    double ms;
    char code;
  };
  const row rows[] = {
      {0.0, 'a'},   {10.0, 'a'},    {10.0001, 'b'}, {25.0, 'b'},  {50.0, 'c'},
      {150.0, 'd'}, {150.5, 'e'},   {500.0, 'e'},   {500.0001, 'f'},
      {1e12, 'f'},  {std::numeric_limits<double>::infinity(), 'f'},
      {std::nan(""), 'f'},
  };
  for (const auto& r : rows) EXPECT_EQ(probe_latency_code(r.ms), r.code) << r.ms;
}

// The rows fix the ranking '.' below the letters a–f, below 'E', below 'L', below 'B'. Unknown
// codes lose to any known one, and between two unknowns the first is kept.
TEST(CodeWorse, RankAndStrangers) {
  struct row {
    char a, b, worse;
  };
  const row rows[] = {
      {'E', 'L', 'L'}, {'f', 'E', 'E'}, {'.', 'c', 'c'}, {'c', '.', 'c'}, {'x', 'B', 'B'},
      {'B', 'x', 'B'}, {'x', 'y', 'x'}, {'L', 'B', 'B'}, {'a', 'f', 'f'}, {'e', 'd', 'e'},
      {'B', 'B', 'B'}, {'.', '.', '.'}, {'\0', 'a', 'a'},
  };
  for (const auto& r : rows) EXPECT_EQ(probe_code_worse(r.a, r.b), r.worse) << r.a << r.b;
}

// Block sizes 0, 520, 256 and 1000 are handled as 512, and byte counts floor: 8191 bytes is one
// 4096-byte block.
TEST(BlockConversions, UsableAndUnusableBlockSizes) {
  EXPECT_EQ(probe_bytes_to_blocks(8192, 4096), 2u);
  EXPECT_EQ(probe_blocks_to_sect512(2, 4096), 16u);
  EXPECT_EQ(probe_bytes_to_blocks(8191, 4096), 1u);
  EXPECT_EQ(probe_bytes_to_blocks(8192, 512), 16u);
  for (uint32_t lbs : {0u, 520u, 256u, 1000u}) {
    EXPECT_EQ(probe_bytes_to_blocks(8192, lbs), 16u) << lbs;
    EXPECT_EQ(probe_blocks_to_sect512(16, lbs), 16u) << lbs;
  }
  // A bad-range start in 512-byte sectors.
  EXPECT_EQ(probe_blocks_to_sect512(probe_bytes_to_blocks(123 * 4096 + 100, 4096), 4096), 123u * 8);
}

}  // namespace
