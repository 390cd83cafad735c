// The read pool: named workers serving the calls' job queues in turn, per-call completion
// counters and failure lists, and the dedicated-thread fallback. The pool mutex, each call's counter
// mutex and each call's failure-list mutex are never held together. Every catch-all lets
// the unwind of a thread being ended pass (see handling_foreign_exception).
#include "io/pool.h"

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <exception>
#include <new>
#include <system_error>
#include <type_traits>
#include <utility>

#include "core/fault.h"
#include "core/thread_annotations.h"
#include "io/fork_generation.h"
#include "io/threads.h"

namespace tarnwell {
namespace pool_internal {
namespace {

// What the dedicated threads of one call report as they end; the caller waits on it.
struct DedicatedThreadsEnded {
  Mutex mutex;
  std::condition_variable changed;
  std::size_t ended GUARDED_BY(mutex) = 0;
  bool panicked GUARDED_BY(mutex) = false;  // a job threw
};

// Keeps `value` until the process ends, never destroying it: for what a child forked in
// the middle of a call inherited and may neither use nor destroy. False, with `value`
// untouched, when the memory is refused.
template <typename T>
bool keep_for_ever(T&& value) {
  return new (std::nothrow) std::remove_cvref_t<T>(std::forward<T>(value)) != nullptr;
}

// The same for threads a child does not have: detached where nothing else can be done,
// since destroying a joinable thread ends the process.
void keep_for_ever(std::vector<std::thread>&& threads) {
  if (keep_for_ever<std::vector<std::thread>>(std::move(threads))) return;
  for (std::thread& thread : threads) thread.detach();
}

}  // namespace

// The jobs of one pooled call that no worker has taken yet. Lives on the caller's stack:
// the caller takes it out of the turns before it returns. Once the call is queued, its
// jobs and its links in the turns belong to the pool's mutex: the analysis cannot tie a
// queue to the pool it waits in, so they are reached only through PoolShared, whose
// members require that mutex.
class CallQueue {
 public:
  // Takes the call's jobs, each tracked by the call's counter and failure list.
  CallQueue(std::vector<Job> jobs, const std::shared_ptr<CompletionCounter>& completion,
            const std::shared_ptr<FailureList>& failures) {
    for (Job& job : jobs) jobs_.push_back(TrackedJob{std::move(job), completion, failures});
  }

 private:
  friend class CallTurns;
  friend struct PoolShared;
  std::deque<TrackedJob> jobs_;
  CallQueue* next_ = nullptr;  // in the turns
  CallQueue* previous_ = nullptr;
  bool queued_ = false;
};

// The calls with jobs not yet taken, in the order they are served, linked through the
// calls themselves: queueing, moving and removing a call never allocates. A worker or a
// stopping caller refused memory there would otherwise leave a call queued that is gone,
// or end the process with an exception escaping a worker.
class CallTurns {
 public:
  bool empty() const { return first_ == nullptr; }
  CallQueue* front() const { return first_; }

  void push_back(CallQueue* call) {
    call->previous_ = last_;
    call->next_ = nullptr;
    (last_ != nullptr ? last_->next_ : first_) = call;
    last_ = call;
    call->queued_ = true;
  }

  // Does nothing for a call that is not queued.
  void remove(CallQueue* call) {
    if (!call->queued_) return;
    (call->previous_ != nullptr ? call->previous_->next_ : first_) = call->next_;
    (call->next_ != nullptr ? call->next_->previous_ : last_) = call->previous_;
    call->next_ = call->previous_ = nullptr;
    call->queued_ = false;
  }

  template <typename Visit>
  void for_each(Visit visit) const {
    for (const CallQueue* call = first_; call != nullptr; call = call->next_) visit(*call);
  }

 private:
  CallQueue* first_ = nullptr;
  CallQueue* last_ = nullptr;
};

// What the pool and its workers hold jointly.
struct PoolShared {
  Mutex mutex;
  std::condition_variable work_available;
  // A worker takes the first job of the first call and, if that call has more, moves it
  // to the back. A large request then delays a small one by one job, not by its whole
  // backlog.
  CallTurns turns GUARDED_BY(mutex);
  // Set by a start that failed and by a test runtime's destructor: the workers end.
  bool stopping GUARDED_BY(mutex) = false;

  // The jobs of a call queued in this pool's turns.
  std::deque<TrackedJob>& jobs_of(CallQueue& call) REQUIRES(mutex) { return call.jobs_; }

  // The jobs no worker has taken yet, over every queued call.
  std::uint64_t waiting_jobs() REQUIRES(mutex) {
    std::uint64_t waiting = 0;
    turns.for_each([&](const CallQueue& call) { waiting += call.jobs_.size(); });
    return waiting;
  }
};

struct IoPool {
  std::vector<std::thread> workers;  // index i is "tarnwell-io-i"
  std::shared_ptr<PoolShared> shared;
};

void run_tracked(TrackedJob tracked) {
  std::exception_ptr failure;
  {
    Job job = std::move(tracked.job);
    try {
      job();
    } catch (...) {
      if (handling_foreign_exception()) throw;
      failure = std::current_exception();
    }
  }
  if (failure) {
    MutexLock lock(tracked.failures->mutex);
    if (!tracked.failures->first) tracked.failures->first = std::move(failure);
  }
  MutexLock lock(tracked.completion->mutex);
  ++tracked.completion->finished;
  tracked.completion->changed.notify_all();
}

namespace {

void worker_loop(const std::shared_ptr<PoolShared>& shared) {
  for (;;) {
    TrackedJob tracked;
    {
      MutexLock lock(shared->mutex);
      wait_on(shared->work_available, shared->mutex, [&]() REQUIRES(shared->mutex) {
        return !shared->turns.empty() || shared->stopping;
      });
      if (shared->turns.empty()) return;  // stopping, and nothing left to run
      CallQueue* call = shared->turns.front();
      shared->turns.remove(call);
      std::deque<TrackedJob>& jobs = shared->jobs_of(*call);
      tracked = std::move(jobs.front());
      jobs.pop_front();
      if (!jobs.empty()) shared->turns.push_back(call);
    }
    run_tracked(std::move(tracked));
  }
}

// Parses "+"? digits, nothing else, into a value above 0 that fits in 64 bits.
std::optional<std::uint64_t> parse_worker_override(const char* text) {
  if (*text == '+') ++text;
  if (*text == '\0') return std::nullopt;
  std::uint64_t value = 0;
  for (; *text != '\0'; ++text) {
    if (*text < '0' || *text > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(*text - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  if (value == 0) return std::nullopt;
  return value;
}

// Creates the pool of `count` workers, or returns null when a worker cannot be started.
// The workers started before the failure are stopped and joined first: no job has been
// queued for them, and a later call starts a whole pool of its own.
std::unique_ptr<IoPool> create_pool(std::uint64_t count, const PoolEnvironment& environment) {
  auto pool = std::make_unique<IoPool>();
  pool->shared = std::make_shared<PoolShared>();
  try {
    pool->workers.reserve(count);
    for (std::uint64_t i = 0; i < count; ++i) {
      pool->workers.push_back(environment.start_thread(
          [shared = pool->shared] { worker_loop(shared); }));
      // Named from here rather than by the worker itself, so the name is in place when
      // creation returns. Linux allows 15 characters; "tarnwell-io-" leaves three digits.
      const std::string name = "tarnwell-io-" + std::to_string(i);
      pthread_setname_np(pool->workers.back().native_handle(), name.substr(0, 15).c_str());
    }
  } catch (const std::exception&) {
    {
      MutexLock lock(pool->shared->mutex);
      pool->shared->stopping = true;
    }
    pool->shared->work_available.notify_all();
    for (std::thread& worker : pool->workers) worker.join();
    return nullptr;
  }
  return pool;
}

}  // namespace

std::uint64_t worker_count_for(std::uint64_t processor_count, const char* pool_workers) {
  if (pool_workers != nullptr) {
    if (std::optional<std::uint64_t> value = parse_worker_override(pool_workers)) return *value;
  }
  if (processor_count == 0 || processor_count < DEFAULT_MIN_WORKERS) return DEFAULT_MIN_WORKERS;
  if (processor_count > DEFAULT_MAX_WORKERS) return DEFAULT_MAX_WORKERS;
  return processor_count;
}

bool parse_pool_disabled(const char* no_pool) {
  if (no_pool == nullptr || no_pool[0] == '\0') return false;
  return !(no_pool[0] == '0' && no_pool[1] == '\0');
}

PoolEnvironment system_environment() {
  return PoolEnvironment{
      .processor_count = [] { return std::uint64_t{std::thread::hardware_concurrency()}; },
      .read_variable = [](const char* name) -> std::optional<std::string> {
        const char* value = std::getenv(name);
        if (value == nullptr) return std::nullopt;
        return std::string(value);
      },
      .start_thread =
          [](std::function<void()> body) { return start_io_thread(std::move(body)); },
  };
}

PoolRuntime::PoolRuntime(PoolEnvironment environment) : environment_(std::move(environment)) {}

PoolRuntime::~PoolRuntime() {
  MutexLock state_lock(state_mutex_);
  if (!pool_) return;
  {
    MutexLock lock(pool_->shared->mutex);
    pool_->shared->stopping = true;
  }
  pool_->shared->work_available.notify_all();
  for (std::thread& worker : pool_->workers) worker.join();
}

std::uint64_t PoolRuntime::worker_count() const {
  MutexLock lock(state_mutex_);
  return pool_ ? pool_->workers.size() : 0;
}

std::vector<std::string> PoolRuntime::worker_names() const {
  MutexLock lock(state_mutex_);
  std::vector<std::string> names;
  if (!pool_) return names;
  for (const std::thread& worker : pool_->workers) {
    char name[64] = {0};
    pthread_getname_np(const_cast<std::thread&>(worker).native_handle(), name, sizeof name);
    names.emplace_back(name);
  }
  return names;
}

std::uint64_t PoolRuntime::jobs_waiting() const {
  MutexLock state_lock(state_mutex_);
  if (!pool_) return 0;
  MutexLock lock(pool_->shared->mutex);
  return pool_->shared->waiting_jobs();
}

void PoolRuntime::forget_pool_in_child() {
  // Deliberately leaked: destroying it would join threads that do not exist here and
  // destroy a mutex that a vanished worker may have held.
  static_cast<void>(pool_.release());
  // Read again at the child's first need, as a process of its own.
  configured_workers_.reset();
}

bool PoolRuntime::pool_disabled() {
  MutexLock lock(state_mutex_);
  if (!pool_disabled_) {
    std::optional<std::string> value = environment_.read_variable("TARNWELL_NO_POOL");
    pool_disabled_ = parse_pool_disabled(value ? value->c_str() : nullptr);
  }
  return *pool_disabled_;
}

std::uint64_t PoolRuntime::configured_workers() {
  if (!configured_workers_) {
    std::optional<std::string> value = environment_.read_variable("TARNWELL_POOL_WORKERS");
    configured_workers_ =
        worker_count_for(environment_.processor_count(), value ? value->c_str() : nullptr);
  }
  return *configured_workers_;
}

std::uint64_t PoolRuntime::pool_job_limit() {
  if (pool_disabled()) return 0;
  MutexLock lock(state_mutex_);
  return configured_workers();
}

IoPool* PoolRuntime::pool_for_call(std::uint64_t failures_seen) {
  MutexLock lock(state_mutex_);
  if (!pool_ && failed_starts_.load(std::memory_order_relaxed) == failures_seen) {
    pool_ = create_pool(configured_workers(), environment_);
    if (!pool_) failed_starts_.fetch_add(1, std::memory_order_relaxed);
  }
  return pool_.get();
}

void PoolRuntime::run_all(std::vector<Job> jobs, const StopPoll& should_stop, CallerRole role) {
  if (jobs.empty()) return;
  // Read before any wait for state_mutex_ (see failed_starts_).
  const std::uint64_t failures_seen = failed_starts_.load(std::memory_order_relaxed);
  if (pool_disabled()) return run_on_dedicated_threads(std::move(jobs), should_stop);
  IoPool* pool = pool_for_call(failures_seen);
  if (pool == nullptr || jobs.size() > pool->workers.size()) {
    return run_on_dedicated_threads(std::move(jobs), should_stop);
  }
  // The pool outlives this call: it is never replaced while this process lives.
  PoolShared& shared = *pool->shared;

  const std::uint64_t count = jobs.size();
  auto completion = std::make_shared<CompletionCounter>();
  auto failures = std::make_shared<FailureList>();
  CallQueue call(std::move(jobs), completion, failures);
  // Made before the call is queued: once it is, nothing on the way to taking it out again
  // may be refused memory.
  std::deque<TrackedJob> dropped;
  {
    MutexLock lock(shared.mutex);
    shared.turns.push_back(&call);
  }
  // A caller that runs jobs itself wakes one worker fewer: it starts on the first job
  // while the others wake.
  const std::uint64_t to_wake = role == CallerRole::kRunsJobs ? count - 1 : count;
  for (std::uint64_t i = 0; i < to_wake; ++i) shared.work_available.notify_one();
  if (role == CallerRole::kRunsJobs) {
    for (;;) {
      TrackedJob tracked;
      {
        MutexLock lock(shared.mutex);
        std::deque<TrackedJob>& waiting = shared.jobs_of(call);
        if (waiting.empty()) break;
        tracked = std::move(waiting.front());
        waiting.pop_front();
        // A call stays in the turns only while it has jobs to take.
        if (waiting.empty()) shared.turns.remove(&call);
      }
      run_tracked(std::move(tracked));
    }
  }

  // Takes this call out of the turns: its jobs no worker has taken are destroyed without
  // running, and count as finished.
  auto drop_waiting_jobs = [&] {
    {
      MutexLock lock(shared.mutex);
      shared.turns.remove(&call);
      dropped.swap(shared.jobs_of(call));
    }
    const std::uint64_t n = dropped.size();
    dropped.clear();
    MutexLock lock(completion->mutex);
    completion->finished += n;
  };
  auto all_finished = [&]() REQUIRES(completion->mutex) { return completion->finished >= count; };

  // In a child forked by the StopPoll's code the call's jobs are the parent's: its workers
  // do not exist here and may have held the pool's locks at the fork, so the call leaves
  // without touching either, and the state the jobs share is kept, never destroyed.
  const ForkWatch fork_watch;
  auto forsake_in_child = [&] {
    keep_for_ever(std::move(completion));
    keep_for_ever(std::move(failures));
  };
  bool polling = static_cast<bool>(should_stop);
  while (polling) {
    {
      MutexLock lock(completion->mutex);
      if (wait_on_for(completion->changed, completion->mutex,
                      std::chrono::milliseconds(STOP_POLL_INTERVAL_MS), all_finished)) {
        break;
      }
    }
    bool stop = false;
    try {
      stop = should_stop();
    } catch (...) {
      if (fork_watch.forked()) {
        forsake_in_child();
        throw;
      }
      // Nothing may outlive this call that uses the caller's state: end the call first.
      drop_waiting_jobs();
      MutexLock lock(completion->mutex);
      wait_on(completion->changed, completion->mutex, all_finished);
      throw;
    }
    if (fork_watch.forked()) {
      forsake_in_child();
      return;
    }
    if (stop) {
      drop_waiting_jobs();
      polling = false;
    }
  }
  {
    MutexLock lock(completion->mutex);
    wait_on(completion->changed, completion->mutex, all_finished);
  }
  std::exception_ptr recorded;
  {
    MutexLock lock(failures->mutex);
    recorded = std::move(failures->first);
  }
  completion.reset();
  failures.reset();
  if (recorded) std::rethrow_exception(recorded);
}

void PoolRuntime::run_on_dedicated_threads(std::vector<Job> jobs, const StopPoll& should_stop) {
  std::vector<std::thread> threads;
  threads.reserve(jobs.size());
  DedicatedThreadsEnded ends;
  std::string spawn_error;
  std::exception_ptr other_failure;
  for (Job& job : jobs) {
    try {
      threads.push_back(environment_.start_thread(
          [job = std::move(job), &ends]() mutable {
            bool failed = false;
            {
              Job local = std::move(job);
              try {
                local();
              } catch (...) {
                if (handling_foreign_exception()) throw;
                failed = true;
              }
            }
            MutexLock lock(ends.mutex);
            ends.panicked = ends.panicked || failed;
            ++ends.ended;
            ends.changed.notify_all();
          }));
    } catch (const std::system_error& error) {
      spawn_error = error.what();
      break;
    } catch (...) {
      if (handling_foreign_exception()) throw;
      // Anything else (memory) still waits for the threads already started.
      other_failure = std::current_exception();
      break;
    }
  }
  // The jobs after a failed start are destroyed without running.
  jobs.clear();
  // Every job here has started: a stop only ends the asking, the jobs watch for it. In a
  // child forked by the StopPoll's code the threads do not exist: they are never joined
  // there (a join would wait for ever), nor destroyed (a joinable thread ends the process).
  const ForkWatch fork_watch;
  for (bool polling = static_cast<bool>(should_stop); polling;) {
    {
      MutexLock lock(ends.mutex);
      if (wait_on_for(ends.changed, ends.mutex, std::chrono::milliseconds(STOP_POLL_INTERVAL_MS),
                      [&]() REQUIRES(ends.mutex) { return ends.ended == threads.size(); })) {
        break;
      }
    }
    try {
      polling = !should_stop();
    } catch (...) {
      if (fork_watch.forked()) {
        keep_for_ever(std::move(threads));
        throw;
      }
      for (std::thread& thread : threads) thread.join();
      throw;
    }
    if (fork_watch.forked()) {
      keep_for_ever(std::move(threads));
      return;
    }
  }
  for (std::thread& thread : threads) thread.join();
  if (other_failure) std::rethrow_exception(other_failure);
  if (!spawn_error.empty()) throw InternalFault("failed to spawn thread: " + spawn_error);
  bool panicked;
  {
    MutexLock lock(ends.mutex);
    panicked = ends.panicked;
  }
  if (panicked) throw InternalFault("a scoped thread panicked");
}

namespace {

// The process-wide runtime lives in storage that is never destructed: its workers end
// with the process, and running ~PoolRuntime at exit would join them.
alignas(PoolRuntime) unsigned char g_runtime_storage[sizeof(PoolRuntime)];

// The state mutex is taken in one hook and released in another, across fork(), which the
// analysis cannot follow.
void before_fork() NO_THREAD_SAFETY_ANALYSIS { process_runtime().state_mutex().lock(); }
void after_fork_in_parent() NO_THREAD_SAFETY_ANALYSIS {
  process_runtime().state_mutex().unlock();
}
void after_fork_in_child() NO_THREAD_SAFETY_ANALYSIS {
  PoolRuntime& runtime = process_runtime();
  runtime.forget_pool_in_child();
  runtime.state_mutex().unlock();
}

PoolRuntime* make_process_runtime() {
  PoolRuntime* runtime = ::new (g_runtime_storage) PoolRuntime(system_environment());
  pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child);
  return runtime;
}

}  // namespace

PoolRuntime& process_runtime() {
  static PoolRuntime* const runtime = make_process_runtime();
  return *runtime;
}

}  // namespace pool_internal

void run_all(std::vector<Job> jobs, const StopPoll& should_stop, CallerRole role) {
  pool_internal::process_runtime().run_all(std::move(jobs), should_stop, role);
}

std::uint64_t pool_job_limit() { return pool_internal::process_runtime().pool_job_limit(); }

}  // namespace tarnwell
