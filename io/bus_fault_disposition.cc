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

namespace tarnwell::bus_fault {
namespace {

// Dispositions the handler displaced, newest published through g_previous_index. A
// handler reads one entry while another thread may be filling the next, so entries are
// never rewritten in place until many re-installs later.
constexpr int kPreviousSlots = 16;
struct sigaction g_previous[kPreviousSlots];
std::atomic<int> g_previous_index{-1};
std::mutex g_install_mutex;  // serialises installs and re-installs (never in the handler)

// Coarse clock readings at which the disposition is next checked.
std::atomic<std::int64_t> g_next_check_ns{0};
std::atomic<std::int64_t> g_check_interval_ns{1'000'000};

// While pass_on() runs a handler on this thread: pass_on's frame and the signal it passed
// on. A handler that jumps out of itself leaves them behind; they are told apart from a
// live pass by the frame (see pass_on).
thread_local std::uintptr_t t_pass_frame __attribute__((tls_model("initial-exec"))) = 0;
thread_local const siginfo_t* t_pass_info __attribute__((tls_model("initial-exec"))) = nullptr;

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

bool is_kernel_fault(const siginfo_t* info) { return info->si_code > 0; }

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

std::uintptr_t frame_address() {
  return reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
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
  struct sigaction current;
  if (::sigaction(SIGBUS, nullptr, &current) != 0) return false;
  if ((current.sa_flags & SA_SIGINFO) && current.sa_sigaction == handler) return true;
  const int next = (g_previous_index.load(std::memory_order_relaxed) + 1) % kPreviousSlots;
  g_previous[next] = current;
  g_previous_index.store(next, std::memory_order_release);

  struct sigaction ours;
  std::memset(&ours, 0, sizeof ours);
  ours.sa_sigaction = handler;
  ours.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
  sigemptyset(&ours.sa_mask);
  return ::sigaction(SIGBUS, &ours, nullptr) == 0;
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
  // A signal that arrives while a handler this thread passed a signal to still runs
  // lands on the same stack, below the pass's frame; a pass left behind by a handler
  // that jumped out of itself lies at or below the frames of later signals, which start
  // where that one started or higher (an alternate signal stack starts at its top).
  const std::uintptr_t frame = frame_address();
  std::uintptr_t outer_frame = t_pass_frame;
  const siginfo_t* outer_info = t_pass_info;
  if (outer_frame != 0 && frame >= outer_frame) {
    outer_frame = 0;
    outer_info = nullptr;
  }
  if (outer_frame != 0) {
    // Raised again by the handler (faulthandler does after its traceback), or the same
    // fault handed back to this handler by one that chains to the handler it displaced.
    if (!is_kernel_fault(info) || info == outer_info) return restore_default_and_end(signal, info);
  }

  const int index = g_previous_index.load(std::memory_order_acquire);
  const struct sigaction previous = g_previous[index < 0 ? 0 : index];
  const bool with_info = (previous.sa_flags & SA_SIGINFO) != 0;
  if (!with_info && previous.sa_handler == SIG_IGN) {
    // An ignored SIGBUS that was sent stays ignored; a real fault cannot be ignored, and
    // the kernel ends the process for it.
    if (!is_kernel_fault(info)) return;
    return restore_default_and_end(signal, info);
  }
  if (!with_info && previous.sa_handler == SIG_DFL) return restore_default_and_end(signal, info);

  sigset_t during = previous.sa_mask;
  if ((previous.sa_flags & SA_NODEFER) == 0) sigaddset(&during, signal);
  sigset_t saved;
  ::pthread_sigmask(SIG_BLOCK, &during, &saved);
  const Registers before = registers_of(context);
  t_pass_frame = frame;
  t_pass_info = info;
  if (with_info) {
    previous.sa_sigaction(signal, info, context);
  } else {
    previous.sa_handler(signal);
  }
  // A SIGBUS the handler raised while it blocked SIGBUS arrives here, while the pass
  // still counts as running.
  ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  t_pass_frame = outer_frame;
  t_pass_info = outer_info;
  if (is_kernel_fault(info) && registers_of(context) == before && still_faults(info->si_addr)) {
    restore_default_and_end(signal, info);
  }
}

void end_probe_if_probing(const siginfo_t* info) {
  Probe* probe = t_probe;
  if (probe == nullptr || !is_kernel_fault(info)) return;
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
