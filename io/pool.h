// The process-wide read pool: run_all runs a list of one-shot jobs concurrently and
// returns when every job has finished and been destroyed. Safe to call from any number
// of threads at once, and after fork() in the child (which builds a pool of its own);
// never touches the Python interpreter.
#ifndef TARNWELL_IO_POOL_H_
#define TARNWELL_IO_POOL_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/thread_annotations.h"

namespace tarnwell {

// A one-shot unit of work. It reports I/O errors through state its creator shares with
// it; only a broken invariant escapes it as an exception.
using Job = std::function<void()>;

// Asked by the waiting caller of run_all, with no lock held, whether its call should
// stop early (its caller was interrupted). Once it answers true it is not asked again.
// What it throws ends the call as a stop would, then leaves run_all.
using StopPoll = std::function<bool()>;

// How often run_all asks its StopPoll while it waits.
inline constexpr std::int64_t STOP_POLL_INTERVAL_MS = 20;

// What the caller of run_all does while its call's jobs run.
enum class CallerRole {
  kWaits,     // it waits, asking its StopPoll every STOP_POLL_INTERVAL_MS
  kRunsJobs,  // it first runs the jobs no worker has taken yet, one after another, then
              // waits: use only for jobs short enough to go without the StopPoll
};

// Runs every job exactly once, on the pool's workers or, when the pool is disabled,
// cannot be started or is smaller than the list, on one dedicated thread per job. A pool
// that cannot be started (no thread to be had for a moment) leaves no worker behind, and
// a later call tries again. Returns after every job has ended and been destroyed, so the
// caller again holds the only reference to anything it shared with them. If a pooled job
// threw, rethrows the first failure recorded; on the dedicated path throws InternalFault
// ("failed to spawn thread: ...", "a scoped thread panicked").
//
// The pool serves the calls waiting for it in turn, one job of each, so a call's jobs
// never wait for all of another's. With `should_stop`: once it answers true, the pooled
// jobs that have not started are destroyed without running (the jobs that run should
// watch for the stop themselves, through state the caller shares with them). With
// `role` kRunsJobs, the calling thread takes its own call's jobs as a worker would, and
// wakes one worker fewer; on the dedicated path every job has its thread either way.
void run_all(std::vector<Job> jobs, const StopPoll& should_stop = {},
             CallerRole role = CallerRole::kWaits);

// The most jobs a call of run_all can have and still run on the pool's workers: the
// pool's worker count, whether or not the pool has been started yet (the environment is
// read once, on the first call of this or of run_all with jobs); 0 when the pool is
// disabled, every call then running on dedicated threads. Callers that wait for the disk
// cut their work into no more jobs than this, so that it queues for the workers instead
// of starting threads. Cheap: it takes the runtime's lock, and starts nothing.
std::uint64_t pool_job_limit();

// The machinery behind run_all, open to tests: the configuration rules and a runtime that
// can be built over a made-up environment. Nothing outside io/ and its tests uses it.
namespace pool_internal {

inline constexpr std::uint64_t DEFAULT_MIN_WORKERS = 32;
inline constexpr std::uint64_t DEFAULT_MAX_WORKERS = 64;

// The pool size: the processor count (0 when unknown, which counts as 32) clamped to
// DEFAULT_MIN_WORKERS..DEFAULT_MAX_WORKERS, unless `pool_workers` (the value of
// TARNWELL_POOL_WORKERS, null when unset) is an optional '+' then ASCII digits only,
// fitting in 64 bits and above 0; such a value is used unchanged.
std::uint64_t worker_count_for(std::uint64_t processor_count, const char* pool_workers);

// Whether TARNWELL_NO_POOL (null when unset) disables the pool: every value except unset,
// empty and exactly "0" does.
bool parse_pool_disabled(const char* no_pool);

// Where a runtime learns its configuration and starts its threads.
struct PoolEnvironment {
  // The number of logical processors; 0 when unknown.
  std::function<std::uint64_t()> processor_count;
  // The value of an environment variable, or nullopt when it is unset.
  std::function<std::optional<std::string>(const char* name)> read_variable;
  // Starts a thread running `body`; throws std::system_error when the system refuses.
  std::function<std::thread(std::function<void()> body)> start_thread;
};

// The operating system's processor count, environment and threads; the threads start
// with asynchronous signals blocked (start_io_thread).
PoolEnvironment system_environment();

// Counts the finished jobs of one pooled call; its caller waits on it. Shared by the
// caller and the call's tracked jobs.
struct CompletionCounter {
  Mutex mutex;
  std::condition_variable changed;
  std::uint64_t finished GUARDED_BY(mutex) = 0;
};

// The first failure that escaped a job of one pooled call; later ones are dropped, since
// only the first is raised. Recording one never allocates: the job that failed may have
// failed for want of memory, and an exception escaping a worker would end the process.
struct FailureList {
  Mutex mutex;
  std::exception_ptr first GUARDED_BY(mutex);
};

// A job of a pooled call on its way through the pool.
struct TrackedJob {
  Job job;
  std::shared_ptr<CompletionCounter> completion;
  std::shared_ptr<FailureList> failures;
};

// Runs one tracked job, on a worker or on a caller that runs jobs. The job is destroyed
// before its end is reported, and a failure that escaped it is recorded before the job
// counts as finished (the two locks one after the other, never together): a caller that
// sees its count complete finds every failure, and holds the only reference to whatever
// the jobs captured.
void run_tracked(TrackedJob tracked);

struct IoPool;

// The state behind run_all: the pool_disabled flag and the pool's size, each computed once
// on first need, and the pool, started on first need and again by a call after a start
// that failed. Every member function is safe to call from any number of threads.
class PoolRuntime {
 public:
  explicit PoolRuntime(PoolEnvironment environment);
  // Stops and joins the workers once the queue has drained. Only runtimes made by tests
  // are ever destroyed: the process-wide one lives until the process ends.
  ~PoolRuntime();
  PoolRuntime(const PoolRuntime&) = delete;
  PoolRuntime& operator=(const PoolRuntime&) = delete;

  void run_all(std::vector<Job> jobs, const StopPoll& should_stop = {},
               CallerRole role = CallerRole::kWaits);

  // See tarnwell::pool_job_limit.
  std::uint64_t pool_job_limit();

  // Observers for tests. worker_count() is 0 while no pool exists (not yet created,
  // disabled, or its last start failed); worker_names() reads the names the system holds.
  std::uint64_t worker_count() const;
  std::vector<std::string> worker_names() const;
  // The pooled jobs that no worker has taken yet.
  std::uint64_t jobs_waiting() const;

  // Drops the pool without touching it, for a forked child: the workers do not exist
  // there, and their queue's mutex may have been held by one of them at the fork. The
  // next pooled call creates a fresh pool. Call with state_mutex_ held (see fork hooks).
  void forget_pool_in_child() REQUIRES(state_mutex_);

  // Held across fork() so that no child inherits it locked mid-creation.
  Mutex& state_mutex() RETURN_CAPABILITY(state_mutex_) { return state_mutex_; }

 private:
  bool pool_disabled();
  // The pool size, from the environment on first need.
  std::uint64_t configured_workers() REQUIRES(state_mutex_);
  // The pool to use, starting it when there is none yet, unless a start has failed since
  // the call read `failures_seen` from failed_starts_; null when there is none.
  IoPool* pool_for_call(std::uint64_t failures_seen);
  void run_on_dedicated_threads(std::vector<Job> jobs, const StopPoll& should_stop);

  PoolEnvironment environment_;
  mutable Mutex state_mutex_;
  std::optional<bool> pool_disabled_ GUARDED_BY(state_mutex_);
  std::optional<std::uint64_t> configured_workers_ GUARDED_BY(state_mutex_);
  // Set when a start succeeds and never replaced while the process lives (a forked child
  // abandons it instead), so a pointer taken under state_mutex_ stays valid. Null until
  // then: every call finding it so tries a start.
  std::unique_ptr<IoPool> pool_ GUARDED_BY(state_mutex_);
  // Starts that failed. Read before state_mutex_ is taken, so that a call that waited for
  // it while another call's start failed takes that failure as its own rather than start
  // the same threads again: a burst of calls at a thread limit makes one attempt, not one
  // each.
  std::atomic<std::uint64_t> failed_starts_{0};
};

// The runtime behind tarnwell::run_all, created on first use with the system environment
// and never destroyed.
PoolRuntime& process_runtime();

}  // namespace pool_internal
}  // namespace tarnwell

#endif  // TARNWELL_IO_POOL_H_
