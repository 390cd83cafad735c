// Store::fetch_into under injected read faults: reads failing with EIO, EINTR and EBADF,
// reads that stop short inside a page window or inside a row read on its own, an early
// end of file, failures after good reads and in one job of many. Each case ends in the
// stated error or the stated bytes, leaves the descriptor count as it was, and the same
// store serves every row correctly once its reader is healthy again.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "io/page_size.h"
#include "io/store.h"
#include "testing/fault_injecting_reader.h"
#include "testing/files.h"
#include "testing/store_files.h"

namespace tarnwell {
namespace {

using testing::FaultAction;
using testing::FaultInjectingReader;
using testing::FaultRule;
using testing::kAnyOffset;
using testing::LoggedRead;
using testing::ReadEntry;
using testing::StoreFiles;

// The store of `files`, every read going through `reader`.
Store open_through(const StoreFiles& files, std::shared_ptr<const PositionalReader> reader) {
  IoResult<Store> opened = Store::open(files.dir(), files.layout(), 32, std::move(reader));
  if (!opened.ok()) throw std::runtime_error("cannot open the store: " + opened.error().message());
  return std::move(opened).value();
}

// A rule aimed at one shard's file (kAllShards: at every file).
constexpr std::uint64_t kAllShards = UINT64_MAX;
struct ShardRule {
  std::uint64_t shard;
  FaultRule rule;
};

struct FaultCase {
  const char* name;
  Layout layout;
  std::uint64_t last_shard_bytes;  // UINT64_MAX: every shard full
  std::vector<std::uint64_t> request;
  std::uint64_t max_jobs;
  std::vector<ShardRule> rules;
  // The outcome: an error with this text, or (when empty) bytes as expected() gives them
  // with the apparent ends below.
  std::string error;
  std::map<std::uint64_t, std::uint64_t> apparent_ends;
};

void PrintTo(const FaultCase& c, std::ostream* out) { *out << c.name; }

FaultRule fail(int code, ReadEntry entry = ReadEntry::kAny, std::uint64_t skip = 0) {
  return FaultRule{.action = FaultAction::kFail, .error_code = code, .entry = entry, .skip = skip};
}
FaultRule fail_at(int code, std::uint64_t at, ReadEntry entry = ReadEntry::kAny) {
  return FaultRule{.action = FaultAction::kFail, .error_code = code, .at = at, .entry = entry};
}
FaultRule cut_at(std::uint64_t at, ReadEntry entry = ReadEntry::kAny) {
  return FaultRule{.action = FaultAction::kShort, .at = at, .entry = entry, .times = 1};
}
FaultRule cap(std::size_t bytes, ReadEntry entry = ReadEntry::kAny) {
  return FaultRule{.action = FaultAction::kShort, .cap = bytes, .entry = entry};
}
FaultRule end_at(std::uint64_t at) {
  return FaultRule{.action = FaultAction::kEndOfFile, .at = at};
}

std::vector<std::uint64_t> range_of_rows(std::uint64_t first, std::uint64_t end,
                                         std::uint64_t step = 1) {
  std::vector<std::uint64_t> rows;
  for (std::uint64_t r = first; r < end; r += step) rows.push_back(r);
  return rows;
}

// The system's texts, written out: the outcome is checked against them, not against the
// code that makes them.
const std::string kEio = "Input/output error (os error 5)";
const std::string kEintr = "Interrupted system call (os error 4)";
const std::string kEbadf = "Bad file descriptor (os error 9)";

std::vector<FaultCase> fault_cases() {
  // Widths and offsets below are for 4 KiB pages, times `k` for larger ones, so that each
  // case meets the same rows inside pages and across page ends on any system.
  const std::uint64_t k = system_page_bytes() / 4096;
  // width 100: rows 0..40 lie inside page 0, row 40 crosses into page 1 (4000..4100).
  const Layout narrow{3, 200, 100 * k};
  // width 3000: rows 0 and 3 lie inside their pages; rows 1 and 2 cross a page end and
  // are read on their own (exact reads at 3000 and 6000).
  const Layout wide{2, 10, 3000 * k};
  const Layout many{40, 16, 64};
  std::vector<std::uint64_t> all_many;
  for (std::uint64_t r = 0; r < 40 * 16; r += 5) all_many.push_back(r);

  return {
      {"eio_on_a_window_read_one_job", narrow, UINT64_MAX, {0, 210, 450, 211}, 1,
       {{1, fail(EIO)}}, kEio, {}},
      {"eio_on_a_window_read_many_jobs", narrow, UINT64_MAX, {0, 210, 450, 211}, 32,
       {{1, fail(EIO)}}, kEio, {}},
      {"eintr_on_a_window_read", narrow, UINT64_MAX, {5, 6, 7}, 32,
       {{0, fail(EINTR)}}, kEintr, {}},
      {"ebadf_on_a_window_read", narrow, UINT64_MAX, {399, 398}, 32,
       {{1, fail(EBADF)}}, kEbadf, {}},
      {"eio_on_a_row_read_on_its_own", wide, UINT64_MAX, {0, 1, 3}, 32,
       {{0, fail(EIO, ReadEntry::kExact)}}, kEio, {}},
      {"ebadf_on_a_row_read_on_its_own", wide, UINT64_MAX, {2, 0}, 32,
       {{0, fail(EBADF, ReadEntry::kExact)}}, kEbadf, {}},
      // Only the crossing row's read fails; row 0 is read with its page.
      {"ebadf_on_one_row_read_on_its_own_only", Layout{1, 10, 3000 * k}, UINT64_MAX, {0, 2}, 32,
       {{0, fail_at(EBADF, 6000 * k, ReadEntry::kExact)}}, kEbadf, {}},
      {"eio_after_good_reads_of_earlier_pages", narrow, UINT64_MAX, range_of_rows(0, 200), 1,
       {{0, fail(EIO, ReadEntry::kAny, 3)}}, kEio, {}},
      {"eio_in_one_job_of_many", many, UINT64_MAX, all_many, 32,
       {{17, fail(EIO)}}, kEio, {}},
      // An exact read cut short, whose next read is interrupted: the interruption is the
      // outcome, not the partial row.
      {"eintr_inside_a_row_after_a_short_piece", wide, UINT64_MAX, {1}, 32,
       {{0, cut_at(4500 * k, ReadEntry::kExact)}, {0, fail_at(EINTR, 4500 * k, ReadEntry::kExact)}},
       kEintr, {}},
      {"eio_after_a_short_window_read", narrow, UINT64_MAX, {3, 10, 12}, 32,
       {{0, cut_at(1050 * k, ReadEntry::kReadAt)}, {0, fail_at(EIO, 1050 * k, ReadEntry::kReadAt)}},
       kEio, {}},

      // Short reads inside the file are read on from where they stopped.
      {"short_window_read_cutting_a_row", narrow, UINT64_MAX, {3, 10, 11, 39, 0}, 32,
       {{0, cut_at(1050 * k, ReadEntry::kReadAt)}}, "", {}},
      {"short_read_inside_a_row_read_on_its_own", wide, UINT64_MAX, {1, 2, 3}, 32,
       {{0, cut_at(4500 * k, ReadEntry::kExact)}, {0, cut_at(7777 * k, ReadEntry::kExact)}}, "", {}},
      {"every_read_one_byte_narrow", narrow, (150 * 100 + 30) * k, range_of_rows(0, 600, 7), 4,
       {{kAllShards, cap(1)}}, "", {}},
      {"every_read_one_byte_wide", wide, 7000 * k, {0, 1, 2, 3, 11, 12, 13, 19}, 32,
       {{kAllShards, cap(1)}}, "", {}},
      {"every_read_a_prime_number_of_bytes", many, UINT64_MAX, all_many, 3,
       {{kAllShards, cap(97)}}, "", {}},
      // Page reads cut at 1,000 bytes; rows crossing a page end are read whole.
      {"every_page_read_1000_bytes", Layout{2, 200, 100 * k}, (150 * 100 + 30) * k,
       range_of_rows(0, 400, 3), 32, {{kAllShards, cap(1000 * k, ReadEntry::kReadAt)}}, "", {}},

      // An early end of file: zeros from there on, never bytes an earlier page left in
      // the window (rows 4 and 5 fill it before the page of rows 44 to 46 is read).
      {"early_end_inside_a_later_page", narrow, UINT64_MAX, {4, 5, 44, 45, 46, 47}, 1,
       {{0, end_at(4450 * k)}}, "", {{0, 4450 * k}}},
      {"early_end_at_a_page_start", narrow, UINT64_MAX, {4, 5, 41, 45, 60}, 1,
       {{0, end_at(4096 * k)}}, "", {{0, 4096 * k}}},
      {"early_end_inside_a_row_read_on_its_own", wide, UINT64_MAX, {0, 1, 2, 3}, 32,
       {{0, end_at(4500 * k)}}, "", {{0, 4500 * k}}},
  };
}

class FaultInjectionTest : public ::testing::TestWithParam<FaultCase> {};

// Fetches `rows` into a buffer pre-filled with 0xEE, so any byte left unwritten shows.
IoStatus fetch(const Store& store, const std::vector<std::uint64_t>& rows,
               std::vector<std::uint8_t>& out, std::uint64_t max_jobs) {
  out.assign(rows.size() * store.width(), 0xEE);
  return store.fetch_into(rows, out, max_jobs);
}

std::vector<std::uint64_t> random_rows(const Layout& layout, std::size_t n, std::uint64_t seed) {
  std::mt19937_64 random(seed);
  std::vector<std::uint64_t> rows(n);
  for (std::uint64_t& row : rows) row = random() % layout.total_rows();
  return rows;
}

TEST_P(FaultInjectionTest, GivesTheStatedOutcomeAndLeavesTheStoreWhole) {
  const FaultCase& c = GetParam();
  StoreFiles files(c.layout, c.last_shard_bytes);
  const int descriptors_before = testing::open_descriptor_count();
  {
    auto reader = std::make_shared<FaultInjectingReader>();
    const Store store = open_through(files, reader);
    std::vector<FaultRule> rules;
    for (const ShardRule& aimed : c.rules) {
      FaultRule rule = aimed.rule;
      if (aimed.shard != kAllShards) rule.fd = store.shard_file(aimed.shard).fd();
      rules.push_back(rule);
    }
    reader->arm(rules);
    const int descriptors_open = testing::open_descriptor_count();

    std::vector<std::uint8_t> out;
    IoStatus status = fetch(store, c.request, out, c.max_jobs);
    if (c.error.empty()) {
      ASSERT_TRUE(status.ok()) << status.error().message();
      EXPECT_EQ(out, files.expected(c.request, c.apparent_ends));
    } else {
      ASSERT_FALSE(status.ok());
      EXPECT_EQ(status.error().message(), c.error);
    }
    EXPECT_GT(reader->faults(), 0u) << "no rule acted: the case tests nothing";
    EXPECT_EQ(testing::open_descriptor_count(), descriptors_open);

    // The same store, its reader healthy again, serves the request and a large random one.
    reader->disarm();
    EXPECT_EQ(fetch(store, c.request, out, c.max_jobs).ok(), true);
    EXPECT_EQ(out, files.expected(c.request, {}));
    const std::vector<std::uint64_t> rows = random_rows(c.layout, 2000, c.layout.width);
    ASSERT_TRUE(fetch(store, rows, out, 32).ok());
    EXPECT_EQ(out, files.expected(rows, {}));
  }
  EXPECT_EQ(testing::open_descriptor_count(), descriptors_before);
}

INSTANTIATE_TEST_SUITE_P(Cases, FaultInjectionTest, ::testing::ValuesIn(fault_cases()),
                         [](const auto& info) { return std::string(info.param.name); });


// Short reads of one page window, cut by `rule`: in a requested row, at a row's start,
// between requested rows, one byte before the end, and every read short.
struct ShortWindowCase {
  const char* name;
  FaultRule rule;
};

void PrintTo(const ShortWindowCase& c, std::ostream* out) { *out << c.name; }

class ShortWindowReadTest : public ::testing::TestWithParam<ShortWindowCase> {};

// Every read after a short one starts exactly where the bytes delivered so far end and
// asks for exactly the rest of the window, which ends at the end of the last requested
// row of the page; nothing else is read once the rest is delivered. The output is exact:
// the poison the reader leaves in undelivered bytes never reaches it.
TEST_P(ShortWindowReadTest, IsReadOnFromWhereItStopped) {
  const Layout layout{1, 200, 100};
  StoreFiles files(layout, UINT64_MAX);
  auto reader = std::make_shared<FaultInjectingReader>();
  const Store store = open_through(files, reader);
  const int fd = store.shard_file(0).fd();
  reader->arm({GetParam().rule});
  const std::vector<std::uint64_t> rows = {39, 3, 10};  // all inside page 0
  std::vector<std::uint8_t> out;
  ASSERT_TRUE(fetch(store, rows, out, 1).ok());
  EXPECT_EQ(out, files.expected(rows, {}));

  const std::vector<LoggedRead> log = reader->log();
  ASSERT_FALSE(log.empty());
  const LoggedRead& first = log.front();
  EXPECT_LE(first.offset, 3 * layout.width) << first << ": starts past the first row";
  EXPECT_EQ(first.offset + first.asked, 40 * layout.width)
      << first << ": the window ends where row 39, the last requested in the page, ends";
  std::uint64_t next = first.offset;  // where the bytes delivered so far end
  std::uint64_t rest = first.asked;   // the bytes of the window not delivered yet
  std::uint64_t short_reads = 0;
  for (const LoggedRead& read : log) {
    ASSERT_GT(rest, 0u) << read << ": read after the window was whole";
    EXPECT_EQ(read.entry, ReadEntry::kReadAt) << read;
    EXPECT_EQ(read.fd, fd) << read;
    EXPECT_EQ(read.offset, next) << read << ": does not start where the last one stopped";
    EXPECT_EQ(read.asked, rest) << read << ": does not ask for exactly the rest";
    ASSERT_GT(read.delivered, 0u) << read;
    ASSERT_LE(read.delivered, read.asked) << read;
    if (read.delivered < read.asked) ++short_reads;
    next += read.delivered;
    rest -= read.delivered;
  }
  EXPECT_EQ(rest, 0u) << "the window was never delivered whole";
  EXPECT_GT(short_reads, 0u) << "no read was short: the case tests nothing";
}

INSTANTIATE_TEST_SUITE_P(
    Cuts, ShortWindowReadTest,
    ::testing::Values(
        ShortWindowCase{"inside_a_requested_row", cut_at(1050, ReadEntry::kReadAt)},
        ShortWindowCase{"at_a_requested_row_start", cut_at(1000, ReadEntry::kReadAt)},
        ShortWindowCase{"between_requested_rows", cut_at(700, ReadEntry::kReadAt)},
        ShortWindowCase{"one_byte_before_the_end", cut_at(3999, ReadEntry::kReadAt)},
        ShortWindowCase{"every_read_97_bytes", cap(97)}),
    [](const auto& info) { return std::string(info.param.name); });

// An exception escaping a read travels out of the fetch, on the pool (as itself) and on
// dedicated threads (as the scoped-thread fault); either way the store serves afterwards.
struct ThrowCase {
  const char* name;
  Layout layout;
  std::vector<std::uint64_t> request;
  std::uint64_t max_jobs;
  std::uint64_t shard;  // whose reads throw (kAllShards: every file's)
  std::uint64_t at;     // the offset a throwing read holds (kAnyOffset: any)
};

void PrintTo(const ThrowCase& c, std::ostream* out) { *out << c.name; }

class ThrowingReadTest : public ::testing::TestWithParam<ThrowCase> {};

TEST_P(ThrowingReadTest, EndsTheFetchAndTheStoreServesAfterwards) {
  const ThrowCase& c = GetParam();
  StoreFiles files(c.layout, UINT64_MAX);
  auto reader = std::make_shared<FaultInjectingReader>();
  const Store store = open_through(files, reader);
  FaultRule rule{.action = FaultAction::kThrow, .at = c.at};
  if (c.shard != kAllShards) rule.fd = store.shard_file(c.shard).fd();
  reader->arm({rule});
  std::vector<std::uint8_t> out;
  bool threw = false;
  try {
    static_cast<void>(fetch(store, c.request, out, c.max_jobs));
  } catch (const std::exception& error) {
    threw = true;
    const std::string what = error.what();
    EXPECT_TRUE(what == "injected fault" || what == "a scoped thread panicked") << what;
  }
  EXPECT_TRUE(threw);
  reader->disarm();
  ASSERT_TRUE(fetch(store, c.request, out, c.max_jobs).ok());
  EXPECT_EQ(out, files.expected(c.request, {}));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ThrowingReadTest,
    ::testing::Values(
        // Every read of shard 40 of 64 throws.
        ThrowCase{"one_shard_one_job", Layout{64, 4, 16}, range_of_rows(0, 256, 3), 1, 40,
                  kAnyOffset},
        ThrowCase{"one_shard_64_jobs", Layout{64, 4, 16}, range_of_rows(0, 256, 3), 64, 40,
                  kAnyOffset},
        // The first page read of every shard throws.
        ThrowCase{"first_page_of_every_shard", Layout{4, 10, 100}, {5, 15, 25}, 32, kAllShards,
                  0}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tarnwell
