// Tests of the row-id arithmetic.
#include "core/layout.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace tarnwell {
namespace {

TEST(LayoutTest, LocateSplitsARowIdIntoShardRowAndOffset) {
  const Layout layout{4, 10, 5};
  // Id 23 splits as 23 / 10 = shard 2, then 23 - 2 × 10 = row 3, at byte 3 × 5 = 15.
  const RowLocation location = layout.locate(23);
  EXPECT_EQ(location.shard, 2u);
  EXPECT_EQ(location.row, 3u);
  EXPECT_EQ(location.byte_offset, 15u);
  EXPECT_EQ(layout.total_rows(), 40u);
}

TEST(LayoutTest, TheQwenGridAndWrappingProducts) {
  const Layout grid{128, 2500012, 4096};
  EXPECT_EQ(grid.total_rows(), 320001536u);
  const RowLocation last = grid.locate(320001535);
  EXPECT_EQ(last.shard, 127u);
  EXPECT_EQ(last.row, 2500011u);
  // The ull suffix keeps the product in 64 bits; 10240045056 does not fit in a 32-bit int.
  EXPECT_EQ(last.byte_offset, 2500011ull * 4096);
  EXPECT_EQ((Layout{1ull << 33, 1ull << 31, 1}).total_rows(), 0u) << "products wrap modulo 2^64";
}

TEST(LayoutTest, AnOffsetPast64BitsSaturatesSoThatItLiesPastEveryEnd) {
  // One shard takes the path without a division, three shards the dividing one; both must saturate
  // alike.
  for (const Layout& layout : {Layout{1, 1ull << 40, 1ull << 30}, Layout{3, 1ull << 40, 1ull << 30}}) {
    // The last row that fits: (2^34 - 1) × 2^30 = 2^64 - 2^30. One row further the product is
    // exactly 2^64, which would wrap to offset 0.
    const RowLocation fits = layout.locate((1ull << 34) - 1);
    EXPECT_EQ(fits.byte_offset, ((1ull << 34) - 1) << 30);
    const RowLocation past = layout.locate(1ull << 34);
    EXPECT_EQ(past.shard, 0u);
    EXPECT_EQ(past.row, 1ull << 34);
    EXPECT_EQ(past.byte_offset, UINT64_MAX) << "row × width wraps modulo 2^64 otherwise";
  }
}

TEST(LayoutTest, TheFirstRowOutsideAnyShard) {
  const Layout layout{3, 10, 1};
  const std::vector<std::uint64_t> valid = {0, 29, 15};
  // 3 is the size of the list, meaning that no id lies outside; 29 is the last valid id.
  EXPECT_EQ(layout.first_row_outside(valid), 3u);
  const std::vector<std::uint64_t> one_bad = {0, 29, 30, 31};
  EXPECT_EQ(layout.first_row_outside(one_bad), 2u);
  EXPECT_EQ((Layout{3, 0, 1}).first_row_outside(valid), 0u) << "no row lies in an empty shard";
  // 2^33 shards of 2^31 rows: total_rows() wraps to 0, yet every id below 2^64 is valid.
  const Layout huge{1ull << 33, 1ull << 31, 1};
  const std::vector<std::uint64_t> any = {0, UINT64_MAX};
  // The overflow selects the dividing path: (2^64 - 1) / 2^31 = 2^33 - 1, still below 2^33 shards.
  EXPECT_EQ(huge.first_row_outside(any), 2u);
  // 3 × 2^63 rows: the shard of id 2^64 - 1 is 1, which exists; of 2 shards of 2^63 - 1
  // rows, the id 2^64 - 1 lies in shard 2, which does not.
  const std::vector<std::uint64_t> last = {UINT64_MAX};
  EXPECT_EQ((Layout{3, 1ull << 63, 1}).first_row_outside(last), 1u);
  // 2 × (2^63 - 1) = 2^64 - 2 does not overflow, so this case is decided by the plain comparison.
  EXPECT_EQ((Layout{2, (1ull << 63) - 1, 1}).first_row_outside(last), 0u);
}

}  // namespace
}  // namespace tarnwell
