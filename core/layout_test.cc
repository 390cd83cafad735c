// Tests of the row-id arithmetic.
#include "core/layout.h"

#include <gtest/gtest.h>

namespace tarnwell {
namespace {

TEST(LayoutTest, LocateSplitsARowIdIntoShardRowAndOffset) {
  const Layout layout{4, 10, 5};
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
  EXPECT_EQ(last.byte_offset, 2500011ull * 4096);
  EXPECT_EQ((Layout{1ull << 33, 1ull << 31, 1}).total_rows(), 0u) << "products wrap modulo 2^64";
}

}  // namespace
}  // namespace tarnwell
