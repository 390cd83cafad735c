// The SIGBUS handler's entry and the guarded copy loop. The handler touches only
// thread-local state of the initial-exec model (a plain thread-pointer load, no lazy
// allocation in a signal handler) and async-signal-safe calls.
#include "io/guarded_copy.h"

#include <pthread.h>
#include <signal.h>
#include <setjmp.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>

#include "io/bus_fault_disposition.h"
#include "io/row_copy.h"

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

void on_bus_fault(int signal, siginfo_t* info, void* context) {
  bus_fault::end_probe_if_probing(info);
  CopyGuard* guard = t_active_guard;
  if (guard != nullptr && fault_is_in_copy(*guard, info)) {
    t_active_guard = nullptr;
    siglongjmp(guard->resume, 1);
  }
  bus_fault::pass_on(signal, info, context);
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
  bus_fault::set_check_interval(interval_ns);
}

namespace {
// Set once the handler is installed: until then no mapping exists to be read.
std::atomic<bool> g_installed{false};
}  // namespace

bool install_bus_fault_handler() {
  static const bool installed = [] {
    const bool ok = bus_fault::put_in_front(on_bus_fault);
    g_installed.store(ok, std::memory_order_release);
    return ok;
  }();
  return installed;
}

void check_fault_routing_now() {
  if (!g_installed.load(std::memory_order_acquire)) return;
  static_cast<void>(bus_fault::put_in_front(on_bus_fault));
  bus_fault::ask_mask_at_next_opening();
}

CopyOutcome copy_from_mappings(std::span<const MappedCopy> copies, std::size_t length,
                               CopyTiming timing, const std::atomic<bool>* stop,
                               CopyStores stores) {
  const std::int64_t now = bus_fault::coarse_now_ns();
  bus_fault::keep_in_front(on_bus_fault, now);
  if (copies.empty()) return {};
  // Made before the recovery point: an unwind to it leaves this frame's objects alive.
  const bus_fault::BusFaultsOpen open(now);
  CopyGuard guard;
  guard.copies = copies.data();
  guard.length = length;
  guard.current = 0;
  const bool streamed = stores == CopyStores::kStreamed;
  if (sigsetjmp(guard.resume, 0) != 0) {
    unblock_bus_fault();
    if (streamed) finish_streamed_rows();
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
    if (streamed) {
      stream_row(data[i].destination, data[i].source, length);
    } else {
      copy_row(data[i].destination, data[i].source, length);
    }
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
  if (streamed) finish_streamed_rows();
  return outcome;
}

}  // namespace tarnwell
