// Tests of the read pool: the configuration rules, pool creation over a made-up
// environment (processor counts, variables, failing thread starts), the pooled and the
// dedicated-thread paths, failures in jobs, many callers at once, and fork().
// Threads synchronise with latches and condition variables only, and wait for a thread to
// block (on a lock another thread holds) by asking the system for its state.
#include "io/pool.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <condition_variable>
#include <fstream>
#include <latch>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "core/fault.h"
#include "testing/signals.h"

namespace tarnwell {
namespace {

using pool_internal::CompletionCounter;
using pool_internal::FailureList;
using pool_internal::PoolEnvironment;
using pool_internal::PoolRuntime;

std::string current_thread_name() {
  char name[64] = {0};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

bool is_pool_worker_name(const std::string& name) { return name.rfind("tarnwell-io-", 0) == 0; }

TEST(WorkerCountTest, ProcessorCountIsClampedTo32To64) {
  const struct {
    std::uint64_t processors;
    std::uint64_t workers;
  } cases[] = {{0, 32}, {1, 32}, {2, 32}, {8, 32}, {31, 32}, {32, 32},
               {48, 48}, {64, 64}, {65, 64}, {128, 64}, {4096, 64}};
  for (const auto& c : cases) {
    EXPECT_EQ(pool_internal::worker_count_for(c.processors, nullptr), c.workers)
        << c.processors << " processors";
  }
}

TEST(WorkerCountTest, OnlyAPlainPositiveDecimalOverridesTheDefault) {
  const struct {
    const char* value;
    std::uint64_t workers;  // with 8 processors, whose default is 32
  } cases[] = {
      {"8", 8},
      {"+8", 8},
      {"0008", 8},
      {"+0008", 8},
      {"1", 1},
      {"100", 100},
      {"18446744073709551615", 18446744073709551615ULL},
      {"0", 32},
      {"000", 32},
      {"", 32},
      {"+", 32},
      {"++8", 32},
      {" 8", 32},
      {"8 ", 32},
      {"\t8", 32},
      {"-1", 32},
      {"-0", 32},
      {"8.0", 32},
      {"eight", 32},
      {"0x8", 32},
      {"8a", 32},
      {"18446744073709551616", 32},
      {"99999999999999999999999", 32},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pool_internal::worker_count_for(8, c.value), c.workers) << "'" << c.value << "'";
  }
}

TEST(PoolDisabledTest, OnlyUnsetEmptyAndASingleZeroKeepThePool) {
  EXPECT_FALSE(pool_internal::parse_pool_disabled(nullptr));
  EXPECT_FALSE(pool_internal::parse_pool_disabled(""));
  EXPECT_FALSE(pool_internal::parse_pool_disabled("0"));
  for (const char* value : {"1", "true", "false", "no", "yes", "00", " 0", "0 ", "+0", "\xff"}) {
    EXPECT_TRUE(pool_internal::parse_pool_disabled(value)) << "'" << value << "'";
  }
}

// A made-up environment: a processor count, variables, and thread starts that are counted
// and can be made to fail. Its functions are called from the runtime's threads.
class FakeEnvironment {
 public:
  explicit FakeEnvironment(std::uint64_t processors = 2) : processors_(processors) {}

  void set(const std::string& name, const std::string& value) {
    std::lock_guard lock(mutex_);
    variables_[name] = value;
  }
  // The start with this index (counting from 0) fails with EAGAIN; with `hold`, only
  // once hold() has returned (the start is held meanwhile, see wait_until_failing_start).
  void fail_start(int index, std::function<void()> hold = {}) {
    std::lock_guard lock(mutex_);
    failing_start_ = index;
    hold_failing_start_ = std::move(hold);
  }
  // Waits until the failing start has begun.
  void wait_until_failing_start() { failing_start_begun_.wait(); }
  int reads() const {
    std::lock_guard lock(mutex_);
    return reads_;
  }
  int starts() const {
    std::lock_guard lock(mutex_);
    return starts_;
  }
  // Threads started here whose body has not returned yet.
  int running() const {
    std::lock_guard lock(mutex_);
    return running_;
  }

  PoolEnvironment make() {
    return PoolEnvironment{
        .processor_count = [this] { return processors_; },
        .read_variable = [this](const char* name) -> std::optional<std::string> {
          std::lock_guard lock(mutex_);
          ++reads_;
          auto found = variables_.find(name);
          if (found == variables_.end()) return std::nullopt;
          return found->second;
        },
        .start_thread = [this](std::function<void()> body) {
          std::function<void()> hold;
          bool fails;
          {
            std::lock_guard lock(mutex_);
            fails = starts_++ == failing_start_;
            if (fails) hold = hold_failing_start_;
            if (!fails) ++running_;
          }
          if (fails) {
            failing_start_begun_.count_down();
            if (hold) hold();
            throw std::system_error(EAGAIN, std::generic_category());
          }
          return std::thread([this, body = std::move(body)] {
            body();
            std::lock_guard lock(mutex_);
            --running_;
          });
        },
    };
  }

 private:
  const std::uint64_t processors_;
  mutable std::mutex mutex_;
  std::map<std::string, std::string> variables_;  // guarded by mutex_
  int reads_ = 0;                                 // guarded by mutex_
  int starts_ = 0;                                // guarded by mutex_
  int running_ = 0;                               // guarded by mutex_
  int failing_start_ = -1;                        // guarded by mutex_
  std::function<void()> hold_failing_start_;      // guarded by mutex_
  std::latch failing_start_begun_{1};
};

// Runs `count` jobs that all wait until every one of them is running, which only works
// when they run on `count` different threads at once, and returns their thread names.
std::vector<std::string> run_concurrent_jobs(PoolRuntime& runtime, int count) {
  std::latch all_running(count);
  std::mutex mutex;
  std::vector<std::string> names;
  std::vector<Job> jobs;
  for (int i = 0; i < count; ++i) {
    jobs.push_back([&] {
      all_running.arrive_and_wait();
      std::lock_guard lock(mutex);
      names.push_back(current_thread_name());
    });
  }
  runtime.run_all(std::move(jobs));
  return names;
}

TEST(PoolRuntimeTest, AnEmptyListReadsNothingAndStartsNothing) {
  FakeEnvironment environment;
  PoolRuntime runtime(environment.make());
  runtime.run_all({});
  EXPECT_EQ(environment.reads(), 0);
  EXPECT_EQ(environment.starts(), 0);
  EXPECT_EQ(runtime.worker_count(), 0u);
}

TEST(PoolRuntimeTest, PoolSizeFollowsTheProcessorCountAndWorkersAreNamed) {
  const struct {
    std::uint64_t processors;
    std::uint64_t workers;
  } cases[] = {{8, 32}, {48, 48}, {128, 64}};
  for (const auto& c : cases) {
    FakeEnvironment environment(c.processors);
    PoolRuntime runtime(environment.make());
    runtime.run_all({[] {}});
    ASSERT_EQ(runtime.worker_count(), c.workers) << c.processors << " processors";
    EXPECT_EQ(environment.starts(), static_cast<int>(c.workers));
    const std::vector<std::string> names = runtime.worker_names();
    for (std::uint64_t i = 0; i < c.workers; ++i) {
      EXPECT_EQ(names[i], "tarnwell-io-" + std::to_string(i));
    }
  }
}

TEST(PoolRuntimeTest, UpToWorkerCountJobsRunOnThePoolAndMoreOnDedicatedThreads) {
  FakeEnvironment environment;
  environment.set("TARNWELL_POOL_WORKERS", "4");
  PoolRuntime runtime(environment.make());

  const std::vector<std::string> pooled = run_concurrent_jobs(runtime, 4);
  EXPECT_EQ(runtime.worker_count(), 4u);
  EXPECT_EQ(std::set<std::string>(pooled.begin(), pooled.end()).size(), 4u);
  for (const std::string& name : pooled) EXPECT_TRUE(is_pool_worker_name(name)) << name;
  EXPECT_EQ(environment.starts(), 4);

  const std::vector<std::string> dedicated = run_concurrent_jobs(runtime, 5);
  EXPECT_EQ(dedicated.size(), 5u);
  for (const std::string& name : dedicated) EXPECT_FALSE(is_pool_worker_name(name)) << name;
  EXPECT_EQ(environment.starts(), 4 + 5);
}

TEST(PoolRuntimeTest, TheEnvironmentIsReadOnceAndLaterChangesDoNothing) {
  FakeEnvironment environment;
  environment.set("TARNWELL_POOL_WORKERS", "3");
  PoolRuntime runtime(environment.make());
  runtime.run_all({[] {}});
  const int reads = environment.reads();
  environment.set("TARNWELL_POOL_WORKERS", "7");
  environment.set("TARNWELL_NO_POOL", "1");
  run_concurrent_jobs(runtime, 3);
  EXPECT_EQ(runtime.worker_count(), 3u);
  EXPECT_EQ(environment.reads(), reads);
  EXPECT_EQ(environment.starts(), 3);
}

TEST(PoolRuntimeTest, ADisabledPoolRunsEveryCallOnDedicatedThreadsAndCreatesNoWorker) {
  for (const char* value : {"1", "true", "false", "no", "00"}) {
    FakeEnvironment environment;
    environment.set("TARNWELL_NO_POOL", value);
    PoolRuntime runtime(environment.make());
    const std::vector<std::string> names = run_concurrent_jobs(runtime, 3);
    run_concurrent_jobs(runtime, 1);
    for (const std::string& name : names) EXPECT_FALSE(is_pool_worker_name(name)) << name;
    EXPECT_EQ(runtime.worker_count(), 0u) << "'" << value << "'";
    EXPECT_EQ(environment.starts(), 3 + 1) << "'" << value << "'";
  }
  for (const char* value : {"0", ""}) {
    FakeEnvironment environment;
    environment.set("TARNWELL_NO_POOL", value);
    PoolRuntime runtime(environment.make());
    run_concurrent_jobs(runtime, 1);
    EXPECT_EQ(runtime.worker_count(), 32u) << "'" << value << "'";
  }
}

// The runtime's own thread starts (not a made-up environment's): pool workers and
// dedicated threads run with asynchronous signals blocked, and starting them leaves the
// caller's mask as it was.
TEST(PoolRuntimeTest, WorkersAndDedicatedThreadsRunWithAsynchronousSignalsBlocked) {
  PoolEnvironment environment = pool_internal::system_environment();
  environment.read_variable = [](const char* name) -> std::optional<std::string> {
    if (std::string(name) == "TARNWELL_POOL_WORKERS") return "2";
    return std::nullopt;
  };
  PoolRuntime runtime(std::move(environment));
  const std::vector<int> caller_before = testing::blocked_on_this_thread();
  for (const int count : {2, 3}) {  // on the two workers; on three dedicated threads
    SCOPED_TRACE(std::to_string(count) + " jobs");
    std::latch all_running(count);
    std::mutex mutex;
    std::vector<std::vector<int>> masks;  // guarded by mutex
    std::vector<std::string> names;       // guarded by mutex
    std::vector<Job> jobs;
    for (int i = 0; i < count; ++i) {
      jobs.push_back([&] {
        all_running.arrive_and_wait();
        std::lock_guard lock(mutex);
        masks.push_back(testing::blocked_on_this_thread());
        names.push_back(current_thread_name());
      });
    }
    runtime.run_all(std::move(jobs));
    ASSERT_EQ(masks.size(), static_cast<std::size_t>(count));
    for (std::size_t i = 0; i < masks.size(); ++i) {
      EXPECT_EQ(is_pool_worker_name(names[i]), count == 2) << names[i];
      testing::expect_io_thread_mask(masks[i]);
    }
  }
  EXPECT_EQ(runtime.worker_count(), 2u);
  EXPECT_EQ(testing::blocked_on_this_thread(), caller_before);
}

// The third worker of a pool of four cannot start (a thread limit, for a moment): the two
// started end, the call runs on threads of its own, and the next call starts the pool.
TEST(PoolRuntimeTest, AFailedPoolStartEndsItsWorkersAndALaterCallStartsThePool) {
  FakeEnvironment environment;
  environment.set("TARNWELL_POOL_WORKERS", "4");
  environment.fail_start(2);
  PoolRuntime runtime(environment.make());
  const std::vector<std::string> names = run_concurrent_jobs(runtime, 2);
  EXPECT_EQ(runtime.worker_count(), 0u);
  for (const std::string& name : names) EXPECT_FALSE(is_pool_worker_name(name)) << name;
  // Three starts for the pool (the third failed), two for the jobs.
  EXPECT_EQ(environment.starts(), 3 + 2);
  EXPECT_EQ(environment.running(), 0) << "a worker of the failed start is still running";
  const int reads = environment.reads();

  const std::vector<std::string> pooled = run_concurrent_jobs(runtime, 2);
  EXPECT_EQ(runtime.worker_count(), 4u);
  for (const std::string& name : pooled) EXPECT_TRUE(is_pool_worker_name(name)) << name;
  EXPECT_EQ(environment.starts(), 3 + 2 + 4);
  EXPECT_EQ(environment.running(), 4);
  EXPECT_EQ(environment.reads(), reads);  // the pool's size was read once
  EXPECT_EQ(runtime.pool_job_limit(), 4u);
}

TEST(PoolRuntimeTest, DedicatedStartFailureRunsNoLaterJobAndFailsAfterTheStartedOnes) {
  FakeEnvironment environment;
  environment.set("TARNWELL_NO_POOL", "1");
  environment.fail_start(2);
  PoolRuntime runtime(environment.make());
  auto shared = std::make_shared<int>(0);
  std::atomic<int> ran{0};
  std::vector<Job> jobs;
  for (int i = 0; i < 5; ++i) jobs.push_back([shared, &ran] { ran.fetch_add(1); });
  try {
    runtime.run_all(std::move(jobs));
    FAIL() << "run_all returned";
  } catch (const InternalFault& fault) {
    EXPECT_EQ(std::string(fault.what()).rfind("failed to spawn thread: ", 0), 0u) << fault.what();
    EXPECT_GT(std::string(fault.what()).size(), std::string("failed to spawn thread: ").size());
  }
  EXPECT_EQ(ran.load(), 2);
  EXPECT_EQ(shared.use_count(), 1);  // every job, run or not, has been destroyed
}

TEST(PoolRuntimeTest, AJobThatThrowsOnADedicatedThreadIsAScopedThreadPanic) {
  FakeEnvironment environment;
  environment.set("TARNWELL_NO_POOL", "1");
  PoolRuntime runtime(environment.make());
  std::atomic<int> ran{0};
  std::vector<Job> jobs;
  for (int i = 0; i < 4; ++i) {
    jobs.push_back([&ran, i] {
      ran.fetch_add(1);
      if (i == 1) throw std::runtime_error("job one broke");
    });
  }
  try {
    runtime.run_all(std::move(jobs));
    FAIL() << "run_all returned";
  } catch (const InternalFault& fault) {
    EXPECT_STREQ(fault.what(), "a scoped thread panicked");
  }
  EXPECT_EQ(ran.load(), 4);
}

// Two pooled jobs throw at once while the others are held back until both have thrown;
// run_all must raise one of the two only after the held-back jobs have finished.
TEST(PoolRuntimeTest, PooledFailuresAreRaisedOnceAfterEveryJobHasEnded) {
  FakeEnvironment environment;
  environment.set("TARNWELL_POOL_WORKERS", "8");
  PoolRuntime runtime(environment.make());

  std::latch both_threw(2);
  std::mutex gate_mutex;
  std::condition_variable gate_changed;
  bool gate_open = false;  // guarded by gate_mutex
  std::atomic<int> finished{0};
  std::vector<Job> jobs;
  for (int i = 0; i < 8; ++i) {
    if (i == 2 || i == 5) {
      jobs.push_back([&, i] {
        both_threw.count_down();
        throw std::runtime_error("job " + std::to_string(i));
      });
    } else {
      jobs.push_back([&] {
        std::unique_lock lock(gate_mutex);
        gate_changed.wait(lock, [&] { return gate_open; });
        finished.fetch_add(1);
      });
    }
  }
  std::thread opener([&] {
    both_threw.wait();
    std::lock_guard lock(gate_mutex);
    gate_open = true;
    gate_changed.notify_all();
  });
  std::string raised;
  int finished_when_raised = -1;
  try {
    runtime.run_all(std::move(jobs));
  } catch (const std::runtime_error& error) {
    finished_when_raised = finished.load();
    raised = error.what();
  }
  opener.join();
  EXPECT_TRUE(raised == "job 2" || raised == "job 5") << raised;
  EXPECT_EQ(finished_when_raised, 6);
  // The workers carry on.
  EXPECT_EQ(run_concurrent_jobs(runtime, 8).size(), 8u);
}

// Many threads call run_all at once, on a pool smaller than their jobs combined: each
// call returns only after its own jobs have run and been destroyed. Each call passes
// `should_stop`, when given, and `role`.
void hammer(PoolRuntime& runtime, int callers, int calls, int jobs_per_call,
            const StopPoll& should_stop = {}, CallerRole role = CallerRole::kWaits) {
  std::latch start(callers);
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < callers; ++t) {
    threads.emplace_back([&] {
      start.arrive_and_wait();
      for (int c = 0; c < calls; ++c) {
        auto shared = std::make_shared<std::atomic<int>>(0);
        std::vector<Job> jobs;
        for (int j = 0; j < jobs_per_call; ++j) jobs.push_back([shared] { shared->fetch_add(1); });
        runtime.run_all(std::move(jobs), should_stop, role);
        if (shared->load() != jobs_per_call || shared.use_count() != 1) bad.fetch_add(1);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(bad.load(), 0);
}

TEST(PoolRuntimeTest, ManyCallersAtOnceEachWaitForTheirOwnJobs) {
  FakeEnvironment environment;
  environment.set("TARNWELL_POOL_WORKERS", "4");
  PoolRuntime runtime(environment.make());
  hammer(runtime, 8, 200, 4);
  EXPECT_EQ(runtime.worker_count(), 4u);
}

// Callers that run their own jobs, among callers that wait, all on a small pool.
TEST(PoolRuntimeTest, ManyCallersRunningTheirOwnJobsAmongWaitingOnes) {
  FakeEnvironment environment;
  environment.set("TARNWELL_POOL_WORKERS", "4");
  PoolRuntime runtime(environment.make());
  std::thread waiting([&] { hammer(runtime, 4, 200, 4); });
  hammer(runtime, 4, 200, 4, {}, CallerRole::kRunsJobs);
  waiting.join();
}

TEST(PoolRuntimeTest, ManyCallersMixingPooledAndDedicatedCalls) {
  FakeEnvironment environment;
  environment.set("TARNWELL_POOL_WORKERS", "3");
  PoolRuntime runtime(environment.make());
  std::thread small([&] { hammer(runtime, 4, 100, 3); });
  hammer(runtime, 2, 20, 5);  // more jobs than workers: dedicated threads
  small.join();
}

// As above, each caller asking for a stop that never comes: its waits between the polls
// read, under the call's lock, what its ending jobs and threads write.
TEST(PoolRuntimeTest, ManyCallersPollingForAStopWhileTheirJobsEnd) {
  FakeEnvironment environment;
  environment.set("TARNWELL_POOL_WORKERS", "3");
  PoolRuntime runtime(environment.make());
  const StopPoll never = [] { return false; };
  std::thread small([&] { hammer(runtime, 4, 100, 3, never); });
  hammer(runtime, 2, 20, 5, never);  // more jobs than workers: dedicated threads
  small.join();
}

// A gate that jobs wait at until it opens, or until a time limit passes (so that a fault
// shows as a failed expectation, not a hung test).
class Gate {
 public:
  // Whether the gate opened before the limit.
  bool wait() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return open_; });
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  bool is_open() const {
    std::lock_guard lock(mutex_);
    return open_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;  // guarded by mutex_
};

// Holds both workers of a two-worker runtime with a call of its own until released (at
// the latest when it goes), so that other calls' jobs wait in the turns meanwhile.
class BothWorkersHeld {
 public:
  explicit BothWorkersHeld(PoolRuntime& runtime)
      : holder_([this, &runtime] { runtime.run_all({[this] { hold(); }, [this] { hold(); }}); }) {
    held_.wait();
  }
  ~BothWorkersHeld() { release(); }
  BothWorkersHeld(const BothWorkersHeld&) = delete;
  BothWorkersHeld& operator=(const BothWorkersHeld&) = delete;

  // Lets the workers go; returns whether both were held until now, rather than let go
  // by the gate's time limit (which a call waiting for them would have needed).
  bool release() {
    hold_.open();
    if (holder_.joinable()) holder_.join();
    return !timed_out_.load();
  }

 private:
  void hold() {
    held_.count_down();
    if (!hold_.wait()) timed_out_.store(true);
  }

  Gate hold_;
  std::latch held_{2};
  std::atomic<bool> timed_out_{false};
  std::thread holder_;  // last: it uses the members above
};

void wait_for_waiting_jobs(const PoolRuntime& runtime, std::uint64_t n) {
  while (runtime.jobs_waiting() != n) std::this_thread::yield();
}

// Whether the system reports the thread `tid` of this process as asleep (blocked).
bool thread_sleeps(pid_t tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string line;
  std::getline(stat, line);
  // "tid (name) S ...": the state follows the name, which may hold spaces and parentheses.
  const std::size_t name_end = line.rfind(')');
  return name_end != std::string::npos && name_end + 2 < line.size() &&
         line[name_end + 2] == 'S';
}

// Calls that come while a start of the pool is failing wait for it and take its failure
// as theirs: they run on threads of their own without starting the pool again (a burst
// of calls at a thread limit makes one attempt). A call made after it starts the pool.
TEST(PoolRuntimeTest, CallsWaitingForAFailingPoolStartDoNotStartItAgain) {
  FakeEnvironment environment;
  environment.set("TARNWELL_POOL_WORKERS", "4");
  Gate fail;
  std::atomic<bool> held_until_opened{true};
  environment.fail_start(1, [&] { held_until_opened = fail.wait(); });
  PoolRuntime runtime(environment.make());

  std::thread first([&] { runtime.run_all({[] {}}); });
  environment.wait_until_failing_start();
  constexpr int kWaiting = 3;
  std::atomic<pid_t> tids[kWaiting] = {};
  std::atomic<int> ran{0};
  std::vector<std::thread> waiting;
  for (int c = 0; c < kWaiting; ++c) {
    waiting.emplace_back([&, c] {
      tids[c] = ::gettid();
      runtime.run_all({[&ran] { ran.fetch_add(1); }});
    });
  }
  // Each waits for the runtime's state, which the failing start holds.
  for (std::atomic<pid_t>& tid : tids) {
    while (tid.load() == 0 || !thread_sleeps(tid.load())) std::this_thread::yield();
  }
  fail.open();
  first.join();
  for (std::thread& thread : waiting) thread.join();
  EXPECT_TRUE(held_until_opened.load());
  EXPECT_EQ(ran.load(), kWaiting);
  EXPECT_EQ(runtime.worker_count(), 0u);
  // Two starts for the pool (the second failed), then one thread for each call's job.
  EXPECT_EQ(environment.starts(), 2 + 1 + kWaiting);
  EXPECT_EQ(environment.running(), 0);

  EXPECT_EQ(run_concurrent_jobs(runtime, 4).size(), 4u);
  EXPECT_EQ(runtime.worker_count(), 4u);
  EXPECT_EQ(environment.starts(), 2 + 1 + kWaiting + 4);
}

// A job's failure is recorded before the job counts as finished: a caller that sees its
// call's count complete, as it may the moment the last job is counted, finds the failure
// and raises it. Here the count's lock is held while a failing job ends on another
// thread: the failure must be recorded all the same, with the job not yet counted.
TEST(PoolRuntimeTest, AFailureIsRecordedBeforeItsJobCountsAsFinished) {
  auto completion = std::make_shared<CompletionCounter>();
  auto failures = std::make_shared<FailureList>();
  bool recorded = false;
  std::uint64_t finished_when_recorded = 0;
  std::thread ending;
  {
    MutexLock counting(completion->mutex);
    ending = std::thread([&] {
      pool_internal::run_tracked(
          {[] { throw std::runtime_error("the last job"); }, completion, failures});
    });
    // A job counted first would wait for this lock, and never record: give up then.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!recorded && std::chrono::steady_clock::now() < limit) {
      {
        MutexLock lock(failures->mutex);
        recorded = static_cast<bool>(failures->first);
      }
      if (!recorded) std::this_thread::yield();
    }
    finished_when_recorded = completion->finished;
  }
  ending.join();
  EXPECT_TRUE(recorded) << "the job was counted as finished before its failure was recorded";
  EXPECT_EQ(finished_when_recorded, 0u);
  MutexLock lock(completion->mutex);
  EXPECT_EQ(completion->finished, 1u);
  EXPECT_EQ(completion.use_count(), 1);  // the tracked job let go of the call's state
}

// Two workers are held by a first call; two later calls of two jobs each queue behind it.
// When the workers come free they serve the later calls in turn, one job of each, not
// all of the call that queued first.
TEST(PoolRuntimeTest, WaitingCallsAreServedInTurn) {
  FakeEnvironment environment;
  environment.set("TARNWELL_POOL_WORKERS", "2");
  PoolRuntime runtime(environment.make());
  BothWorkersHeld held(runtime);
  Gate release;

  std::mutex mutex;
  std::vector<std::string> started;  // guarded by mutex
  std::latch first_two(2);
  auto job = [&](std::string name) {
    return [&, name] {
      {
        std::lock_guard lock(mutex);
        started.push_back(name);
      }
      first_two.count_down();
      release.wait();
    };
  };
  std::thread first([&] { runtime.run_all({job("first 1"), job("first 2")}); });
  wait_for_waiting_jobs(runtime, 2);
  std::thread second([&] { runtime.run_all({job("second 1"), job("second 2")}); });
  wait_for_waiting_jobs(runtime, 4);

  EXPECT_TRUE(held.release());
  first_two.wait();
  {
    std::lock_guard lock(mutex);
    std::vector<std::string> two(started.begin(), started.begin() + 2);
    std::sort(two.begin(), two.end());
    EXPECT_EQ(two, (std::vector<std::string>{"first 1", "second 1"}));
  }
  release.open();
  first.join();
  second.join();
  EXPECT_EQ(started.size(), 4u);
}

// A caller that runs jobs itself runs every job no worker takes: with both workers held
// by another call, all its jobs run on the calling thread, and it returns meanwhile.
TEST(PoolRuntimeTest, ACallerThatRunsJobsRunsThoseNoWorkerTakes) {
  FakeEnvironment environment;
  environment.set("TARNWELL_POOL_WORKERS", "2");
  PoolRuntime runtime(environment.make());
  BothWorkersHeld held(runtime);

  std::vector<std::thread::id> ran_on;  // only the calling thread may touch it
  std::vector<Job> jobs;
  for (int i = 0; i < 2; ++i) jobs.push_back([&] { ran_on.push_back(std::this_thread::get_id()); });
  runtime.run_all(std::move(jobs), {}, CallerRole::kRunsJobs);
  EXPECT_TRUE(held.release());  // the call returned while the workers were still held
  EXPECT_EQ(ran_on, std::vector<std::thread::id>(2, std::this_thread::get_id()));
  EXPECT_EQ(runtime.jobs_waiting(), 0u);
}

// A call asked to stop drops the jobs no worker has taken: it returns while the workers
// are still held elsewhere, and its dropped jobs never run but are destroyed.
TEST(PoolRuntimeTest, AStoppedCallDropsItsWaitingJobs) {
  for (const bool poll_throws : {false, true}) {
    FakeEnvironment environment;
    environment.set("TARNWELL_POOL_WORKERS", "2");
    PoolRuntime runtime(environment.make());
    BothWorkersHeld held(runtime);

    auto shared = std::make_shared<int>(0);
    std::atomic<int> ran{0};
    std::atomic<int> polls{0};
    std::vector<Job> jobs;
    for (int j = 0; j < 2; ++j) jobs.push_back([shared, &ran] { ran.fetch_add(1); });
    bool threw = false;
    try {
      runtime.run_all(std::move(jobs), [&] {
        polls.fetch_add(1);
        if (poll_throws) throw std::runtime_error("interrupted");
        return true;
      });
    } catch (const std::runtime_error&) {
      threw = true;
    }
    EXPECT_EQ(threw, poll_throws);
    EXPECT_EQ(polls.load(), 1);
    EXPECT_EQ(ran.load(), 0);
    EXPECT_EQ(shared.use_count(), 1);
    EXPECT_EQ(runtime.jobs_waiting(), 0u);
    EXPECT_TRUE(held.release());  // the call returned while the workers were still held
    EXPECT_EQ(run_concurrent_jobs(runtime, 2).size(), 2u);  // the workers carry on
  }
}

// Jobs that have started (always so on dedicated threads) are waited for; the stop only
// reaches them through what the caller shares with them.
TEST(PoolRuntimeTest, AStopReachesRunningJobsThroughSharedState) {
  for (const char* no_pool : {"0", "1"}) {
    FakeEnvironment environment;
    environment.set("TARNWELL_NO_POOL", no_pool);
    environment.set("TARNWELL_POOL_WORKERS", "4");
    PoolRuntime runtime(environment.make());
    Gate stop;
    std::atomic<int> stopped_in_time{0};
    std::vector<Job> jobs;
    for (int j = 0; j < 3; ++j) {
      jobs.push_back([&] { stopped_in_time.fetch_add(stop.wait() ? 1 : 0); });
    }
    runtime.run_all(std::move(jobs), [&] {
      stop.open();
      return true;
    });
    EXPECT_EQ(stopped_in_time.load(), 3) << "TARNWELL_NO_POOL=" << no_pool;
  }
}

TEST(RunAllTest, TheProcessPoolRunsJobsAndHandsSharedStateBack) {
  hammer(pool_internal::process_runtime(), 6, 100, 8);
  EXPECT_GE(pool_internal::process_runtime().worker_count(), 1u);
  auto shared = std::make_shared<int>(7);
  std::atomic<int> seen{0};
  run_all({[shared, &seen] { seen.fetch_add(*shared); },
           [shared, &seen] { seen.fetch_add(*shared); }});
  EXPECT_EQ(seen.load(), 14);
  EXPECT_EQ(shared.use_count(), 1);
}

#if defined(__SANITIZE_THREAD__)
constexpr bool kThreadSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
#endif

// A forked child has none of its parent's workers: its calls must build a pool of their
// own rather than queue jobs that nobody takes. A hang here shows as a test timeout.
TEST(RunAllTest, AForkedChildBuildsItsOwnPool) {
  if (kThreadSanitizer) GTEST_SKIP() << "ThreadSanitizer does not follow fork() with threads";
  std::atomic<int> before{0};
  run_all({[&] { before.fetch_add(1); }});
  ASSERT_EQ(before.load(), 1);
  const std::uint64_t parent_workers = pool_internal::process_runtime().worker_count();
  ASSERT_GE(parent_workers, 1u);

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    bool ok = pool_internal::process_runtime().worker_count() == 0;
    for (int round = 0; round < 20; ++round) {
      std::atomic<int> ran{0};
      std::vector<Job> jobs;
      for (int j = 0; j < 4; ++j) jobs.push_back([&ran] { ran.fetch_add(1); });
      run_all(std::move(jobs));
      ok = ok && ran.load() == 4;
    }
    ok = ok && pool_internal::process_runtime().worker_count() == parent_workers;
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The parent's pool is untouched.
  EXPECT_EQ(pool_internal::process_runtime().worker_count(), parent_workers);
}

// A StopPoll whose code forks (a signal handler) comes back in the child with the call's
// jobs still running in the parent: the child's call returns at once, neither waiting for
// workers or threads it does not have nor touching the pool's state, and its next call
// runs; the parent's call runs every job. A hang shows as the child's alarm.
TEST(RunAllTest, AStopPollThatForksLeavesTheJobsToTheParent) {
  if (kThreadSanitizer) GTEST_SKIP() << "ThreadSanitizer does not follow fork() with threads";
  run_all({[] {}});  // the pool is started
  const std::uint64_t workers = pool_internal::process_runtime().worker_count();
  ASSERT_GE(workers, 1u);
  // Within the pool's size the jobs are pooled; past it each has a thread of its own.
  for (const std::uint64_t job_count : {std::uint64_t{2}, workers + 1}) {
    std::latch release(1);
    std::atomic<std::uint64_t> ran{0};
    std::vector<Job> jobs;
    for (std::uint64_t j = 0; j < job_count; ++j) {
      jobs.push_back([&] {
        release.wait();
        ran.fetch_add(1);
      });
    }
    pid_t child = -1;
    bool in_child = false;
    run_all(std::move(jobs), [&] {
      if (child != -1 || in_child) return false;
      child = ::fork();
      if (child == 0) {
        in_child = true;
        ::alarm(20);
      } else {
        release.count_down();
      }
      return false;
    });
    if (in_child) {
      std::atomic<int> later{0};
      run_all({[&] { later.fetch_add(1); }, [&] { later.fetch_add(1); }});
      ::_exit(later.load() == 2 ? 0 : 1);
    }
    EXPECT_EQ(ran.load(), job_count);
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << job_count << " jobs: child status " << status;
  }
}

}  // namespace
}  // namespace tarnwell
