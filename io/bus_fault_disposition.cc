// The SIGBUS disposition: the displaced dispositions, the periodic check that puts the
// module's handler back in front, passing faults on, and opening SIGBUS on a thread.
#include "io/bus_fault_disposition.h"

#include <pthread.h>
#include <setjmp.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstring>
#include <mutex>

#include "io/fault_syndrome.h"

namespace tarnwell::bus_fault {
namespace {

// Dispositions the handler displaced, newest published through g_previous_index, and how
// many were ever recorded. A handler reads one entry while another thread may be filling
// the next, so entries are never rewritten in place until many re-installs later.
constexpr int kPreviousSlots = 16;
struct sigaction g_previous[kPreviousSlots];
std::atomic<int> g_previous_index{-1};
std::atomic<int> g_previous_recorded{0};
std::atomic<Handler> g_handler{nullptr};  // the module's, once installed
std::mutex g_install_mutex;  // serialises installs and re-installs (never in the handler)

// Coarse clock readings at which the disposition is next checked.
std::atomic<std::int64_t> g_next_check_ns{0};
std::atomic<std::int64_t> g_check_interval_ns{1'000'000};

// While pass_on() runs a handler on this thread: where its token lives and the value it
// holds, the fault it passed on, and how far back in the displaced dispositions it went.
// A handler that jumps out of itself leaves them behind; a live pass is told from such a
// leftover by its token, still in place on the stack (see pass_on).
struct PassOnThisThread {
  const volatile std::uint64_t* token_at = nullptr;
  std::uint64_t token = 0;
  const siginfo_t* info = nullptr;
  const void* address = nullptr;
  int code = 0;
  int depth = 0;
};
thread_local PassOnThisThread t_pass __attribute__((tls_model("initial-exec")));
thread_local std::uint64_t t_passes __attribute__((tls_model("initial-exec"))) = 0;

// The last fault passed on whose handler returned when a read of its address could not
// tell whether it was resolved (a write fault, a misaligned access), and how many times
// in a row it came back unchanged.
thread_local const void* t_unjudged_address __attribute__((tls_model("initial-exec"))) = nullptr;
thread_local std::uint64_t t_unjudged_registers __attribute__((tls_model("initial-exec"))) = 0;
thread_local std::uint32_t t_unjudged_repeats __attribute__((tls_model("initial-exec"))) = 0;
// A handler that returns without resolving such a fault has it made again at once, many
// thousands of times a second: this many repeats in a row is taken for that loop.
constexpr std::uint32_t kUnjudgedRepeats = 10'000;

// The recovery point of a read of a passed-on fault's address (still_faults), while it runs.
struct Probe {
  sigjmp_buf resume;
};
thread_local Probe* t_probe __attribute__((tls_model("initial-exec"))) = nullptr;

// What the calling thread blocked when it last asked, and when to ask again.
thread_local bool t_bus_blocked __attribute__((tls_model("initial-exec"))) = false;
thread_local std::int64_t t_mask_due_ns __attribute__((tls_model("initial-exec"))) = 0;

std::int64_t due_after(std::int64_t now) {
  const std::int64_t interval = g_check_interval_ns.load(std::memory_order_relaxed);
  return interval > INT64_MAX - now ? INT64_MAX : now + interval;
}

// A fault the kernel raised for an instruction, which it makes again when the handler
// returns. A memory error it reports on its own (action optional) is delivered like a
// sent signal: nothing is made again.
bool is_retried_fault(const siginfo_t* info) {
#if defined(BUS_MCEERR_AO)
  if (info->si_code == BUS_MCEERR_AO) return false;
#endif
  return info->si_code > 0;
}

void restore_default_and_end(int signal, const siginfo_t* info) {
  struct sigaction fallback;
  std::memset(&fallback, 0, sizeof fallback);
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  ::sigaction(signal, &fallback, nullptr);
  // A real fault happens again when the instruction is retried, now with the default
  // action; a signal that was sent must be sent again.
  if (!is_retried_fault(info)) ::raise(signal);
}

// The general registers of an interrupted context, to tell whether a handler changed it
// (moved past the faulting instruction, pointed it elsewhere) rather than the memory.
struct Registers {
#if defined(__x86_64__)
  static constexpr std::size_t kCount = NGREG;
#elif defined(__aarch64__)
  static constexpr std::size_t kCount = 34;  // x0-x30, sp, pc, pstate
#else
  static constexpr std::size_t kCount = 1;  // not read: every context counts as unchanged
#endif
  std::uint64_t values[kCount] = {};

  bool operator==(const Registers&) const = default;
};

Registers registers_of(const void* context) {
  Registers registers;
  if (context == nullptr) return registers;
  [[maybe_unused]] const auto* interrupted = static_cast<const ucontext_t*>(context);
#if defined(__x86_64__)
  static_assert(sizeof interrupted->uc_mcontext.gregs == sizeof registers.values);
  std::memcpy(registers.values, interrupted->uc_mcontext.gregs, sizeof registers.values);
#elif defined(__aarch64__)
  std::memcpy(registers.values, interrupted->uc_mcontext.regs, 31 * sizeof(std::uint64_t));
  registers.values[31] = interrupted->uc_mcontext.sp;
  registers.values[32] = interrupted->uc_mcontext.pc;
  registers.values[33] = interrupted->uc_mcontext.pstate;
#endif
  return registers;
}

std::uint64_t hash_of(const Registers& registers) {
  std::uint64_t hash = 14695981039346656037u;
  for (const std::uint64_t value : registers.values) hash = (hash ^ value) * 1099511628211u;
  return hash;
}

// Whether a read of the faulting address tells whether the fault is still there: only
// for a fault of a page the object behind it cannot supply, at a known address, made by
// a read. A write fault on a page that reads well (a shared page whose blocks cannot be
// allocated), a misaligned access and a memory error cannot be told that way.
bool read_tells(const siginfo_t* info, const void* context) {
  if (info->si_code != BUS_ADRERR && info->si_code != BUS_OBJERR) return false;
  if (info->si_addr == nullptr || context == nullptr) return false;
#if defined(__x86_64__)
  // The page-fault error code: bit 1 set for a write.
  const auto* interrupted = static_cast<const ucontext_t*>(context);
  return (interrupted->uc_mcontext.gregs[REG_ERR] & 2) == 0;
#elif defined(__aarch64__)
  // The fault's syndrome among the frame's context records. Without one (an emulator
  // may give none) the fault is unjudged, as a write fault is.
  const auto* interrupted = static_cast<const ucontext_t*>(context);
  return access_from_context_records(interrupted->uc_mcontext.__reserved,
                                     sizeof interrupted->uc_mcontext.__reserved) ==
         FaultAccess::kRead;
#else
  return false;
#endif
}

bool is_handler(const struct sigaction& disposition, Handler handler) {
  return (disposition.sa_flags & SA_SIGINFO) && disposition.sa_sigaction == handler;
}

bool handler_in_front() {
  struct sigaction current;
  if (::sigaction(SIGBUS, nullptr, &current) != 0) return false;
  return is_handler(current, g_handler.load(std::memory_order_relaxed));
}

// Whether reading `address` faults: the instruction a handler returned to would fault
// again. Runs inside the handler, with SIGBUS open.
bool still_faults(const void* address) {
  Probe probe;
  if (sigsetjmp(probe.resume, 0) != 0) return true;  // the handler cleared t_probe
  t_probe = &probe;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  static_cast<void>(*static_cast<const volatile unsigned char*>(address));
  std::atomic_signal_fence(std::memory_order_seq_cst);
  t_probe = nullptr;
  return false;
}

bool same_disposition(const struct sigaction& a, const struct sigaction& b) {
  if (a.sa_flags != b.sa_flags) return false;
  return (a.sa_flags & SA_SIGINFO) ? a.sa_sigaction == b.sa_sigaction
                                   : a.sa_handler == b.sa_handler;
}

// Publishes `displaced` as the newest disposition faults are passed on to. Callers hold
// g_install_mutex.
void record_displaced(const struct sigaction& displaced) {
  const int next = (g_previous_index.load(std::memory_order_relaxed) + 1) % kPreviousSlots;
  g_previous[next] = displaced;
  g_previous_index.store(next, std::memory_order_release);
  g_previous_recorded.fetch_add(1, std::memory_order_release);
}

}  // namespace

std::int64_t coarse_now_ns() {
  timespec now;
  ::clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

void set_check_interval(std::int64_t interval_ns) {
  g_check_interval_ns.store(interval_ns, std::memory_order_relaxed);
  g_next_check_ns.store(due_after(coarse_now_ns()), std::memory_order_relaxed);
}

bool put_in_front(Handler handler) {
  static const bool fork_safe = [] {
    // Held across fork(): a child must not inherit it locked by a thread it does not
    // have, or its first check would wait for ever.
    pthread_atfork([] { g_install_mutex.lock(); }, [] { g_install_mutex.unlock(); },
                   [] { g_install_mutex.unlock(); });
    return true;
  }();
  static_cast<void>(fork_safe);
  std::lock_guard lock(g_install_mutex);
  g_next_check_ns.store(due_after(coarse_now_ns()), std::memory_order_relaxed);
  g_handler.store(handler, std::memory_order_relaxed);
  // The disposition in front is recorded before this handler goes in front of it: a
  // fault that reaches the handler on another thread a moment after it is in place must
  // find where to go. Recorded only after, it would find nothing yet on the first
  // install, and be ended as if nothing but the default action had been there.
  struct sigaction current;
  if (::sigaction(SIGBUS, nullptr, &current) != 0) return false;
  if (is_handler(current, handler)) return true;
  record_displaced(current);
  struct sigaction ours;
  std::memset(&ours, 0, sizeof ours);
  ours.sa_sigaction = handler;
  ours.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
  sigemptyset(&ours.sa_mask);
  // The install tells what it displaced: a disposition another thread put in place
  // since the question above is recorded too, as the newer one, never lost.
  struct sigaction displaced;
  if (::sigaction(SIGBUS, &ours, &displaced) != 0) return false;
  if (!is_handler(displaced, handler) && !same_disposition(displaced, current)) {
    record_displaced(displaced);
  }
  return true;
}

void keep_in_front(Handler handler, std::int64_t now) {
  std::int64_t due = g_next_check_ns.load(std::memory_order_relaxed);
  if (now < due) return;
  if (!g_next_check_ns.compare_exchange_strong(due, due_after(now), std::memory_order_relaxed)) {
    return;  // another thread is checking
  }
  static_cast<void>(put_in_front(handler));
}

void pass_on(int signal, siginfo_t* info, void* context) {
  // A signal that arrives while a handler this thread passed a signal to still runs finds
  // that pass's token in place, above this frame on the same stack. One left behind by a
  // handler that jumped out of itself is gone once the stack has been used again, or
  // lies at or below this frame (an alternate signal stack starts at its top each time).
  volatile std::uint64_t token = 0x7a5b1c3d9e2f4a60u ^ ++t_passes;
  const PassOnThisThread outer = t_pass;
  const bool nested = outer.token_at != nullptr &&
                      reinterpret_cast<std::uintptr_t>(&token) <
                          reinterpret_cast<std::uintptr_t>(outer.token_at) &&
                      *outer.token_at == outer.token;
  int depth = 0;
  if (nested) {
    // Raised again by the handler (faulthandler does after its traceback): end.
    if (!is_retried_fault(info)) return restore_default_and_end(signal, info);
    // The same fault handed back to this handler by one that chains to the handler it
    // displaced (this one): on to the disposition displaced before that one, as far
    // back as they were recorded.
    const bool handed_back = info == outer.info ||
                             (info->si_code == outer.code && info->si_addr == outer.address);
    if (handed_back) {
      depth = outer.depth + 1;
      const int recorded = g_previous_recorded.load(std::memory_order_acquire);
      if (depth >= recorded || depth >= kPreviousSlots) return restore_default_and_end(signal, info);
    }
  }

  const int latest = g_previous_index.load(std::memory_order_acquire);
  const int index = latest < 0 ? 0 : (latest - depth + kPreviousSlots) % kPreviousSlots;
  const struct sigaction previous = g_previous[index];
  const bool with_info = (previous.sa_flags & SA_SIGINFO) != 0;
  if (!with_info && previous.sa_handler == SIG_IGN) {
    // An ignored SIGBUS that was sent stays ignored; a real fault cannot be ignored, and
    // the kernel ends the process for it.
    if (!is_retried_fault(info)) return;
    return restore_default_and_end(signal, info);
  }
  if (!with_info && previous.sa_handler == SIG_DFL) return restore_default_and_end(signal, info);

  sigset_t during = previous.sa_mask;
  if ((previous.sa_flags & SA_NODEFER) == 0) sigaddset(&during, signal);
  sigset_t saved;
  ::pthread_sigmask(SIG_BLOCK, &during, &saved);
  const Registers before = registers_of(context);
  t_pass = PassOnThisThread{&token, token, info, info->si_addr, info->si_code, depth};
  if (with_info) {
    previous.sa_sigaction(signal, info, context);
  } else {
    previous.sa_handler(signal);
  }
  // A SIGBUS the handler raised while it blocked SIGBUS arrives here, while the pass
  // still counts as running.
  ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  t_pass = outer;
  // The handler returned: the instruction is made again. Unless it changed the context
  // or put another disposition in front, which then receives the fault, a fault it did
  // not resolve would come straight back here.
  if (!is_retried_fault(info) || !(registers_of(context) == before) || !handler_in_front()) {
    return;
  }
  if (read_tells(info, context)) {
    if (still_faults(info->si_addr)) restore_default_and_end(signal, info);
    return;
  }
  const std::uint64_t registers = hash_of(before);
  if (info->si_addr == t_unjudged_address && registers == t_unjudged_registers) {
    if (++t_unjudged_repeats >= kUnjudgedRepeats) restore_default_and_end(signal, info);
  } else {
    t_unjudged_address = info->si_addr;
    t_unjudged_registers = registers;
    t_unjudged_repeats = 1;
  }
}

void end_probe_if_probing(const siginfo_t* info) {
  Probe* probe = t_probe;
  if (probe == nullptr || !is_retried_fault(info)) return;
  t_probe = nullptr;
  siglongjmp(probe->resume, 1);
}

BusFaultsOpen::BusFaultsOpen(std::int64_t now) : block_again_(false) {
  const bool every_time = g_check_interval_ns.load(std::memory_order_relaxed) == 0;
  if (!t_bus_blocked && now < t_mask_due_ns && !every_time) return;
  sigset_t bus;
  sigset_t before;
  sigemptyset(&bus);
  sigaddset(&bus, SIGBUS);
  // Unblocking an open signal changes nothing: one call both asks and opens.
  block_again_ = ::pthread_sigmask(SIG_UNBLOCK, &bus, &before) == 0 &&
                 sigismember(&before, SIGBUS) == 1;
  t_bus_blocked = block_again_;
  t_mask_due_ns = due_after(now);
}

BusFaultsOpen::~BusFaultsOpen() {
  if (!block_again_) return;
  sigset_t bus;
  sigemptyset(&bus);
  sigaddset(&bus, SIGBUS);
  ::pthread_sigmask(SIG_BLOCK, &bus, nullptr);
}

void ask_mask_at_next_opening() { t_mask_due_ns = 0; }

}  // namespace tarnwell::bus_fault
