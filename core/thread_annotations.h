// Lock annotations checked by clang's thread-safety analysis (-Wthread-safety), and a
// mutex that carries them. Under other compilers the annotations expand to nothing. Mutex
// and MutexLock behave as, and are as thread-safe as, std::mutex and std::lock_guard.
#ifndef TARNWELL_CORE_THREAD_ANNOTATIONS_H_
#define TARNWELL_CORE_THREAD_ANNOTATIONS_H_

#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define TARNWELL_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define TARNWELL_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(name) TARNWELL_THREAD_ANNOTATION(capability(name))
#define SCOPED_CAPABILITY TARNWELL_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(mutex) TARNWELL_THREAD_ANNOTATION(guarded_by(mutex))
#define REQUIRES(...) TARNWELL_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) TARNWELL_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) TARNWELL_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RETURN_CAPABILITY(mutex) TARNWELL_THREAD_ANNOTATION(lock_returned(mutex))
#define EXCLUDES(...) TARNWELL_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS TARNWELL_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace tarnwell {

// std::mutex with annotations: libstdc++'s own carries none, so the analysis cannot see
// what a std::lock_guard holds.
class CAPABILITY("mutex") Mutex {
 public:
  void lock() ACQUIRE() { mutex_.lock(); }
  void unlock() RELEASE() { mutex_.unlock(); }
  // For waits on a std::condition_variable only (see wait_on).
  std::mutex& native() { return mutex_; }

 private:
  std::mutex mutex_;
};

// Holds a Mutex for its scope, as std::lock_guard does.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  ~MutexLock() RELEASE() { mutex_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mutex_;
};

namespace thread_annotations_internal {

// A std::unique_lock over a Mutex its caller already holds. It hands ownership back on
// every exit, an unwind out of the wait included, so the caller's MutexLock alone unlocks.
class BorrowedLock {
 public:
  explicit BorrowedLock(Mutex& mutex) : lock_(mutex.native(), std::adopt_lock) {}
  ~BorrowedLock() { static_cast<void>(lock_.release()); }
  BorrowedLock(const BorrowedLock&) = delete;
  BorrowedLock& operator=(const BorrowedLock&) = delete;
  std::unique_lock<std::mutex>& get() { return lock_; }

 private:
  std::unique_lock<std::mutex> lock_;
};

}  // namespace thread_annotations_internal

// Waits on `changed` until `ready()` holds, with `mutex` held on entry and on return (it
// is released while waiting, as by std::condition_variable::wait). The wait is on the
// plain std::mutex inside, so it costs what a wait on std::mutex costs; the analysis
// cannot follow the borrowed lock, so these two helpers go unchecked. A predicate that
// reads guarded members says so itself: [&]() REQUIRES(mutex_) { ... }.
template <typename Predicate>
void wait_on(std::condition_variable& changed, Mutex& mutex, Predicate ready)
    REQUIRES(mutex) NO_THREAD_SAFETY_ANALYSIS {
  thread_annotations_internal::BorrowedLock lock(mutex);
  changed.wait(lock.get(), ready);
}

// As wait_on, giving up after `timeout`; returns ready().
template <typename Duration, typename Predicate>
bool wait_on_for(std::condition_variable& changed, Mutex& mutex, const Duration& timeout,
                 Predicate ready) REQUIRES(mutex) NO_THREAD_SAFETY_ANALYSIS {
  thread_annotations_internal::BorrowedLock lock(mutex);
  return changed.wait_for(lock.get(), timeout, ready);
}

}  // namespace tarnwell

#endif  // TARNWELL_CORE_THREAD_ANNOTATIONS_H_
