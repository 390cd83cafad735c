// Tests of store opening: shard names, the badge_ fallback, and the error path that must
// leave nothing open.
#include "io/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <vector>

#include "testing/files.h"

namespace tarnwell {
namespace {

using testing::open_descriptor_count;
using testing::TempDir;

TEST(ShardNamesTest, IndicesArePaddedToAtLeastThreeDigits) {
  EXPECT_EQ(shard_file_name("shard_", 0), "shard_000.bin");
  EXPECT_EQ(shard_file_name("shard_", 7), "shard_007.bin");
  EXPECT_EQ(shard_file_name("badge_", 999), "badge_999.bin");
  EXPECT_EQ(shard_file_name("shard_", 1000), "shard_1000.bin");
  EXPECT_EQ(join_path("d", "x.bin"), "d/x.bin");
  EXPECT_EQ(join_path("d/", "x.bin"), "d/x.bin");
  EXPECT_EQ(join_path("", "x.bin"), "x.bin");
}

TEST(StoreOpenTest, ZeroShardsOpensNothing) {
  TempDir dir;
  auto store = Store::open(dir.path() + "/does-not-exist", 0, 10, 4, 32);
  ASSERT_TRUE(store.ok());
  EXPECT_EQ(store.value().total_rows(), 0u);
}

TEST(StoreOpenTest, MixesShardAndBadgeNamesAndPrefersShard) {
  TempDir dir;
  dir.write("shard_000.bin", "shard zero");
  dir.write("badge_000.bin", "badge zero");
  dir.write("badge_001.bin", "badge one");
  auto store = Store::open(dir.path(), 2, 10, 4, 32);
  ASSERT_TRUE(store.ok());
  char first[10];
  ASSERT_EQ(::pread(store.value().shard_file(0).fd(), first, 10, 0), 10);
  EXPECT_EQ(std::string(first, 10), "shard zero");
  char second[9];
  ASSERT_EQ(::pread(store.value().shard_file(1).fd(), second, 9, 0), 9);
  EXPECT_EQ(std::string(second, 9), "badge one");
}

TEST(StoreOpenTest, AMissingShardFailsAndClosesEveryEarlierHandle) {
  TempDir dir;
  dir.write("shard_000.bin", "a");
  dir.write("shard_002.bin", "c");
  const int before = open_descriptor_count();
  auto store = Store::open(dir.path(), 3, 10, 4, 32);
  ASSERT_FALSE(store.ok());
  EXPECT_EQ(store.error().message(), "No such file or directory (os error 2)");
  EXPECT_EQ(open_descriptor_count(), before);
}

TEST(StoreOpenTest, AnUnreadableShardFileIsNotReplacedByItsBadge) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads files whatever their mode";
  TempDir dir;
  const std::string path = dir.write("shard_000.bin", "locked");
  dir.write("badge_000.bin", "open");
  ASSERT_EQ(::chmod(path.c_str(), 0), 0);
  auto store = Store::open(dir.path(), 1, 10, 4, 32);
  ASSERT_FALSE(store.ok());
  EXPECT_EQ(store.error().os_code(), EACCES);
}

TEST(StoreOpenTest, AShardPathThatIsADirectoryIsChosenAndOpens) {
  // A directory named like a shard exists, so it is chosen over the badge file; opening a
  // directory read-only succeeds on Linux and its reads fail later.
  TempDir dir;
  ASSERT_EQ(::mkdir(dir.file("shard_000.bin").c_str(), 0755), 0);
  dir.write("badge_000.bin", "ignored");
  auto store = Store::open(dir.path(), 1, 10, 4, 32);
  ASSERT_TRUE(store.ok());
  // The directory, not the badge file, serves the shard: its reads fail.
  std::vector<std::uint8_t> out(4, 0xEE);
  const IoStatus read = store.value().fetch_into(std::vector<std::uint64_t>{0}, out, 1);
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().os_code(), EISDIR);
}

// A shard name is taken when the file it names exists, links followed: a link to a file
// serves that file, a link to nothing leaves the badge file to serve the shard.
TEST(StoreOpenTest, LinksUnderTheShardNameAreFollowed) {
  TempDir dir;
  const std::string target = dir.write("target.bin", "lnkd");
  ASSERT_EQ(::symlink(target.c_str(), dir.file("shard_000.bin").c_str()), 0);
  dir.write("badge_000.bin", "bdg0");
  ASSERT_EQ(::symlink(dir.file("missing.bin").c_str(), dir.file("shard_001.bin").c_str()), 0);
  dir.write("badge_001.bin", "bdg1");
  auto store = Store::open(dir.path(), 2, 1, 4, 32);
  ASSERT_TRUE(store.ok()) << store.error().message();
  std::vector<std::uint8_t> out(8, 0xEE);
  ASSERT_TRUE(store.value().fetch_into(std::vector<std::uint64_t>{0, 1}, out, 1).ok());
  EXPECT_EQ(std::string(out.begin(), out.end()), "lnkdbdg1");
}

TEST(StoreOpenTest, TrailingSeparatorGivesTheSamePaths) {
  TempDir dir;
  dir.write("shard_000.bin", "x");
  EXPECT_TRUE(Store::open(dir.path(), 1, 1, 1, 1).ok());
  EXPECT_TRUE(Store::open(dir.path() + "/", 1, 1, 1, 1).ok());
}

TEST(StoreOpenTest, DestroyingTheStoreClosesEveryShard) {
  TempDir dir;
  for (int i = 0; i < 5; ++i) dir.write(shard_file_name("shard_", i), "row");
  const int before = open_descriptor_count();
  {
    auto store = Store::open(dir.path(), 5, 1, 3, 32);
    ASSERT_TRUE(store.ok());
    EXPECT_EQ(open_descriptor_count(), before + 5);
  }
  EXPECT_EQ(open_descriptor_count(), before);
}

}  // namespace
}  // namespace tarnwell

namespace tarnwell {
namespace {

TEST(StoreOpenTest, AFifoShardOpensWithoutWaitingForAWriter) {
  testing::TempDir dir;
  ASSERT_EQ(::mkfifo(dir.file("shard_000.bin").c_str(), 0600), 0);
  auto store = Store::open(dir.path(), 1, 10, 4, 32);
  ASSERT_TRUE(store.ok());
  std::vector<std::uint8_t> buffer(4);
  auto got = read_at(store.value().shard_file(0), buffer, 0);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().os_code(), ESPIPE);
}

}  // namespace
}  // namespace tarnwell
