// The SIGBUS disposition the module shares with the rest of the process: keeping the
// module's handler in front of whatever other code installs, passing every fault that is
// not the module's on to the disposition it displaced as the kernel would have delivered
// it there, and opening SIGBUS on a thread that blocks it while the thread reads mappings.
// Every function is safe to call from any number of threads at once. pass_on() and
// end_probe_if_probing() are for the handler itself: they make only async-signal-safe
// calls and touch only thread-local state of the initial-exec model.
//
// How a SIGBUS that is not the module's is passed on:
//  - to a handler function: called with the signal mask the kernel would have given it
//    (its sa_mask, and SIGBUS unless it asked for SA_NODEFER), which is put back when it
//    returns. It may resolve a fault by returning (it mapped a page over the address, or
//    changed the interrupted context, or put another disposition in front) or by jumping
//    out of itself (siglongjmp); either way nothing of that fault is kept once it is
//    resolved, so a later fault, at the same address or not, is passed on afresh.
//  - a handler that hands the fault back to the handler it displaced, this one, by
//    calling it (as chaining libraries do): the fault goes on to the disposition
//    displaced before that handler, and so on back through those recorded.
//  - a handler that returns without resolving a real fault (the context it was given
//    unchanged, this handler still in front, and a read of the faulting address still
//    faulting), or that raises SIGBUS again while it runs (Python's faulthandler does
//    after its traceback), ends the process with the default action instead of going
//    round again. Where a read cannot tell (a write fault, a misaligned access), the same
//    fault coming back unchanged 10,000 times in a row ends it.
//  - the default action ends the process with SIGBUS, as it would have without this
//    module; an ignored SIGBUS that was sent stays ignored, while a real fault cannot be
//    ignored and ends the process too.
//  The handler's SA_RESETHAND is not followed: the module's handler stays in place. A
//  handler's run is told from one it jumped out of by a token on the stack: a later
//  SIGBUS sent from deeper in a stack whose slot still holds the old token would be
//  taken for one raised inside it.
#ifndef TARNWELL_IO_BUS_FAULT_DISPOSITION_H_
#define TARNWELL_IO_BUS_FAULT_DISPOSITION_H_

#include <signal.h>

#include <cstdint>

namespace tarnwell::bus_fault {

using Handler = void (*)(int signal, siginfo_t* info, void* context);

// A clock for the checks below, in nanoseconds: about 20 ns to read, no system call, and
// it advances in ticks of the kernel's timer (4 ms with a 250 Hz timer).
std::int64_t coarse_now_ns();

// The interval between the periodic checks below, by default 1 ms. Tests use 0 (every
// check is made) and INT64_MAX (none is, but each thread's first mask check).
void set_check_interval(std::int64_t interval_ns);

// Puts `handler` in front of the current SIGBUS disposition, which becomes the one faults
// are passed on to; does nothing when `handler` is in front already. False when the
// system refused. One system call when nothing changes, two otherwise.
bool put_in_front(Handler handler);

// The periodic form of put_in_front(): checks at most once per interval, on the first
// call at or after it, reading `now` from coarse_now_ns(). Between two checks another
// disposition that other code put in place goes on receiving SIGBUS first.
void keep_in_front(Handler handler, std::int64_t now);

// For the handler: delivers a SIGBUS that is not the module's to the disposition displaced
// last, as described above. May end the process; returns when the signal was delivered.
void pass_on(int signal, siginfo_t* info, void* context);

// For the handler, called before anything else: when the calling thread is reading the
// address of a fault it passed on, to see whether the fault is still there, and faults
// again, ends that read (does not return).
void end_probe_if_probing(const siginfo_t* info);

// Opens SIGBUS on the calling thread for the object's life where the thread blocks it,
// and blocks it again afterwards. A SIGBUS the kernel raises for a fault of a thread that
// blocks it ends the process (the kernel forces the default action), so a thread must
// read mappings only with SIGBUS open. Whether the thread blocks SIGBUS is asked (one
// system call) at its first opening, then at most once per interval, and at every opening
// while the thread is known to block it. Not for use inside a signal handler.
class BusFaultsOpen {
 public:
  explicit BusFaultsOpen(std::int64_t now);
  ~BusFaultsOpen();
  BusFaultsOpen(const BusFaultsOpen&) = delete;
  BusFaultsOpen& operator=(const BusFaultsOpen&) = delete;

 private:
  bool block_again_;
};

// Has the calling thread's next BusFaultsOpen ask whether it blocks SIGBUS, rather than
// trust what it found at most an interval ago.
void ask_mask_at_next_opening();

}  // namespace tarnwell::bus_fault

#endif  // TARNWELL_IO_BUS_FAULT_DISPOSITION_H_
