// Tests of the batched fetch: the job-count table, the page-window read pattern seen
// through a counting reader, byte-exact results against the files for many widths and
// job limits, short shards (zeros, never stale bytes), read errors, short reads, row ids
// out of range, and many fetches on one store at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <latch>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/fault.h"
#include "io/store.h"
#include "testing/files.h"
#include "testing/store_files.h"

namespace tarnwell {
namespace {

using testing::TempDir;

// One read a store made, as the reader saw it.
struct ReadCall {
  bool exact;  // read_exact_at, else read_at
  int fd;
  std::uint64_t offset;
  std::size_t length;
  bool operator==(const ReadCall&) const = default;
};

std::ostream& operator<<(std::ostream& out, const ReadCall& call) {
  return out << (call.exact ? "read_exact_at(" : "read_at(") << "fd " << call.fd << ", offset "
             << call.offset << ", length " << call.length << ")";
}

// Records every read and forwards it to the system, unless told to fail or to deliver
// short: reads of one descriptor fail with `failing_errno`, exact reads at
// `failing_exact_offset` fail, a read at `throwing_offset` throws, and read_at delivers
// at most `read_at_cap` bytes.
class CountingReader final : public PositionalReader {
 public:
  int failing_fd = -1;
  int failing_errno = EIO;
  std::uint64_t failing_exact_offset = UINT64_MAX;
  std::uint64_t throwing_offset = UINT64_MAX;
  std::size_t read_at_cap = SIZE_MAX;

  IoStatus read_exact_at(const File& file, std::span<std::uint8_t> buffer,
                         std::uint64_t offset) const override {
    record({true, file.fd(), offset, buffer.size()});
    if (file.fd() == failing_fd || offset == failing_exact_offset) {
      return IoError::from_os(failing_errno);
    }
    if (offset == throwing_offset) throw std::runtime_error("reader broke");
    return system_.read_exact_at(file, buffer, offset);
  }
  IoResult<std::size_t> read_at(const File& file, std::span<std::uint8_t> buffer,
                                std::uint64_t offset) const override {
    record({false, file.fd(), offset, buffer.size()});
    if (file.fd() == failing_fd) return IoError::from_os(failing_errno);
    if (offset == throwing_offset) throw std::runtime_error("reader broke");
    return system_.read_at(file, buffer.first(std::min(buffer.size(), read_at_cap)), offset);
  }

  std::vector<ReadCall> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  void record(ReadCall call) const {
    std::lock_guard lock(mutex_);
    calls_.push_back(call);
  }

  SystemReader system_;
  mutable std::mutex mutex_;
  mutable std::vector<ReadCall> calls_;  // guarded by mutex_
};

// A store directory of `shards` shard files of `rows_per_shard` rows of `width` bytes;
// the last shard may be given fewer bytes.
class StoreFiles : public testing::StoreFiles {
 public:
  StoreFiles(std::uint64_t shards, std::uint64_t rows_per_shard, std::uint64_t width,
             std::uint64_t last_shard_bytes = UINT64_MAX)
      : testing::StoreFiles({shards, rows_per_shard, width}, last_shard_bytes) {}

  // With no reader, the store maps its files; with one, every read goes through it.
  Store open(std::uint64_t threads, std::shared_ptr<const PositionalReader> reader = nullptr) {
    IoResult<Store> store =
        reader ? Store::open(dir(), layout(), threads, std::move(reader))
               : Store::open(dir(), layout().shards, layout().rows_per_shard, layout().width,
                             threads);
    EXPECT_TRUE(store.ok()) << store.error().message();
    return std::move(store).value();
  }
};

// Fetches into a buffer pre-filled with 0xEE, so unwritten bytes show.
IoStatus fetch(const Store& store, const std::vector<std::uint64_t>& row_ids,
               std::vector<std::uint8_t>& out, std::uint64_t max_jobs) {
  out.assign(row_ids.size() * store.width(), 0xEE);
  return store.fetch_into(row_ids, out, max_jobs);
}

std::vector<std::uint8_t> fetch_ok(const Store& store, const std::vector<std::uint64_t>& row_ids,
                                   std::uint64_t max_jobs) {
  std::vector<std::uint8_t> out;
  IoStatus status = fetch(store, row_ids, out, max_jobs);
  EXPECT_TRUE(status.ok()) << status.error().message();
  return out;
}

TEST(FetchReadsTest, RowsSharingAPageCostOneWindowRead) {
  const testing::NoSlowReads steady;
  StoreFiles files(1, 100, 100);
  auto reader = std::make_shared<CountingReader>();
  Store store = files.open(32, reader);
  const std::vector<std::uint64_t> rows = {2, 0, 1};
  EXPECT_EQ(fetch_ok(store, rows, 32), files.expected(rows));
  const int fd = store.shard_file(0).fd();
  EXPECT_EQ(reader->calls(), (std::vector<ReadCall>{{false, fd, 0, 300}}));
}

// A page read stops at the end of the last row inside the page; a page that only a
// crossing row starts in needs no page read.
TEST(FetchReadsTest, Width3000ReadsCrossingRowsOnTheirOwn) {
  const testing::NoSlowReads steady;
  StoreFiles files(1, 10, 3000);
  auto reader = std::make_shared<CountingReader>();
  Store store = files.open(32, reader);
  const std::vector<std::uint64_t> rows = {3, 2, 1, 0};
  EXPECT_EQ(fetch_ok(store, rows, 32), files.expected(rows));
  const int fd = store.shard_file(0).fd();
  EXPECT_EQ(reader->calls(), (std::vector<ReadCall>{{false, fd, 0, 3000},
                                                    {true, fd, 3000, 3000},
                                                    {true, fd, 6000, 3000},
                                                    {false, fd, 8192, 808 + 3000}}));
}

TEST(FetchReadsTest, Width4096ReadsOnePagePerRowAndNothingOnItsOwn) {
  const testing::NoSlowReads steady;
  StoreFiles files(1, 6, 4096);
  auto reader = std::make_shared<CountingReader>();
  Store store = files.open(32, reader);
  const std::vector<std::uint64_t> rows = {4, 1, 4, 0};
  EXPECT_EQ(fetch_ok(store, rows, 32), files.expected(rows));
  const int fd = store.shard_file(0).fd();
  EXPECT_EQ(reader->calls(), (std::vector<ReadCall>{{false, fd, 0, 4096},
                                                    {false, fd, 4096, 4096},
                                                    {false, fd, 16384, 4096}}));
}

TEST(FetchReadsTest, Width5000ReadsEveryRowOnItsOwn) {
  const testing::NoSlowReads steady;
  StoreFiles files(1, 4, 5000);
  auto reader = std::make_shared<CountingReader>();
  Store store = files.open(32, reader);
  const std::vector<std::uint64_t> rows = {1, 0};
  EXPECT_EQ(fetch_ok(store, rows, 32), files.expected(rows));
  const int fd = store.shard_file(0).fd();
  EXPECT_EQ(reader->calls(), (std::vector<ReadCall>{{true, fd, 0, 5000},
                                                    {true, fd, 5000, 5000}}));
}

// Within one job, every shard is read in ascending offset order, each page that holds a
// requested row once, whatever the request order. The shapes give the largest offsets of
// 16, 19 and 23 bits, so that the order of the rows holds in their high bits too.
struct ShardShape {
  std::uint64_t shards, rows_per_shard, width;
};

class EachShardReadOnceTest : public ::testing::TestWithParam<ShardShape> {};

TEST_P(EachShardReadOnceTest, InAscendingPagesOnce) {
  const testing::NoSlowReads steady;
  const ShardShape shape = GetParam();
  StoreFiles files(shape.shards, shape.rows_per_shard, shape.width);
  auto reader = std::make_shared<CountingReader>();
  Store store = files.open(1, reader);
  std::mt19937_64 random(5);
  std::vector<std::uint64_t> rows(3000);
  std::map<int, std::set<std::uint64_t>> pages;  // per descriptor: the pages requested
  for (std::uint64_t& row : rows) {
    row = random() % (shape.shards * shape.rows_per_shard);
    const std::uint64_t shard = row / shape.rows_per_shard;
    const std::uint64_t offset = row % shape.rows_per_shard * shape.width;
    pages[store.shard_file(shard).fd()].insert(offset / PAGE_BYTES * PAGE_BYTES);
  }
  EXPECT_EQ(fetch_ok(store, rows, 1), files.expected(rows));
  std::map<int, std::vector<std::uint64_t>> offsets;  // per descriptor, in call order
  for (const ReadCall& call : reader->calls()) {
    EXPECT_FALSE(call.exact);  // the widths divide a page: no row crosses one
    offsets[call.fd].push_back(call.offset);
  }
  EXPECT_EQ(offsets.size(), shape.shards);
  for (const auto& [fd, seen] : offsets) {
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end())) << "fd " << fd;
    EXPECT_EQ(std::vector<std::uint64_t>(pages[fd].begin(), pages[fd].end()), seen)
        << "fd " << fd;
  }
}

INSTANTIATE_TEST_SUITE_P(Shapes, EachShardReadOnceTest,
                         ::testing::Values(ShardShape{6, 400, 128}, ShardShape{2, 4000, 128},
                                           ShardShape{2, 20000, 256}));

// Byte-exact results for many widths (inside pages, crossing pages, whole pages, larger
// than a page), job limits, repeats and orders, over a short last shard.
TEST(FetchResultTest, RandomRequestsMatchTheFilesByteForByte) {
  for (std::uint64_t width : {1, 7, 100, 128, 3000, 4096, 5000}) {
    const std::uint64_t rows_per_shard = 37;
    // The last shard ends inside its row 9.
    StoreFiles files(5, rows_per_shard, width, 9 * width + width / 2);
    Store store = files.open(32);
    std::mt19937_64 random(width);
    for (std::uint64_t max_jobs : {0, 1, 4, 32}) {
      for (std::size_t n : {1, 2, 17, 300}) {
        std::vector<std::uint64_t> rows(n);
        for (std::uint64_t& row : rows) row = random() % (5 * rows_per_shard);
        if (n > 2) rows[1] = rows[0];  // a repeat
        EXPECT_EQ(fetch_ok(store, rows, max_jobs), files.expected(rows))
            << "width " << width << ", max_jobs " << max_jobs << ", n " << n;
      }
    }
  }
}

TEST(FetchResultTest, RepeatsAndOrderFollowTheRequest) {
  StoreFiles files(2, 10, 4);
  Store store = files.open(32);
  for (const std::vector<std::uint64_t>& rows :
       {std::vector<std::uint64_t>{3, 3}, {5, 0}, {19, 0, 19, 10, 9}}) {
    EXPECT_EQ(fetch_ok(store, rows, 32), files.expected(rows));
  }
}

TEST(FetchResultTest, ManyShardsAndFewRowsUseTheSortedGrouping) {
  StoreFiles files(300, 3, 16);  // 300 shards beside a request of a few rows
  Store store = files.open(32);
  const std::vector<std::uint64_t> rows = {899, 0, 450, 451, 3, 899};
  EXPECT_EQ(fetch_ok(store, rows, 32), files.expected(rows));
  // 100 shards, up to 100 jobs: more than the pool's workers, so on dedicated threads.
  std::vector<std::uint64_t> spread;
  for (std::uint64_t r = 898; r > 600; r -= 3) spread.push_back(r);
  EXPECT_EQ(fetch_ok(store, spread, 100), files.expected(spread));
}

TEST(FetchResultTest, AShortLastShardServesItsRowsAndZerosPastItsEnd) {
  StoreFiles files(2, 10, 4, 3 * 4);  // the last shard holds rows 0 to 2 of 10
  Store store = files.open(32);
  const std::vector<std::uint64_t> rows = {10, 11, 12, 13, 19};
  const std::vector<std::uint8_t> got = fetch_ok(store, rows, 32);
  EXPECT_EQ(got, files.expected(rows));
  EXPECT_EQ(std::vector<std::uint8_t>(got.begin() + 12, got.end()),
            std::vector<std::uint8_t>(8, 0));
}

// Rows 45 and 46 lie past the end of the file, in the page after rows 4 and 5; the read
// of that page stops at the end of the file, so the window still holds bytes of rows 4
// and 5 where rows 45 and 46 would be. They must not leak into those rows.
TEST(FetchResultTest, BytesNoReadDeliveredAreZerosNeverStaleWindowBytes) {
  StoreFiles files(1, 100, 100, 4500);
  Store store = files.open(32);
  const std::vector<std::uint64_t> rows = {4, 5, 44, 45, 46};
  const std::vector<std::uint8_t> got = fetch_ok(store, rows, 1);
  EXPECT_EQ(got, files.expected(rows));
  EXPECT_EQ(std::vector<std::uint8_t>(got.begin() + 300, got.end()),
            std::vector<std::uint8_t>(200, 0));
}

// Row offsets just below 2^63, where a read of the last page, or of a row crossing into
// it, would end past the largest file offset: such rows lie past the end of the file.
TEST(FetchResultTest, RowsAtTheLargestOffsetsAreZerosNotAFailure) {
  constexpr std::uint64_t kTop = std::uint64_t{1} << 63;
  for (const std::uint64_t width : {16u, 3000u}) {
    StoreFiles files(1, UINT64_MAX, width, 100);
    Store store = files.open(32);
    const std::uint64_t last = (kTop - 1) / width;  // its row ends past 2^63 - 1
    const std::vector<std::uint64_t> rows = {0, last - 1, last, last - 2};
    EXPECT_EQ(fetch_ok(store, rows, 1), files.expected(rows)) << "width " << width;
  }
}

TEST(FetchResultTest, ShortReadsInsideTheFileAreReadOn) {
  StoreFiles files(2, 200, 100, 150 * 100 + 30);
  auto reader = std::make_shared<CountingReader>();
  reader->read_at_cap = 1000;
  Store store = files.open(32, reader);
  std::vector<std::uint64_t> rows;
  for (std::uint64_t r = 0; r < 400; r += 3) rows.push_back(r);
  EXPECT_EQ(fetch_ok(store, rows, 32), files.expected(rows));
}

TEST(FetchResultTest, WidthZeroNeedsNoRead) {
  StoreFiles files(2, 10, 0);
  auto reader = std::make_shared<CountingReader>();
  Store store = files.open(32, reader);
  std::vector<std::uint8_t> out;
  ASSERT_TRUE(fetch(store, {3, 15}, out, 32).ok());
  EXPECT_TRUE(out.empty());
  EXPECT_TRUE(reader->calls().empty());
  ASSERT_FALSE(fetch(store, {3, 20}, out, 32).ok());  // still checked
}

TEST(FetchErrorTest, AFailedWindowReadFailsTheFetch) {
  StoreFiles files(3, 50, 100);
  auto reader = std::make_shared<CountingReader>();
  Store store = files.open(32, reader);
  reader->failing_fd = store.shard_file(1).fd();
  for (std::uint64_t max_jobs : {1, 32}) {
    std::vector<std::uint8_t> out;
    IoStatus status = fetch(store, {0, 60, 120, 61}, out, max_jobs);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().message(), "Input/output error (os error 5)");
  }
}

TEST(FetchErrorTest, AFailedReadOfACrossingRowFailsTheFetch) {
  StoreFiles files(1, 10, 3000);
  auto reader = std::make_shared<CountingReader>();
  reader->failing_exact_offset = 6000;
  reader->failing_errno = EBADF;
  Store store = files.open(32, reader);
  std::vector<std::uint8_t> out;
  IoStatus status = fetch(store, {0, 2}, out, 32);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message(), IoError::from_os(EBADF).message());
}

// The end of the file inside a crossing row is not an error: the row is zero past it.
TEST(FetchErrorTest, ACrossingRowCutByTheEndOfTheFileIsZeroPastIt) {
  StoreFiles files(1, 10, 3000, 7000);
  Store store = files.open(32);
  const std::vector<std::uint64_t> rows = {2, 1, 3};
  EXPECT_EQ(fetch_ok(store, rows, 32), files.expected(rows));
}

TEST(FetchErrorTest, RowIdsOutOfRangeAreRefusedBeforeAnyRead) {
  StoreFiles files(2, 10, 4);
  auto reader = std::make_shared<CountingReader>();
  Store store = files.open(32, reader);
  const struct {
    std::vector<std::uint64_t> rows;
    const char* message;
  } cases[] = {
      {{20}, "row id 20 out of range (total rows 20)"},
      {{0, 19, 25, 21}, "row id 25 out of range (total rows 20)"},
      {{18446744073709551615ULL}, "row id 18446744073709551615 out of range (total rows 20)"},
  };
  for (const auto& c : cases) {
    std::vector<std::uint8_t> out;
    IoStatus status = fetch(store, c.rows, out, 32);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().message(), c.message);
  }
  EXPECT_TRUE(reader->calls().empty());
}

TEST(FetchErrorTest, AStoreWithoutRowsPerShardHasNoValidRowId) {
  TempDir dir;
  dir.write("shard_000.bin", "abcd");
  IoResult<Store> store = Store::open(dir.path(), 1, 0, 4, 32);
  ASSERT_TRUE(store.ok());
  std::vector<std::uint8_t> out;
  IoStatus status = fetch(store.value(), {0}, out, 32);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message(), "row id 0 out of range (total rows 0)");
}

TEST(FetchErrorTest, AnOutputTooSmallIsRefused) {
  StoreFiles files(1, 10, 4);
  Store store = files.open(32);
  std::vector<std::uint64_t> rows = {1, 2};
  std::vector<std::uint8_t> out(7);
  IoStatus status = store.fetch_into(rows, out, 32);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message(), "fetch_into: output buffer too small");
}

TEST(FetchErrorTest, AFailureInsideAJobIsRaisedInTheCaller) {
  StoreFiles files(4, 10, 100);
  auto reader = std::make_shared<CountingReader>();
  reader->throwing_offset = 0;
  Store store = files.open(32, reader);
  std::vector<std::uint8_t> out;
  EXPECT_THROW(static_cast<void>(fetch(store, {5, 15, 25}, out, 32)), std::runtime_error);
}

// Many threads fetch different requests from one store at once.
TEST(FetchConcurrencyTest, ManyFetchesOnOneStoreAtOnce) {
  StoreFiles files(8, 300, 96);
  Store store = files.open(4);
  constexpr int kThreads = 8;
  std::latch start(kThreads);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937_64 random(t);
      start.arrive_and_wait();
      for (int round = 0; round < 20; ++round) {
        std::vector<std::uint64_t> rows(1 + random() % 500);
        for (std::uint64_t& row : rows) row = random() % (8 * 300);
        std::vector<std::uint8_t> out;
        if (!fetch(store, rows, out, 1 + round % 6).ok() || out != files.expected(rows)) {
          wrong.fetch_add(1);
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace tarnwell
