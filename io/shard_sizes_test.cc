// Tests of the shard size check: which shard is reported, how the last shard is judged,
// the message, and that the sizes are those of the files the store holds open.
#include "io/shard_sizes.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

#include "testing/files.h"
#include "testing/store_files.h"

namespace tarnwell {
namespace {

using testing::StoreFiles;
using testing::TempDir;

// Throws on a failed open because gtest's ASSERT macros work only in functions returning void; the
// exception fails the calling test. The 4 is the store's thread count and plays no part in the
// size check.
Store open_store(const std::string& dir, const Layout& layout) {
  IoResult<Store> store = Store::open(dir, layout.shards, layout.rows_per_shard, layout.width, 4);
  if (!store.ok()) throw std::runtime_error("cannot open " + dir + ": " + store.error().message());
  return std::move(store).value();
}

// The mismatch found, or nullopt; a failed size query fails the test.
std::optional<ShardSizeMismatch> mismatch_of(const Store& store) {
  IoResult<std::optional<ShardSizeMismatch>> found = find_shard_size_mismatch(store);
  if (!found.ok()) throw std::runtime_error(found.error().message());
  return std::move(found).value();
}

constexpr Layout kLayout{3, 4, 8};  // shards of 32 bytes

TEST(ShardSizesTest, FullShardsFit) {
  StoreFiles files(kLayout);
  EXPECT_EQ(mismatch_of(open_store(files.dir(), kLayout)), std::nullopt);
}

TEST(ShardSizesTest, TheLastShardMayHoldFewerWholeRows) {
  // None, one and three whole rows of 8 bytes, all below the full four.
  for (std::uint64_t last_bytes : {0, 8, 24}) {
    StoreFiles files(kLayout, last_bytes);
    EXPECT_EQ(mismatch_of(open_store(files.dir(), kLayout)), std::nullopt) << last_bytes;
  }
}

TEST(ShardSizesTest, AShardBeforeTheLastMustHoldExactlyItsRows) {
  // 0 and 24 are whole-row sizes that would pass for the last shard, so they show that shard 1
  // gets no such allowance. 31 and 33 miss by one byte either way, and 64 is whole rows but too
  // many.
  for (std::uint64_t size : {0, 24, 31, 33, 64}) {
    StoreFiles files(kLayout);
    files.resize(1, size);
    const std::optional<ShardSizeMismatch> found = mismatch_of(open_store(files.dir(), kLayout));
    // ASSERT rather than EXPECT: the lines below dereference the optional, which is undefined when
    // it is empty.
    ASSERT_TRUE(found.has_value()) << size;
    EXPECT_EQ(found->shard, 1u);
    EXPECT_EQ(found->size, size);
    EXPECT_EQ(found->message, "shard file shard_001.bin holds " + std::to_string(size) +
                                  " bytes, expected 32 (4 rows of 8 bytes)");
  }
}

TEST(ShardSizesTest, TheLastShardFailsWithAPartRowOrMoreThanItsRows) {
  // 4 and 31 end in a part row. 40 is five whole rows, so the upper bound alone refuses it.
  for (std::uint64_t size : {4, 31, 33, 40}) {
    StoreFiles files(kLayout);
    files.resize(2, size);
    const std::optional<ShardSizeMismatch> found = mismatch_of(open_store(files.dir(), kLayout));
    ASSERT_TRUE(found.has_value()) << size;
    EXPECT_EQ(found->shard, 2u);
    EXPECT_EQ(found->message,
              "shard file shard_002.bin holds " + std::to_string(size) +
                  " bytes, expected at most 32 (the last shard: up to 4 whole rows of 8 bytes)");
  }
}

TEST(ShardSizesTest, TheFirstMismatchIsReportedAndAShortShardIsNotTakenForTheLast) {
  // Shard 0 is short by whole rows, as only the last may be; shard 2 is wrong too.
  StoreFiles files(kLayout);
  // 16 bytes are two whole rows, a size the last shard could have.
  files.resize(0, 16);
  files.resize(2, 5);
  const std::optional<ShardSizeMismatch> found = mismatch_of(open_store(files.dir(), kLayout));
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->shard, 0u);
  EXPECT_EQ(found->size, 16u);
}

TEST(ShardSizesTest, TheMessageNamesTheFileByTheNameItWasOpenedUnder) {
  StoreFiles files(kLayout);
  files.resize(1, 8);
  // Renamed before the store is opened: the open finds no shard_001.bin, falls back to the badge_
  // name and records it for the message. The resize comes first because it goes by the shard's
  // original path.
  ASSERT_EQ(std::rename(files.path(1).c_str(), (files.dir() + "/badge_001.bin").c_str()), 0);
  const std::optional<ShardSizeMismatch> found = mismatch_of(open_store(files.dir(), kLayout));
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->message, "shard file badge_001.bin holds 8 bytes, expected 32 (4 rows of 8 bytes)");
}

TEST(ShardSizesTest, AnExpectedSizePast64BitsIsShownExactly) {
  TempDir dir;
  dir.write("shard_000.bin", "");
  dir.write("shard_001.bin", "");
  // 2^63 rows × 4 bytes is 2^65, which wraps to 0 in 64 bits, and the empty files would then seem
  // to fit. Two shards are needed so that shard 0 is not the last, where 0 bytes would be
  // accepted.
  const Layout layout{2, std::uint64_t{1} << 63, 4};
  const std::optional<ShardSizeMismatch> found = mismatch_of(open_store(dir.path(), layout));
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->shard, 0u);
  EXPECT_EQ(found->message,
            "shard file shard_000.bin holds 0 bytes, expected 36893488147419103232 "
            "(9223372036854775808 rows of 4 bytes)");
}

TEST(ShardSizesTest, WidthZeroWantsEmptyFiles) {
  const Layout layout{2, 4, 0};
  TempDir dir;
  dir.write("shard_000.bin", "");
  dir.write("shard_001.bin", "");
  EXPECT_EQ(mismatch_of(open_store(dir.path(), layout)), std::nullopt);
  // One byte is more than the 0 expected. Shard 1 is the last, yet the message takes the exact
  // form, since with rows of 0 bytes there is no smaller size to allow.
  dir.write("shard_001.bin", "x");
  const std::optional<ShardSizeMismatch> found = mismatch_of(open_store(dir.path(), layout));
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->message, "shard file shard_001.bin holds 1 bytes, expected 0 (4 rows of 0 bytes)");
}

TEST(ShardSizesTest, AStoreWithoutShardsFits) {
  TempDir dir;
  // The directory need not exist: with no shards the open loop never touches a path, and the check
  // has nothing to compare.
  EXPECT_EQ(mismatch_of(open_store(dir.path() + "/absent", Layout{0, 4, 8})), std::nullopt);
}

TEST(ShardSizesTest, TheSizesAreThoseOfTheFilesTheStoreHoldsOpen) {
  StoreFiles files(kLayout);
  // Held in a variable so that the same open handles are checked before and after the files
  // change; reopening would pick up the replacement.
  const Store store = open_store(files.dir(), kLayout);
  // Replaced in the directory: the store still serves, and checks, the file it opened.
  ASSERT_EQ(::unlink(files.path(1).c_str()), 0);
  // The one-byte file is made elsewhere and renamed into place, so the path leads to a different
  // file while the store's handle stays on the unlinked 32-byte one. A check that went by path
  // would report shard 1 here.
  TempDir other;
  other.write("short.bin", "x");
  ASSERT_EQ(std::rename(other.file("short.bin").c_str(), files.path(1).c_str()), 0);
  EXPECT_EQ(mismatch_of(store), std::nullopt);
  // Cut in place: the open file is the one cut.
  files.resize(0, 31);
  const std::optional<ShardSizeMismatch> found = mismatch_of(store);
  ASSERT_TRUE(found.has_value());
  // Shard 0 is the one cut because its path still leads to the file the store opened; shard 1's
  // path now leads to the replacement, so a cut there would not show.
  EXPECT_EQ(found->shard, 0u);
  EXPECT_EQ(found->size, 31u);
}

}  // namespace
}  // namespace tarnwell
