// Tests of the read engine through its two callers: mapped and positional stores agree
// byte for byte; requests that meet slow reads hand the rest to the pool; files cut or
// grown after opening (zeros past a store's end, the end-of-file error of a view, also
// inside the last mapped page); row offsets past 2^64; and files cut and restored while
// many threads read.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <latch>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "io/store.h"
#include "io/guarded_copy.h"
#include "io/pool.h"
#include "io/page_size.h"
#include "io/read_engine.h"
#include "io/read_ring.h"
#include "testing/files.h"
#include "testing/hooked_reader.h"
#include "testing/store_files.h"
#include "io/view.h"

namespace tarnwell {
namespace {

using testing::TempDir;

// A store directory whose shard s holds patterned bytes seeded by s, opened mapped or
// read positionally.
class Shards : public testing::StoreFiles {
 public:
  Shards(std::uint64_t shards, std::uint64_t rows_per_shard, std::uint64_t width)
      : testing::StoreFiles({shards, rows_per_shard, width}) {}

  Store open_mapped(std::uint64_t threads = 32) const {
    IoResult<Store> store = Store::open(dir(), layout().shards, layout().rows_per_shard,
                                        layout().width, threads);
    EXPECT_TRUE(store.ok());
    return std::move(store).value();
  }
  Store open_positional(std::uint64_t threads = 32,
                        std::shared_ptr<const PositionalReader> reader =
                            std::make_shared<SystemReader>()) const {
    IoResult<Store> store = Store::open(dir(), layout(), threads, std::move(reader));
    EXPECT_TRUE(store.ok());
    return std::move(store).value();
  }

  // Drops the shard files' pages from memory; false when the system keeps them.
  bool evict() const {
    bool evicted = true;
    for (std::uint64_t s = 0; s < layout().shards; ++s) {
      const int fd = ::open(path(s).c_str(), O_RDONLY);
      evicted = evicted && fd >= 0 && ::fdatasync(fd) == 0 &&
                ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED) == 0;
      if (fd >= 0) ::close(fd);
    }
    return evicted;
  }
};

std::vector<std::uint8_t> fetch_ok(const Store& store, const std::vector<std::uint64_t>& rows,
                                   std::uint64_t max_jobs, const StopPoll& should_stop = {}) {
  std::vector<std::uint8_t> out(rows.size() * store.width(), 0xEE);
  IoStatus status = store.fetch_into(rows, out, max_jobs, should_stop);
  EXPECT_TRUE(status.ok()) << status.error().message();
  return out;
}

std::vector<std::uint64_t> random_rows(std::mt19937_64& random, std::size_t n,
                                       std::uint64_t total) {
  std::vector<std::uint64_t> rows(n);
  for (std::uint64_t& row : rows) row = random() % total;
  return rows;
}

using testing::EveryReadSlow;

TEST(ReadEngineTest, MappedAndPositionalStoresAgreeWithTheFiles) {
  for (const std::uint64_t width : {1, 100, 128, 3000, 4096, 5000}) {
    Shards shards(5, 40, width);
    shards.resize(4, 9 * width + width / 2);  // a short last shard, cut inside a row
    const Store mapped = shards.open_mapped();
    ASSERT_GT(mapped.shard_mapping(0).size(), 0u);
    const Store positional = shards.open_positional();
    ASSERT_EQ(positional.shard_mapping(0).size(), 0u);
    std::mt19937_64 random(width);
    // Sizes on the calling thread and past it.
    for (const std::size_t n : {1, 3, 64, 1000, 3000, 9000}) {
      const std::vector<std::uint64_t> rows = random_rows(random, n, shards.total_rows());
      for (const std::uint64_t max_jobs : {1, 4, 32}) {
        EXPECT_EQ(fetch_ok(mapped, rows, max_jobs), shards.expected(rows))
            << "width " << width << ", n " << n << ", max_jobs " << max_jobs;
        EXPECT_EQ(fetch_ok(positional, rows, max_jobs), shards.expected(rows))
            << "width " << width << ", n " << n << ", max_jobs " << max_jobs;
      }
    }
  }
}

// Outputs past the caches are written with streamed stores, by the calling thread and the
// pool's jobs alike; a short last shard still reads as zeros past its end there.
TEST(ReadEngineTest, LargeOutputsAgreeWithTheFiles) {
  constexpr std::uint64_t kWidth = 2500;  // rows end inside a 64-byte store
  Shards shards(4, 500, kWidth);
  shards.resize(3, 200 * kWidth + 100);
  const Store store = shards.open_mapped();
  std::mt19937_64 random(17);
  const std::vector<std::uint64_t> rows = random_rows(random, 9000, shards.total_rows());
  ASSERT_GE(rows.size() * kWidth, std::uint64_t{16} << 20);  // the streamed size
  for (const std::uint64_t max_jobs : {1, 32}) {
    EXPECT_EQ(fetch_ok(store, rows, max_jobs), shards.expected(rows)) << "max_jobs " << max_jobs;
  }
}

// A slow read, on the calling thread or in a job of the first round, leaves what it has
// not read to the jobs of the second.
TEST(ReadEngineTest, SlowReadsHandTheRestOfASmallRequestToThePool) {
  Shards shards(6, 50, 300);
  const Store positional = shards.open_positional();
  // Shards 1 and 4 are empty when this store opens, so only they are read positionally.
  shards.resize(1, 0);
  shards.resize(4, 0);
  const Store mapped = shards.open_mapped();
  shards.resize(1, 50 * 300);
  shards.resize(4, 50 * 300);
  ASSERT_EQ(mapped.shard_mapping(1).size(), 0u);
  ASSERT_GT(mapped.shard_mapping(2).size(), 0u);
  std::mt19937_64 random(7);
  const EveryReadSlow slow;
  for (const std::size_t n : {1, 2, 17, 200, 2500, 9000}) {
    const std::vector<std::uint64_t> rows = random_rows(random, n, shards.total_rows());
    ASSERT_EQ(runs_on_calling_thread(n, 300), n <= 2500);
    for (const std::uint64_t max_jobs : {1, 3, 32}) {
      EXPECT_EQ(fetch_ok(mapped, rows, max_jobs), shards.expected(rows)) << "n " << n;
      EXPECT_EQ(fetch_ok(positional, rows, max_jobs), shards.expected(rows)) << "n " << n;
    }
  }
}

// The threads that read, as a HookedReader notes them.
class ReadingThreads {
 public:
  void note() {
    std::lock_guard lock(mutex_);
    threads_.insert(std::this_thread::get_id());
  }
  std::set<std::thread::id> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(threads_, {});
  }

 private:
  std::mutex mutex_;
  std::set<std::thread::id> threads_;  // guarded by mutex_
};

// On a busy machine a read is often slow only because its thread lost the processor for
// a while. That must not send resident rows to pool jobs; a read that waited does.
TEST(ReadEngineTest, OnlySlowReadsThatWaitedHandRowsToThePool) {
  Shards shards(4, 600, 64);
  ReadingThreads readers;
  const auto reader = std::make_shared<testing::HookedReader>([&readers] { readers.note(); });
  const Store store = shards.open_positional(32, reader);
  std::mt19937_64 random(11);
  // A long run counts its thread's switches from its start, a short one from its first
  // slow read.
  for (const std::size_t n : {100, 1000}) {
    const std::vector<std::uint64_t> rows = random_rows(random, n, shards.total_rows());
    ASSERT_TRUE(runs_on_calling_thread(rows.size(), 64));
    {
      // Every read is slow, but the files are in memory: no read waits. A read can still
      // block now and then on a busy machine (or in a sanitizer's runtime), so one of a
      // few attempts staying on the calling thread is enough; a slow read taken for a wait
      // without one hands rows to the pool in every attempt.
      const testing::SlowReadTicks every_read_slow_without_waiting(1);
      bool stayed_on_calling_thread = false;
      for (int attempt = 0; attempt < 5 && !stayed_on_calling_thread; ++attempt) {
        EXPECT_EQ(fetch_ok(store, rows, 32), shards.expected(rows));
        stayed_on_calling_thread =
            readers.take() == std::set<std::thread::id>{std::this_thread::get_id()};
      }
      EXPECT_TRUE(stayed_on_calling_thread) << n;
    }
    {
      const EveryReadSlow slow;  // every slow read taken for a wait
      EXPECT_EQ(fetch_ok(store, rows, 32), shards.expected(rows));
      EXPECT_GT(readers.take().size(), 1u) << n;
    }
  }
}

// Rows that come from the disk are spread over no more jobs than the pool has workers: a
// store allowed more jobs than that (its `threads`) queues them for the workers rather
// than start a thread for each. Every read is made on the calling thread or on a worker.
TEST(ReadEngineTest, RowsFromTheDiskAreReadOnThePoolWhateverTheJobLimit) {
  const std::uint64_t workers = pool_job_limit();
  if (workers == 0) GTEST_SKIP() << "the pool is disabled (TARNWELL_NO_POOL)";
  Shards shards(4, 600, 64);
  std::mutex mutex;
  std::set<std::string> others;  // names of the threads that read, but the caller; guarded
  const std::thread::id caller = std::this_thread::get_id();
  const auto reader = std::make_shared<testing::HookedReader>([&] {
    if (std::this_thread::get_id() == caller) return;
    char name[64] = {0};
    pthread_getname_np(pthread_self(), name, sizeof name);
    std::lock_guard lock(mutex);
    others.insert(name);
  });
  const Store store = shards.open_positional(workers + 40, reader);
  const EveryReadSlow slow;  // every read taken for a wait: the rest goes to the second round
  std::mt19937_64 random(13);
  for (const std::size_t n : {2, 200, 8000}) {
    std::vector<std::uint64_t> rows = random_rows(random, n, shards.total_rows());
    rows[0] = 0;
    rows[1] = 1200;  // another shard: at least two pages, so the calling thread hands one on
    ASSERT_TRUE(runs_on_calling_thread(n, 64));
    EXPECT_EQ(fetch_ok(store, rows, workers + 40), shards.expected(rows)) << "n " << n;
    std::lock_guard lock(mutex);
    EXPECT_FALSE(others.empty()) << "n " << n << ": no row went to the second round";
    for (const std::string& name : others) {
      EXPECT_EQ(name.rfind("tarnwell-io-", 0), 0u) << "n " << n << ": read on " << name;
    }
    others.clear();
  }
}

// Whether the page holding byte `offset` of the file at `path` is in memory, asked of the
// system through a mapping of the test's own (mincore looks the page up without reading
// it), so that no answer comes from the code under test.
bool page_in_memory(const std::string& path, std::uint64_t offset) {
  const int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) throw std::runtime_error("cannot open " + path);
  const std::uint64_t page_bytes = system_page_bytes();
  const std::uint64_t page = offset / page_bytes * page_bytes;
  void* mapped = ::mmap(nullptr, page_bytes, PROT_READ, MAP_SHARED, fd, static_cast<off_t>(page));
  ::close(fd);
  if (mapped == MAP_FAILED) throw std::runtime_error("cannot map " + path);
  // One byte is enough: mincore reports the page that holds it. Asking for the whole page
  // would also ask for bytes past the end of the file, which an emulator running larger
  // pages than its host's leaves unmapped.
  unsigned char in_memory = 0;
  const int asked = ::mincore(mapped, 1, &in_memory);
  ::munmap(mapped, page_bytes);
  if (asked != 0) throw std::runtime_error("mincore failed");
  return (in_memory & 1) != 0;
}

// The page faults that had to wait for the disk, of the calling thread or of the process.
std::uint64_t major_faults(int who) {
  struct rusage usage;
  if (::getrusage(who, &usage) != 0) throw std::runtime_error("getrusage failed");
  return static_cast<std::uint64_t>(usage.ru_majflt);
}

// A small request whose first page is not in memory is read from the disk at once: the
// calling thread never waits on a fault of its own; either the pool's threads wait for the
// disk (the process takes major faults), or, where the process has a read ring, nothing
// faults at all, the reads being queued. The rows come back exact, and their pages stay
// cached: the mapping's own residency answer agrees with the system's before and after.
TEST(ReadEngineTest, SmallRequestsStartingOnAPageNotInMemoryGoToTheDiskAtOnce) {
  const bool queued = ReadRing::of_this_thread() != nullptr;
  Shards shards(3, 400, 100);
  constexpr std::uint64_t kFirst = 150 * 100;  // row 150, in shard 0
  std::mt19937_64 random(5);
  for (const std::size_t n : {2, 16, 256}) {
    const Store store = shards.open_mapped();  // a page read through a mapping stays
    const bool evicted = shards.evict() && !page_in_memory(shards.path(0), kFirst);
    if (!evicted && n == 2) GTEST_SKIP() << "the system keeps the files' pages in memory";
    ASSERT_TRUE(evicted) << "evicted before, not for n " << n;
    EXPECT_FALSE(store.shard_mapping(0).resident(kFirst)) << "n " << n;

    std::vector<std::uint64_t> rows = random_rows(random, n, shards.total_rows());
    rows[0] = 150;
    std::vector<std::uint8_t> out(n * 100, 0xEE);
    const std::uint64_t process_before = major_faults(RUSAGE_SELF);
    const std::uint64_t caller_before = major_faults(RUSAGE_THREAD);
    const IoStatus status = store.fetch_into(rows, out, 32);
    EXPECT_EQ(major_faults(RUSAGE_THREAD), caller_before) << "the calling thread waited, n " << n;
    if (queued) {
      EXPECT_EQ(major_faults(RUSAGE_SELF), process_before) << "a thread faulted, n " << n;
    } else {
      EXPECT_GT(major_faults(RUSAGE_SELF), process_before) << "no thread waited, n " << n;
    }
    ASSERT_TRUE(status.ok()) << status.error().message();
    EXPECT_EQ(out, shards.expected(rows)) << "n " << n;
    EXPECT_TRUE(page_in_memory(shards.path(0), kFirst)) << "n " << n;
    EXPECT_TRUE(store.shard_mapping(0).resident(kFirst)) << "n " << n;
  }
}

// A long read of 20,000 rows over 2,000 pages of 4 shards, read positionally, every read
// pausing 2 ms first and counted: unstopped, it makes at least one read per page.
struct SlowLongRead {
  explicit SlowLongRead(std::uint64_t threads) : store(shards.open_positional(threads, reader)) {
    for (std::size_t k = 0; k < rows.size(); ++k) rows[k] = (k * 7919) % shards.total_rows();
  }
  Shards shards{4, 1000, 512};
  std::atomic<int> reads{0};
  std::shared_ptr<testing::HookedReader> reader =
      std::make_shared<testing::HookedReader>([this] {
        reads.fetch_add(1);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      });
  Store store;
  std::vector<std::uint64_t> rows = std::vector<std::uint64_t>(20000);
  std::vector<std::uint8_t> out = std::vector<std::uint8_t>(20000 * 512);
};

// A caller that asks a long read to stop gets READ_STOPPED soon, long before every row
// is read, and the store reads as before afterwards.
TEST(ReadEngineTest, AStoppedReadEndsEarlyAndTheStoreStaysUsable) {
  SlowLongRead read(32);
  ASSERT_FALSE(runs_on_calling_thread(read.rows.size(), 512));

  std::atomic<int> polls{0};
  const IoStatus status = read.store.fetch_into(read.rows, read.out, 32, [&] {
    polls.fetch_add(1);
    return true;
  });
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message(), READ_STOPPED);
  EXPECT_EQ(polls.load(), 1);
  // Unstopped, the same request makes at least one read per page: 2,000 pages in all.
  // Stopped at the first question, after about 20 ms, its 32 jobs have made a few hundred.
  EXPECT_LT(read.reads.load(), 1000);

  const std::vector<std::uint64_t> few = {0, 1999, 3999, 2500};
  EXPECT_EQ(fetch_ok(read.store, few, 32), read.shards.expected(few));
  EXPECT_EQ(fetch_ok(read.store, few, 32, [] { return false; }), read.shards.expected(few));
}

// A stop poll that throws (the caller's thread being ended at interpreter exit) ends
// the read as a stop does: the running jobs do not read their whole share first, and
// the exception leaves the read once they have ended.
TEST(ReadEngineTest, AStopPollThatThrowsEndsTheReadEarly) {
  SlowLongRead read(2);
  EXPECT_THROW(static_cast<void>(read.store.fetch_into(
                   read.rows, read.out, 2,
                   []() -> bool { throw std::runtime_error("thread ended"); })),
               std::runtime_error);
  // Two jobs of 1,000 pages each at 2 ms a read would take two seconds or more; asked
  // after about 20 ms, they have made tens of reads when they stop.
  EXPECT_LT(read.reads.load(), 500);
  const std::vector<std::uint64_t> few = {0, 1999, 3999, 2500};
  EXPECT_EQ(fetch_ok(read.store, few, 2), read.shards.expected(few));
}

TEST(ReadEngineTest, AStoreCutAfterOpeningReadsZerosPastTheCut) {
  Shards shards(3, 100, 100);
  const Store store = shards.open_mapped();
  shards.resize(1, 2550);  // shard 1 now ends inside its row 25, in its first page
  std::vector<std::uint64_t> rows;
  for (std::uint64_t r = 0; r < 300; r += 3) rows.push_back(r);
  rows.push_back(125);
  for (const std::uint64_t max_jobs : {1, 32}) {
    EXPECT_EQ(fetch_ok(store, rows, max_jobs), shards.expected(rows));
  }
  const EveryReadSlow slow;
  EXPECT_EQ(fetch_ok(store, rows, 32), shards.expected(rows));
}

TEST(ReadEngineTest, RowsPastTheMappedLengthOfAGrownFileAreReadPositionally) {
  Shards shards(2, 100, 64);
  shards.resize(1, 10 * 64 + 7);  // mapped at open with 10 rows and a bit
  const Store store = shards.open_mapped();
  ASSERT_EQ(store.shard_mapping(1).size(), 10u * 64 + 7);
  shards.resize(1, 100 * 64);
  const std::vector<std::uint64_t> rows = {109, 110, 150, 199, 100, 0};
  EXPECT_EQ(fetch_ok(store, rows, 32), shards.expected(rows));
}

// A row whose offset does not fit in 64 bits lies past every file's end; it must not
// wrap round to an offset inside the file.
TEST(ReadEngineTest, RowOffsetsPast64BitsReadAsZeros) {
  TempDir dir;
  const std::string content = testing::patterned_bytes(3 * 4096, 1);
  dir.write("shard_000.bin", content);
  const std::uint64_t rows_per_shard = std::uint64_t{1} << 62;
  const std::vector<std::uint64_t> rows = {std::uint64_t{1} << 52, 1, (std::uint64_t{1} << 52) + 2};
  std::vector<std::uint8_t> expected(3 * 4096, 0);
  std::memcpy(expected.data() + 4096, content.data() + 4096, 4096);
  IoResult<Store> mapped = Store::open(dir.path(), 1, rows_per_shard, 4096, 32);
  IoResult<Store> positional = Store::open(dir.path(), Layout{1, rows_per_shard, 4096}, 32,
                                           std::make_shared<SystemReader>());
  ASSERT_TRUE(mapped.ok() && positional.ok());
  EXPECT_EQ(fetch_ok(mapped.value(), rows, 32), expected);
  EXPECT_EQ(fetch_ok(positional.value(), rows, 32), expected);
}

std::string read_records_error(const View& view, const std::vector<std::uint64_t>& indices) {
  std::vector<std::uint8_t> out(indices.size() * view.slot_bytes());
  IoStatus status = view.read_records_into(indices, out, READ_RECORDS_MAX_JOBS);
  return status.ok() ? "ok" : status.error().message();
}

// The part of the last page past a view's new end reads as zeros through the mapping;
// a record there must still fail as the end of the file, not come back zero-filled.
TEST(ReadEngineTest, AViewCutAfterOpeningFailsForRecordsPastTheCut) {
  TempDir dir;
  const std::string content = testing::patterned_bytes(64 * 100, 2);
  const std::string path = dir.write("records.bin", content);
  dir.write("records.manifest.json", R"({"slot_bytes": 64})");
  IoResult<View> opened = View::open(path);
  ASSERT_TRUE(opened.ok());
  const View& view = opened.value();
  ASSERT_GT(view.mapping().size(), 0u);
  ASSERT_EQ(::truncate(path.c_str(), 64 * 10 + 20), 0);

  EXPECT_EQ(read_records_error(view, {0, 9, 3}), "ok");
  for (const std::vector<std::uint64_t>& indices :
       {std::vector<std::uint64_t>{10}, {0, 11}, {99, 0}, std::vector<std::uint64_t>(3000, 10)}) {
    EXPECT_EQ(read_records_error(view, indices), kEofInsideBuffer) << indices.size();
  }
  const EveryReadSlow slow;
  EXPECT_EQ(read_records_error(view, {1, 2, 3, 12}), kEofInsideBuffer);
  EXPECT_EQ(read_records_error(view, {1, 2, 3, 4}), "ok");
}

// A view's file cut while its mapping serves records: through the mapping, the part of
// the last page past the cut reads as zeros. Whether the file is still cut when the read
// ends or has been written back by then (its length whole again), a record there must
// come back as the file holds it or as the end of the file, never as zeros. The read is
// staged with a second file read positionally, whose reads cut the view's file and write
// it back: the calling thread stops at its first copy (every read slow), and the one job
// of the second round reads, in order, the positional rows the calling thread left
// (cutting), then a record in the cut page (a copy), then a last positional row (writing
// back, or not).
TEST(ReadEngineTest, AViewFileCutWhileItsRecordsAreCopiedIsNotReadAsZeros) {
  constexpr std::uint64_t kSlot = 64, kRecords = 100;
  for (const bool written_back : {true, false}) {
    TempDir dir;
    const std::string records = testing::patterned_bytes(kSlot * kRecords, 2);
    const std::string path = dir.write("records.bin", records);
    const std::string others = testing::patterned_bytes(kSlot * kRecords, 9);
    std::vector<SourceFile> files(2);
    files[0].file = File::open_read_only(path).value();
    files[0].mapping = FileMapping::map(files[0].file);
    ASSERT_EQ(files[0].mapping.size(), kSlot * kRecords);
    files[1].file = File::open_read_only(dir.write("others.bin", others)).value();  // unmapped

    std::atomic<int> reads{0};
    std::atomic<bool> cut{false}, restored{false};
    testing::HookedReader reader([&] {
      const int read = ++reads;
      if (read == 1) {
        cut = ::truncate(path.c_str(), 70 * kSlot + 10) == 0;  // inside the second page
      } else if (read == 2 && written_back) {
        const int fd = ::open(path.c_str(), O_WRONLY);
        restored = fd >= 0 && ::pwrite(fd, records.data(), records.size(), 0) ==
                                  static_cast<ssize_t>(records.size());
        if (fd >= 0) ::close(fd);
      }
    });
    const SlotSources sources{Layout{2, kRecords, kSlot}, files, &reader, PastEndOfFile::kFail};
    // Position 0: a copy, which stops the calling thread. Then 255 rows of the positional
    // file, all in its first page (one read: the cut). Then record 80, in the page of the
    // cut and past it, and a last positional row.
    std::vector<std::uint64_t> ids = {0};
    for (std::uint64_t k = 1; k < 256; ++k) ids.push_back(kRecords + k % 10);
    ids.push_back(80);
    ids.push_back(kRecords + 50);
    ASSERT_TRUE(runs_on_calling_thread(ids.size(), kSlot));

    std::vector<std::uint8_t> out(ids.size() * kSlot, 0xEE);
    IoStatus status;
    {
      const EveryReadSlow slow;
      status = read_slots(sources, ids, out.data(), 1);
    }
    ASSERT_TRUE(cut.load()) << reads.load() << " positional reads";
    if (!written_back) {
      ASSERT_FALSE(status.ok()) << "record 80 lies past the cut";
      EXPECT_EQ(status.error().message(), kEofInsideBuffer);
      continue;
    }
    ASSERT_TRUE(restored.load()) << reads.load() << " positional reads";
    ASSERT_TRUE(status.ok()) << status.error().message();
    for (std::size_t k = 0; k < ids.size(); ++k) {
      const std::string& file = ids[k] < kRecords ? records : others;
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.data()) + k * kSlot, kSlot),
                file.substr(ids[k] % kRecords * kSlot, kSlot))
          << "position " << k << ", row " << ids[k];
    }
  }
}

// A thread cuts and restores every shard while eight threads fetch: every byte read is
// the file's byte or zero (a restore that writes a row while it is read can leave zeros
// before restored bytes of that row), never a crash or bytes from elsewhere. The readers
// go on until the cutter has made a few rounds, each of which must succeed.
TEST(ReadEngineTest, FilesCutAndRestoredWhileManyThreadsFetch) {
  constexpr std::uint64_t kWidth = 200;
  Shards shards(4, 400, kWidth);
  const Store store = shards.open_mapped(8);
  const int descriptors = testing::open_descriptor_count();
  std::atomic<bool> stop{false};
  std::atomic<bool> cutting{true};
  std::atomic<int> rounds{0};
  std::string cutter_failure;  // written by the cutter only, read once it has been joined
  std::thread cutter([&] {
    std::mt19937_64 random(3);
    while (!stop.load()) {
      const std::uint64_t s = random() % 4;
      const std::uint64_t cut = random() % (400 * kWidth);
      if (::truncate(shards.path(s).c_str(), static_cast<off_t>(cut)) != 0) {
        cutter_failure = "truncate " + shards.path(s) + ": " + std::strerror(errno);
        break;
      }
      std::ofstream restore(shards.path(s), std::ios::binary | std::ios::trunc);
      restore.write(shards.content(s).data(), static_cast<std::streamsize>(shards.content(s).size()));
      restore.close();
      if (!restore) {
        cutter_failure = "restore " + shards.path(s);
        break;
      }
      ++rounds;
    }
    cutting = false;
  });
  std::atomic<int> wrong{0};
  std::latch start(8);
  std::vector<std::thread> readers;
  for (int t = 0; t < 8; ++t) {
    readers.emplace_back([&, t] {
      std::mt19937_64 random(t);
      start.arrive_and_wait();
      for (int round = 0; round < 150 || (rounds.load() < 3 && cutting.load()); ++round) {
        const std::vector<std::uint64_t> rows =
            random_rows(random, 1 + random() % (round % 10 == 0 ? 4000 : 300), 1600);
        std::vector<std::uint8_t> out(rows.size() * kWidth);
        if (!store.fetch_into(rows, out, 1 + round % 8).ok()) {
          ++wrong;
          continue;
        }
        for (std::size_t k = 0; k < rows.size(); ++k) {
          const std::string& file = shards.content(rows[k] / 400);
          const std::uint8_t* row = out.data() + k * kWidth;
          const char* original = file.data() + (rows[k] % 400) * kWidth;
          for (std::size_t i = 0; i < kWidth; ++i) {
            if (row[i] != 0 && row[i] != static_cast<std::uint8_t>(original[i])) {
              ++wrong;
              break;
            }
          }
        }
      }
    });
  }
  for (std::thread& reader : readers) reader.join();
  stop.store(true);
  cutter.join();
  EXPECT_EQ(cutter_failure, "");
  EXPECT_GE(rounds.load(), 3);
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(testing::open_descriptor_count(), descriptors);
}

}  // namespace
}  // namespace tarnwell
