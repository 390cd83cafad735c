// Tests of the batched fetch: the job-count table, the page-window read pattern seen
// through a counting reader, byte-exact results against the files for many widths and
// job limits, short shards (zeros, never stale bytes), row ids out of range, and many
// fetches on one store at once. Reads that fail, stop short or throw are the table of
// io/fault_injection_test.cc.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <latch>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/fault.h"
#include "io/page_size.h"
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

// Records every read and forwards it to the system. (Reads that fail, stop short or
// throw are the fault-injection tests' matter: io/fault_injection_test.cc.)
class CountingReader final : public PositionalReader {
 public:
  IoStatus read_exact_at(const File& file, std::span<std::uint8_t> buffer,
                         std::uint64_t offset) const override {
    record({true, file.fd(), offset, buffer.size()});
    return system_.read_exact_at(file, buffer, offset);
  }
  IoResult<std::size_t> read_at(const File& file, std::span<std::uint8_t> buffer,
                                std::uint64_t offset) const override {
    record({false, file.fd(), offset, buffer.size()});
    return system_.read_at(file, buffer, offset);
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

// The positional reads a request is owed, per file, derived from the rows asked for
// without the library's arithmetic. A row lies inside its page when it ends within it;
// the rows inside one page are served together by one read, which starts in the page no
// later than the first of them and ends exactly where the last of them ends. Every other
// row (crossing a page end, or wider than a page) is read on its own, exactly its bytes.
struct PageRows {
  std::uint64_t first = UINT64_MAX;  // the offset of the first of them
  std::uint64_t end = 0;             // the end of the last of them
  std::uint64_t count = 0;           // distinct rows
};

struct OwedReads {
  std::map<std::uint64_t, PageRows> pages;  // by page start: the rows inside each page
  // By offset: how often the request asks for the row. Each time may cost a read of its
  // own (a repeat is not looked for among the rows read alone), but never more.
  std::map<std::uint64_t, std::uint64_t> rows_on_their_own;
};

std::map<int, OwedReads> owed_reads(const Store& store, const Layout& layout,
                                    const std::vector<std::uint64_t>& rows) {
  std::map<int, OwedReads> owed;
  std::set<std::pair<std::uint64_t, std::uint64_t>> seen;  // (shard, offset)
  for (const std::uint64_t row : rows) {
    const std::uint64_t shard = row / layout.rows_per_shard;
    const std::uint64_t offset = row % layout.rows_per_shard * layout.width;
    const bool repeat = !seen.insert({shard, offset}).second;
    OwedReads& file = owed[store.shard_file(shard).fd()];
    const std::uint64_t page = offset / system_page_bytes() * system_page_bytes();
    if (offset + layout.width <= page + system_page_bytes()) {
      PageRows& inside = file.pages[page];
      inside.first = std::min(inside.first, offset);
      inside.end = std::max(inside.end, offset + layout.width);
      if (!repeat) ++inside.count;
    } else {
      ++file.rows_on_their_own[offset];
    }
  }
  return owed;
}

// Checks the reads a request made against the reads it was owed: each is either a read
// of a row on its own (exactly its bytes, at least once and at most as often as it was
// asked for) or the one read of a page holding requested rows inside it (starting in
// that page at or before the first of them, ending exactly at the end of the last); no
// page is read twice; every owed read was made; and each file was read in ascending
// offsets. Nothing else is read: no byte past the requested rows of a page, no page that
// only a crossing row starts in.
void expect_reads_owed(const std::vector<ReadCall>& calls, const std::map<int, OwedReads>& owed,
                       std::uint64_t width) {
  std::map<int, std::set<std::uint64_t>> pages_read;
  std::map<int, std::map<std::uint64_t, std::uint64_t>> rows_read;  // by offset: how often
  std::map<int, std::uint64_t> last_offset;
  for (const ReadCall& call : calls) {
    const auto file = owed.find(call.fd);
    ASSERT_NE(file, owed.end()) << call << ": a file no requested row lies in";
    if (const auto [last, first_of_file] = last_offset.try_emplace(call.fd, call.offset);
        !first_of_file) {
      EXPECT_GE(call.offset, last->second) << call << ": not in ascending offsets";
      last->second = call.offset;
    }
    const auto alone = file->second.rows_on_their_own.find(call.offset);
    if (alone != file->second.rows_on_their_own.end() && call.length == width) {
      EXPECT_LE(++rows_read[call.fd][call.offset], alone->second)
          << call << ": a row read more often than it was asked for";
      continue;
    }
    const std::uint64_t page = call.offset / system_page_bytes() * system_page_bytes();
    const auto inside = file->second.pages.find(page);
    ASSERT_NE(inside, file->second.pages.end())
        << call << ": neither a row read on its own nor a page holding rows inside it";
    EXPECT_LE(call.offset, inside->second.first) << call << ": starts past a row it serves";
    EXPECT_EQ(call.offset + call.length, inside->second.end)
        << call << ": a page read must end where its last requested row ends";
    EXPECT_TRUE(pages_read[call.fd].insert(page).second) << call << ": a page read twice";
  }
  for (const auto& [fd, reads] : owed) {
    std::set<std::uint64_t> pages, rows;
    for (const auto& [page, inside] : reads.pages) pages.insert(page);
    for (const auto& [offset, asked] : reads.rows_on_their_own) rows.insert(offset);
    std::set<std::uint64_t> rows_seen;
    for (const auto& [offset, times] : rows_read[fd]) rows_seen.insert(offset);
    EXPECT_EQ(pages_read[fd], pages) << "fd " << fd << ": the pages read";
    EXPECT_EQ(rows_seen, rows) << "fd " << fd << ": the rows read on their own";
  }
}

// Widths inside a page (sharing pages or not), a page exactly, crossing page ends, and
// wider than a page, over two shards of several pages each. One job reads the whole
// request (max_jobs 1): the promise of one read per page is a promise of each job. The
// flags say what the request must hold, so that a case cannot pass by asking for
// nothing of its kind.
// Widths are given for 4 KiB pages; on a system with larger pages each is scaled with the
// page (a page less one byte stays a page less one byte), so that every case meets the
// same mix of rows inside pages and across page ends.
struct ReadPatternCase {
  std::uint64_t width_at_4k;
  bool pages_shared;     // some page holds two or more requested rows inside it
  bool rows_inside;      // some page read is owed
  bool rows_on_their_own;
};

std::uint64_t scaled_width(std::uint64_t width_at_4k) {
  const std::uint64_t page = system_page_bytes();
  if (width_at_4k == 1 || page == 4096) return width_at_4k;
  const std::uint64_t pages = width_at_4k / 4096, rest = width_at_4k % 4096;
  if (rest == 1) return pages * page + 1;
  if (rest == 4095) return pages * page + page - 1;
  return width_at_4k * (page / 4096);
}

// A job claims this many bytes of rows at a time and reads each claim on its own, so a
// page is read once per claim: the request must fit in one for a page to be read once.
constexpr std::uint64_t kClaimBytes = 64 * 1024;

void PrintTo(const ReadPatternCase& c, std::ostream* out) { *out << "width " << c.width_at_4k; }

class FetchReadsTest : public ::testing::TestWithParam<ReadPatternCase> {};

TEST_P(FetchReadsTest, EachPageOnceUpToItsLastRowAndCrossingRowsOnTheirOwn) {
  const testing::NoSlowReads steady;
  const ReadPatternCase c = GetParam();
  const std::uint64_t width = scaled_width(c.width_at_4k);
  const std::uint64_t rows_per_shard = 4 * system_page_bytes() / width + 2;
  StoreFiles files(2, rows_per_shard, width);
  auto reader = std::make_shared<CountingReader>();
  Store store = files.open(32, reader);

  // Three rows of every four, so that pages end in rows not asked for; shuffled, with
  // repeats.
  std::vector<std::uint64_t> rows;
  for (std::uint64_t r = 0; r < 2 * rows_per_shard; ++r) {
    if (r % 4 != 3) rows.push_back(r);
  }
  // On large pages the request would span several claims: only its first rows then.
  const std::size_t one_claim = std::max<std::uint64_t>(16, kClaimBytes / width) - 4;
  if (rows.size() > one_claim) rows.resize(one_claim);
  std::mt19937_64 random(c.width_at_4k);
  std::shuffle(rows.begin(), rows.end(), random);
  for (std::size_t k = 0; k < 4; ++k) rows.push_back(rows[k]);

  const std::map<int, OwedReads> owed = owed_reads(store, files.layout(), rows);
  bool shared = false, inside = false, alone = false;
  for (const auto& [fd, reads] : owed) {
    for (const auto& [page, rows_inside] : reads.pages) shared |= rows_inside.count >= 2;
    inside |= !reads.pages.empty();
    alone |= !reads.rows_on_their_own.empty();
  }
  ASSERT_EQ(shared, c.pages_shared);
  ASSERT_EQ(inside, c.rows_inside);
  ASSERT_EQ(alone, c.rows_on_their_own);

  EXPECT_EQ(fetch_ok(store, rows, 1), files.expected(rows));
  expect_reads_owed(reader->calls(), owed, width);
}

INSTANTIATE_TEST_SUITE_P(
    Widths, FetchReadsTest,
    ::testing::Values(ReadPatternCase{1, true, true, false},
                      ReadPatternCase{100, true, true, true},
                      ReadPatternCase{2000, true, true, true},
                      ReadPatternCase{3000, false, true, true},
                      ReadPatternCase{4095, false, true, true},
                      ReadPatternCase{4096, false, true, false},
                      ReadPatternCase{4097, false, false, true},
                      ReadPatternCase{5000, false, false, true},
                      ReadPatternCase{8192, false, false, true}),
    [](const auto& info) { return "width_" + std::to_string(info.param.width_at_4k); });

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
    pages[store.shard_file(shard).fd()].insert(offset / system_page_bytes() * system_page_bytes());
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
