// The SIGBUS handler and the guarded copy loop. The handler touches only thread-local
// state of the initial-exec model (a plain thread-pointer load, no lazy allocation in a
// signal handler) and async-signal-safe calls.
#include "io/guarded_copy.h"

#include <pthread.h>
#include <signal.h>
#include <setjmp.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>

#if defined(__x86_64__)
#include <x86intrin.h>
#endif

namespace tarnwell {
namespace {

// The recovery point of the copy running on this thread. Lives on that copy's stack and
// is registered only while the copy runs.
struct CopyGuard {
  sigjmp_buf resume;
  const MappedCopy* copies;
  std::size_t length;
  volatile std::size_t current;  // the copy in progress; read by the handler
};

thread_local CopyGuard* t_active_guard __attribute__((tls_model("initial-exec"))) = nullptr;
// The fault this thread last passed on, so that the same fault coming back, or a re-raise
// by the handler it was passed to, ends the process instead of going round again.
thread_local const void* t_passed_fault __attribute__((tls_model("initial-exec"))) = nullptr;
thread_local bool t_passing __attribute__((tls_model("initial-exec"))) = false;

// Dispositions this handler displaced, newest published through g_previous_index. A
// handler reads one entry while another thread may be filling the next, so entries are
// never rewritten in place until many re-installs later.
constexpr int kPreviousSlots = 16;
struct sigaction g_previous[kPreviousSlots];
std::atomic<int> g_previous_index{-1};
std::mutex g_install_mutex;  // serialises installs and re-installs (never in the handler)

bool is_kernel_fault(const siginfo_t* info) { return info->si_code > 0; }

bool is_own_raise(const siginfo_t* info) {
  return info->si_code == SI_TKILL && info->si_pid == ::getpid();
}

bool fault_is_in_copy(const CopyGuard& guard, const siginfo_t* info) {
  if (is_own_raise(info)) return true;
  if (!is_kernel_fault(info)) return false;
  const auto* address = static_cast<const std::uint8_t*>(info->si_addr);
  const std::uint8_t* source = guard.copies[guard.current].source;
  return address >= source && address < source + guard.length;
}

void restore_default_and_end(int signal, const siginfo_t* info) {
  struct sigaction fallback;
  std::memset(&fallback, 0, sizeof fallback);
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  ::sigaction(signal, &fallback, nullptr);
  // A real fault happens again when the instruction is retried, now with the default
  // action; a signal that was sent must be sent again.
  if (!is_kernel_fault(info)) ::raise(signal);
}

void pass_on(int signal, siginfo_t* info, void* context) {
  const bool fault_came_back = is_kernel_fault(info) && t_passed_fault == info->si_addr;
  if (t_passing || fault_came_back) return restore_default_and_end(signal, info);
  const int index = g_previous_index.load(std::memory_order_acquire);
  const struct sigaction& previous = g_previous[index < 0 ? 0 : index];

  if (previous.sa_flags & SA_SIGINFO) {
    t_passing = true;
    t_passed_fault = is_kernel_fault(info) ? info->si_addr : nullptr;
    previous.sa_sigaction(signal, info, context);
    t_passing = false;
    return;
  }
  if (previous.sa_handler == SIG_IGN) {
    // An ignored SIGBUS that was sent stays ignored; a real fault cannot be ignored, and
    // the kernel ends the process for it.
    if (!is_kernel_fault(info)) return;
    return restore_default_and_end(signal, info);
  }
  if (previous.sa_handler == SIG_DFL) return restore_default_and_end(signal, info);
  t_passing = true;
  t_passed_fault = is_kernel_fault(info) ? info->si_addr : nullptr;
  previous.sa_handler(signal);
  t_passing = false;
}

void on_bus_fault(int signal, siginfo_t* info, void* context) {
  CopyGuard* guard = t_active_guard;
  if (guard != nullptr && fault_is_in_copy(*guard, info)) {
    t_active_guard = nullptr;
    siglongjmp(guard->resume, 1);
  }
  pass_on(signal, info, context);
}

// Puts this handler in front of whatever SIGBUS disposition is current, remembering that
// one. Returns false when the system refused. Call with g_install_mutex held.
bool install_in_front() {
  struct sigaction current;
  if (::sigaction(SIGBUS, nullptr, &current) != 0) return false;
  if ((current.sa_flags & SA_SIGINFO) && current.sa_sigaction == on_bus_fault) return true;
  const int next = (g_previous_index.load(std::memory_order_relaxed) + 1) % kPreviousSlots;
  g_previous[next] = current;
  g_previous_index.store(next, std::memory_order_release);

  struct sigaction ours;
  std::memset(&ours, 0, sizeof ours);
  ours.sa_sigaction = on_bus_fault;
  ours.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
  sigemptyset(&ours.sa_mask);
  return ::sigaction(SIGBUS, &ours, nullptr) == 0;
}

// Coarse clock readings (nanoseconds) at which the disposition is next checked: a
// system call per copy would cost more than a small copy.
std::atomic<std::int64_t> g_next_check_ns{0};
std::atomic<std::int64_t> g_check_interval_ns{1'000'000};

std::int64_t coarse_now_ns() {
  timespec now;
  ::clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

void keep_handler_in_front() {
  const std::int64_t now = coarse_now_ns();
  std::int64_t due = g_next_check_ns.load(std::memory_order_relaxed);
  if (now < due) return;
  const std::int64_t interval = g_check_interval_ns.load(std::memory_order_relaxed);
  const std::int64_t next = interval > INT64_MAX - now ? INT64_MAX : now + interval;
  if (!g_next_check_ns.compare_exchange_strong(due, next, std::memory_order_relaxed)) {
    return;  // another thread is checking
  }
  std::lock_guard lock(g_install_mutex);
  static_cast<void>(install_in_front());
}

// After a recovered fault: the signal mask is what it was at the copy's start unless a
// handler in between blocked SIGBUS, which would turn the next fault into a kill.
void unblock_bus_fault() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGBUS);
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

}  // namespace

#if defined(__x86_64__)
// The time-stamp counter runs at a fixed rate of 1 to 4 GHz on the processors this runs
// on; 60,000 ticks is 15 to 60 µs, where a copy from resident pages takes well under one.
constexpr std::uint64_t kSlowReadTicks = 60'000;
std::uint64_t read_clock_ticks() { return __rdtsc(); }
#else
constexpr std::uint64_t kSlowReadTicks = 20'000;  // nanoseconds
std::uint64_t read_clock_ticks() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}
#endif

namespace {
std::atomic<std::uint64_t> g_slow_read_ticks{kSlowReadTicks};
}  // namespace

std::uint64_t slow_read_ticks() { return g_slow_read_ticks.load(std::memory_order_relaxed); }

void guarded_copy_internal::set_slow_read_ticks(std::uint64_t ticks) {
  g_slow_read_ticks.store(ticks, std::memory_order_relaxed);
}

void guarded_copy_internal::set_handler_check_interval(std::int64_t interval_ns) {
  g_check_interval_ns.store(interval_ns, std::memory_order_relaxed);
  const std::int64_t now = coarse_now_ns();
  g_next_check_ns.store(interval_ns > INT64_MAX - now ? INT64_MAX : now + interval_ns,
                        std::memory_order_relaxed);
}

bool install_bus_fault_handler() {
  static const bool installed = [] {
    bool ok;
    {
      std::lock_guard lock(g_install_mutex);
      ok = install_in_front();
      g_next_check_ns.store(
          coarse_now_ns() + g_check_interval_ns.load(std::memory_order_relaxed),
          std::memory_order_relaxed);
    }
    // Held across fork(): a child must not inherit it locked by a thread it does not
    // have, or its first check would wait for ever.
    pthread_atfork([] { g_install_mutex.lock(); }, [] { g_install_mutex.unlock(); },
                   [] { g_install_mutex.unlock(); });
    return ok;
  }();
  return installed;
}

CopyOutcome copy_from_mappings(std::span<const MappedCopy> copies, std::size_t length,
                               CopyTiming timing, const std::atomic<bool>* stop) {
  keep_handler_in_front();
  if (copies.empty()) return {};
  CopyGuard guard;
  guard.copies = copies.data();
  guard.length = length;
  guard.current = 0;
  if (sigsetjmp(guard.resume, 0) != 0) {
    unblock_bus_fault();
    return CopyOutcome{guard.current, true, false};
  }
  t_active_guard = &guard;
  std::atomic_signal_fence(std::memory_order_seq_cst);

  const MappedCopy* const data = copies.data();
  const std::size_t count = copies.size();
  // Rows are scattered over the mappings: each costs a page walk and a cache miss that
  // the processor cannot foresee. Touching the first and last line of a row well ahead
  // starts its page walks early, and every line of the next rows brings them in while
  // this one is copied. A prefetch never faults, so the rows ahead may lie anywhere.
  constexpr std::size_t kFar = 8;
  constexpr std::size_t kNear = 2;
  constexpr std::size_t kLine = 64;
  auto prefetch_ends = [&](std::size_t i) {
    __builtin_prefetch(data[i].source);
    __builtin_prefetch(data[i].source + length - 1);
  };
  for (std::size_t i = 0; i < kFar && i < count; ++i) prefetch_ends(i);
  CopyOutcome outcome{count, false, false};
  const bool timed = timing != CopyTiming::kUntimed;
  const std::size_t singly = timing == CopyTiming::kFirstCopiesSingly ? kSinglyTimedCopies : 0;
  const std::uint64_t slow = slow_read_ticks();
  std::uint64_t last = timed ? read_clock_ticks() : 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (i + kFar < count) prefetch_ends(i + kFar);
    if (i + kNear < count) {
      for (std::size_t line = kLine; line < length; line += kLine) {
        __builtin_prefetch(data[i + kNear].source + line);
      }
    }
    guard.current = i;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    std::memcpy(data[i].destination, data[i].source, length);
    if (timed && (i < singly || (i + 1) % kTimedGroup == 0 || i + 1 == count)) {
      const std::uint64_t now = read_clock_ticks();
      if (now - last >= slow) {
        outcome = CopyOutcome{i + 1, false, true};
        break;
      }
      last = now;
    }
    if (stop != nullptr && i + 1 < count && stop->load(std::memory_order_relaxed)) {
      outcome = CopyOutcome{i + 1, false, false};
      break;
    }
  }

  std::atomic_signal_fence(std::memory_order_seq_cst);
  t_active_guard = nullptr;
  return outcome;
}

}  // namespace tarnwell
