// Memory refused inside the read pool, the batched fetch, store opening, view opening,
// view reads and key list reads.
// This executable replaces the global operator new with one that a test can make refuse
// allocations: every allocation of one thread, every allocation but those of one thread,
// or the k-th allocation from arming on. Each operation must then either succeed with the
// exact result or throw std::bad_alloc on its calling thread, never crash, hang or end in
// another fault, and leave no descriptor open.
#include <gtest/gtest.h>


#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/fault.h"
#include "io/keys.h"
#include "io/store.h"
#include "io/pool.h"
#include "testing/files.h"
#include "testing/store_files.h"
#include "testing/threads.h"
#include "io/view.h"

namespace {

enum class Refusal : int { kNone, kOnThread, kExceptOnThread, kKth };

std::atomic<Refusal> g_refusal{Refusal::kNone};
std::atomic<std::thread::id> g_thread{};
std::atomic<std::int64_t> g_countdown{-1};  // kKth: the allocation that finds it at 0 fails
std::atomic<std::uint64_t> g_refused{0};

bool refuse_allocation() {
  // Acquire: the thread a refusal names is stored before it and must be seen with it.
  switch (g_refusal.load(std::memory_order_acquire)) {
    case Refusal::kNone:
      return false;
    case Refusal::kOnThread:
      return std::this_thread::get_id() == g_thread.load();
    case Refusal::kExceptOnThread:
      return std::this_thread::get_id() != g_thread.load();
    case Refusal::kKth:
      return g_countdown.fetch_sub(1) == 0;
  }
  return false;
}

}  // namespace

// The replacements pair malloc with free; GCC sees only the new and delete around them.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t size) {
  if (refuse_allocation()) {
    g_refused.fetch_add(1);
    throw std::bad_alloc();
  }
  if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
  throw std::bad_alloc();
}
// The array forms too: a sanitizer's runtime implements them on its own, not through the
// forms above.
void* operator new[](std::size_t size) { return ::operator new(size); }
void operator delete(void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t) noexcept { std::free(block); }

namespace tarnwell {
namespace {

using pool_internal::PoolEnvironment;
using pool_internal::PoolRuntime;
using testing::StoreFiles;
using testing::TempDir;

// Arms a refusal for its lifetime.
class Refuse {
 public:
  static Refuse on_thread(std::thread::id thread) { return Refuse(Refusal::kOnThread, thread); }
  static Refuse except_on_this_thread() {
    return Refuse(Refusal::kExceptOnThread, std::this_thread::get_id());
  }
  static Refuse kth(std::int64_t k) {
    g_countdown.store(k);
    return Refuse(Refusal::kKth, {});
  }
  ~Refuse() { g_refusal.store(Refusal::kNone); }
  Refuse(const Refuse&) = delete;
  Refuse& operator=(const Refuse&) = delete;

 private:
  Refuse(Refusal refusal, std::thread::id thread) {
    g_refused.store(0);
    g_thread.store(thread);
    g_refusal.store(refusal);
  }
};

// Ends the refusal early, keeping the count of refused allocations.
void stop_refusing() { g_refusal.store(Refusal::kNone); }

PoolEnvironment environment_with_pool(bool disabled, const char* workers = nullptr) {
  return PoolEnvironment{
      .processor_count = [] { return std::uint64_t{2}; },
      .read_variable = [disabled, workers](const char* name) -> std::optional<std::string> {
        if (disabled && std::string(name) == "TARNWELL_NO_POOL") return "1";
        if (workers != nullptr && std::string(name) == "TARNWELL_POOL_WORKERS") return workers;
        return std::nullopt;
      },
      .start_thread = [](std::function<void()> body) { return std::thread(std::move(body)); },
  };
}

// A job whose thread is refused all memory from the moment it throws, so that recording
// its failure must not allocate: a worker that throws there ends the process.
TEST(PoolMemoryTest, AJobFailureIsCarriedBackWithoutAllocating) {
  for (bool disabled : {false, true}) {
    PoolRuntime runtime(environment_with_pool(disabled));
    std::atomic<int> ran{0};
    std::vector<Job> jobs;
    for (int i = 0; i < 4; ++i) {
      jobs.push_back([&ran, i] {
        ran.fetch_add(1);
        if (i != 2) return;
        std::runtime_error broke("job two broke");
        g_refused.store(0);
        g_thread.store(std::this_thread::get_id());
        g_refusal.store(Refusal::kOnThread);
        throw broke;
      });
    }
    std::string raised;
    try {
      runtime.run_all(std::move(jobs));
    } catch (const std::exception& error) {
      raised = error.what();
    }
    g_refusal.store(Refusal::kNone);
    EXPECT_EQ(ran.load(), 4);
    EXPECT_EQ(raised, disabled ? "a scoped thread panicked" : "job two broke");
    // The runtime serves on.
    std::atomic<int> again{0};
    runtime.run_all({[&again] { again.fetch_add(1); }, [&again] { again.fetch_add(1); }});
    EXPECT_EQ(again.load(), 2);
  }
}

// Workers refused every allocation keep serving calls of many jobs: handing a call's
// turn on to the back of the line must not need memory (a worker that throws for it ends
// the process), however many calls come and go.
TEST(PoolMemoryTest, WorkersRefusedMemoryServeCallAfterCall) {
  PoolRuntime runtime(environment_with_pool(false, "4"));
  runtime.run_all({[] {}});  // the workers exist before the refusal
  const Refuse refuse = Refuse::except_on_this_thread();
  for (int call = 0; call < 500; ++call) {
    std::atomic<int> ran{0};
    std::atomic<int> refused_to_jobs{0};
    // As many jobs as the workers; each shows the refusal is in force where it runs.
    std::vector<Job> jobs(4, [&] {
      ran.fetch_add(1);
      try {
        // A direct call, which the compiler may not elide as it may a new-expression.
        ::operator delete(::operator new(16));
      } catch (const std::bad_alloc&) {
        refused_to_jobs.fetch_add(1);
      }
    });
    runtime.run_all(std::move(jobs));
    ASSERT_EQ(ran.load(), 4) << "call " << call;
    ASSERT_EQ(refused_to_jobs.load(), 4) << "call " << call;
  }
}

// A call stopped while its caller is refused memory (Ctrl-C when memory is short) still
// takes its jobs out of the pool and returns as a stop does: its jobs, on the caller's
// stack, must never be left queued for a worker to take after the call has gone.
TEST(PoolMemoryTest, AStopWhileTheCallerIsRefusedMemoryStillEndsTheCall) {
  PoolRuntime runtime(environment_with_pool(false, "1"));
  std::atomic<bool> holding{false};
  std::atomic<bool> release{false};
  std::thread other([&] {  // keeps the only worker busy
    runtime.run_all({[&] {
      holding = true;
      while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }});
  });
  while (!holding.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  std::atomic<int> ran{0};
  bool threw = false;
  try {
    runtime.run_all({[&ran] { ran.fetch_add(1); }}, [] {
      g_refused.store(0);
      g_thread.store(std::this_thread::get_id());
      g_refusal.store(Refusal::kOnThread);
      return true;
    });
  } catch (const std::bad_alloc&) {
    threw = true;
  }
  stop_refusing();
  EXPECT_FALSE(threw);
  EXPECT_EQ(runtime.jobs_waiting(), 0u);
  release = true;
  other.join();
  EXPECT_EQ(ran.load(), 0);
}

// Two thirds of the rows, from the last down, `rounds` times over: with rounds > 1 the
// request is larger than what starts on the calling thread, so it is read by pool jobs.
std::vector<std::uint64_t> spread_rows(const Layout& layout, int rounds = 1) {
  std::vector<std::uint64_t> rows;
  for (int round = 0; round < rounds; ++round) {
    for (std::uint64_t r = layout.total_rows(); r-- > 0;) {
      if (r % 3 != 1) rows.push_back(r);
    }
  }
  return rows;
}

// A store whose rows are all read positionally, through the system's reads: the reads
// that need memory of their own (the sorted rows, the page window).
Store open_positional(const StoreFiles& files, const Layout& layout) {
  IoResult<Store> opened =
      Store::open(files.dir(), layout, 32, std::make_shared<SystemReader>());
  EXPECT_TRUE(opened.ok());
  return std::move(opened).value();
}

// Jobs refused memory (their list of rows, their page window) end the fetch in
// std::bad_alloc, never in a fault of the pool.
TEST(FetchMemoryTest, JobsRefusedMemoryEndTheFetchInBadAlloc) {
  const Layout layout{64, 8, 24};
  StoreFiles files(layout);
  const Store store = open_positional(files, layout);
  // Large enough that the calling thread leaves every job to the workers.
  const std::vector<std::uint64_t> rows = spread_rows(layout, 800);
  ASSERT_FALSE(runs_on_calling_thread(rows.size(), layout.width));
  ASSERT_FALSE(caller_runs_pool_jobs(rows.size(), layout.width));
  std::vector<std::uint8_t> out(rows.size() * layout.width);
  ASSERT_TRUE(store.fetch_into(rows, out, 1).ok());  // the pool exists from here
  // One job, or one per processor, on the pool. (Memory refused on the dedicated threads
  // of a call with more jobs than workers is PoolMemoryTest's, and the Python limits
  // tests' without a pool.)
  for (std::uint64_t max_jobs : {1, 4, 64}) {
    bool refused = false;
    {
      const Refuse refuse = Refuse::except_on_this_thread();
      try {
        static_cast<void>(store.fetch_into(rows, out, max_jobs));
      } catch (const std::bad_alloc&) {
        refused = true;
      }
    }
    EXPECT_TRUE(refused) << "max_jobs " << max_jobs;
    EXPECT_GT(g_refused.load(), 0u);
    std::fill(out.begin(), out.end(), 0xEE);
    ASSERT_TRUE(store.fetch_into(rows, out, max_jobs).ok());
    EXPECT_EQ(out, files.expected(rows)) << "max_jobs " << max_jobs;
  }
}

#if defined(__SANITIZE_THREAD__)
// Under ThreadSanitizer a sweep over dozens of dedicated threads a run takes seconds; the
// plain build sweeps that path.
constexpr bool kSweepDedicatedThreads = false;
#else
constexpr bool kSweepDedicatedThreads = true;
#endif

// Refuses the k-th allocation of `operation` for k = 0, 1, ... until it runs without
// reaching k, and returns that k: the number of allocations it makes. Every run must end
// in success (checked by `operation` itself) or in std::bad_alloc, and the descriptor
// count must not change.
template <typename Operation>
std::int64_t sweep_allocation_failures(const char* what, Operation operation) {
  const int descriptors = testing::open_descriptor_count();
  for (std::int64_t k = 0;; ++k) {
    if (k == 100000) {
      ADD_FAILURE() << what << ": no end to its allocations";
      return k;
    }
    bool reached;
    {
      const Refuse refuse = Refuse::kth(k);
      try {
        operation();
      } catch (const std::bad_alloc&) {
        // Refused: an outcome as good as success.
      }
      reached = g_refused.load() > 0;
    }
    EXPECT_EQ(testing::open_descriptor_count(), descriptors) << what << ", k " << k;
    if (!reached) return k;
  }
}

// Mapped and positional stores, a request read on the calling thread and one read by
// pool jobs. Only rows read positionally need memory: a mapped store reads without any
// allocation on the calling thread.
TEST(AllocationSweepTest, FetchEitherServesExactBytesOrThrowsBadAlloc) {
  const testing::NoSlowReads steady;
  const Layout layout{40, 16, 100};
  StoreFiles files(layout);
  IoResult<Store> mapped = Store::open(files.dir(), layout.shards, layout.rows_per_shard,
                                       layout.width, 32);
  ASSERT_TRUE(mapped.ok());
  ASSERT_GT(mapped.value().shard_mapping(0).size(), 0u);
  const Store positional = open_positional(files, layout);
  for (const int rounds : {1, 20}) {
    const std::vector<std::uint64_t> rows = spread_rows(layout, rounds);
    ASSERT_EQ(runs_on_calling_thread(rows.size(), layout.width), rounds == 1);
    const std::vector<std::uint8_t> expected = files.expected(rows);
    std::vector<std::uint8_t> out(rows.size() * layout.width);
    ASSERT_TRUE(positional.fetch_into(rows, out, 1).ok());  // the pool exists from here
    for (const Store* store : {static_cast<const Store*>(&mapped.value()), &positional}) {
      for (std::uint64_t max_jobs : {1, 8, 40}) {
        if (max_jobs == 40 && !kSweepDedicatedThreads) continue;  // more jobs than workers
        const std::int64_t allocations = sweep_allocation_failures("fetch", [&] {
          std::fill(out.begin(), out.end(), 0xEE);
          IoStatus status = store->fetch_into(rows, out, max_jobs);
          stop_refusing();  // the checks below may allocate freely
          ASSERT_TRUE(status.ok()) << status.error().message();
          ASSERT_EQ(out, expected) << "max_jobs " << max_jobs;
        });
        const bool is_positional = store == &positional;
        if (is_positional || rounds > 1) {
          EXPECT_GT(allocations, 0) << "max_jobs " << max_jobs << ", rounds " << rounds;
        } else {
          EXPECT_EQ(allocations, 0) << "max_jobs " << max_jobs;
        }
      }
    }
  }
}

TEST(AllocationSweepTest, StoreOpenEitherOpensEveryShardOrClosesThemAll) {
  const Layout layout{50, 2, 8};
  StoreFiles files(layout);
  const std::int64_t allocations = sweep_allocation_failures("Store::open", [&] {
    IoResult<Store> opened = Store::open(files.dir(), layout.shards, layout.rows_per_shard,
                                         layout.width, 32);
    stop_refusing();
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    EXPECT_EQ(opened.value().total_rows(), 100u);
  });
  EXPECT_GT(allocations, 0);
}

TEST(AllocationSweepTest, ViewReadsEitherServeExactRecordsOrThrowBadAlloc) {
  const testing::NoSlowReads steady;
  TempDir dir;
  const std::string content = testing::patterned_bytes(64 * 200, 9);
  const std::string path = dir.write("records.bin", content);
  dir.write("records.manifest.json", "{\"slot_bytes\": 64}");
  IoResult<View> opened = View::open(path);
  ASSERT_TRUE(opened.ok());
  const View& view = opened.value();
  ASSERT_EQ(view.slot_bytes(), 64u);
  ASSERT_GT(view.mapping().size(), 0u);
  // 67 indices start on the calling thread; 67 × 130 go to pool jobs.
  for (const int rounds : {1, 130}) {
    std::vector<std::uint64_t> indices;
    for (int round = 0; round < rounds; ++round) {
      for (std::uint64_t i = 0; i < 200; i += 3) indices.push_back(199 - i);
    }
    ASSERT_EQ(runs_on_calling_thread(indices.size(), 64), rounds == 1);
    std::vector<std::uint8_t> expected;
    for (std::uint64_t i : indices) {
      expected.insert(expected.end(), content.begin() + static_cast<std::ptrdiff_t>(64 * i),
                      content.begin() + static_cast<std::ptrdiff_t>(64 * i + 64));
    }
    std::vector<std::uint8_t> out(indices.size() * 64);
    for (std::uint64_t max_jobs : {1, 8, 67}) {
      if (max_jobs == 67 && !kSweepDedicatedThreads) continue;  // more jobs than workers
      const std::int64_t allocations =
          sweep_allocation_failures("View::read_records_into", [&] {
            std::fill(out.begin(), out.end(), 0xEE);
            IoStatus status = view.read_records_into(indices, out, max_jobs);
            stop_refusing();
            ASSERT_TRUE(status.ok()) << status.error().message();
            ASSERT_EQ(out, expected);
          });
      // Mapped records read on the calling thread need no allocation; jobs do.
      if (rounds == 1) EXPECT_EQ(allocations, 0) << "max_jobs " << max_jobs;
      else EXPECT_GT(allocations, 0) << "max_jobs " << max_jobs;
    }
  }
}

// Memory refused while the manifest is read is an error, never a reason to take the
// defaults: the view opens with the manifest's record size and count, or fails.
TEST(AllocationSweepTest, ViewOpenEitherTakesTheManifestOrFails) {
  TempDir dir;
  const std::string path = dir.write("records.bin", std::string(64 * 10, 'x'));
  dir.write("records.manifest.json", "{\"name\": \"records\", \"slot_bytes\": 64, \"grans\": 7}");
  int failed_for_memory = 0;
  const std::int64_t allocations = sweep_allocation_failures("View::open", [&] {
    IoResult<View> opened = View::open(path);
    stop_refusing();
    if (opened.ok()) {
      EXPECT_EQ(opened.value().slot_bytes(), 64u);
      EXPECT_EQ(opened.value().len(), 7u);
    } else {
      EXPECT_EQ(opened.error().os_code(), ENOMEM) << opened.error().message();
      ++failed_for_memory;
    }
  });
  EXPECT_GT(allocations, 0);
  EXPECT_GT(failed_for_memory, 0);  // the text and the parsed value both need memory
}

// The Python binding reads a key file with the interpreter lock released and can only
// turn std::bad_alloc into MemoryError once it has the lock back on its own thread: memory
// refused anywhere in a batched read, on the parsing thread too, must come out of the call
// as std::bad_alloc on the calling thread, with the parsing thread ended.
TEST(AllocationSweepTest, KeyBatchesEitherHandOverEveryKeyOrThrowBadAlloc) {
  TempDir dir;
  std::string text;
  std::vector<std::uint64_t> expected;
  for (std::uint64_t k = 0; k < 3000; ++k) {
    expected.push_back(k * 0x9E3779B97F4A7C15ULL);
    // Now and then a line longer than the read buffer, which is held until it is whole.
    if (k % 1000 == 999) text += std::string(20000, ' ');
    text += std::to_string(expected.back()) + "\n";
  }
  const std::string path = dir.write("keys.txt", text);
  std::vector<std::uint64_t> got;
  got.reserve(expected.size());  // the sink itself needs no memory
  const KeyBatchSink sink = [&got](std::span<const std::uint64_t> keys) {
    got.insert(got.end(), keys.begin(), keys.end());
    return true;
  };
  const int threads = testing::thread_count();
  const keys_internal::BatchOptions threaded = {/*threaded_min_bytes=*/1, /*batch_keys=*/256,
                                                /*batches=*/2};
  const keys_internal::BatchOptions inline_only = {/*threaded_min_bytes=*/UINT64_MAX,
                                                   /*batch_keys=*/256, /*batches=*/1};
  for (const keys_internal::BatchOptions& options : {threaded, inline_only}) {
    const std::int64_t allocations = sweep_allocation_failures("read_keys_in_batches", [&] {
      got.clear();
      IoStatus status = keys_internal::read_keys_in_batches(path, sink, options);
      stop_refusing();
      ASSERT_TRUE(status.ok()) << status.error().message();
      ASSERT_EQ(got.size(), expected.size());
      ASSERT_TRUE(got == expected);
    });
    EXPECT_GT(allocations, 0) << "threaded_min_bytes " << options.threaded_min_bytes;
    EXPECT_EQ(testing::settled_thread_count(threads), threads);
  }
}

}  // namespace
}  // namespace tarnwell
