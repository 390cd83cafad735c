// Copies out of read-only file mappings that survive the file shrinking underneath them
// or the disk failing to read a page. Touching a mapped page past the current end of its
// file, or a page the disk cannot supply, raises SIGBUS; a copy made here catches that
// fault, stops, and reports how far it got, so that the caller can read the rest with
// positional reads (which then see the end of the file, or the read error, as values).
// Safe to call from any number of threads at once.
//
// The contract with the rest of the process:
//  - install_bus_fault_handler() installs, once per process, a SIGBUS handler
//    (SA_SIGINFO | SA_ONSTACK | SA_NODEFER). A fault is the engine's when the faulting
//    thread is inside copy_from_mappings() and either the kernel reports the fault at an
//    address inside the source row being copied, or a handler that ran before this one
//    re-raised SIGBUS on the thread with raise() (Python's faulthandler does that after
//    printing its traceback). Such a fault unwinds (siglongjmp) to the copy's recovery
//    point. Nothing with a destructor lives inside the guarded region, so the unwind
//    skips no cleanup.
//  - Every other SIGBUS is passed on to the disposition that was in place before this
//    handler, as the kernel would have delivered it there (io/bus_fault_disposition.h):
//    the process ends with SIGBUS where it would have without this module, and a handler
//    that does not resolve a fault never makes it loop.
//  - A copy runs with SIGBUS open on its thread: a thread that blocks it (a worker that
//    blocked every signal) has it unblocked for the copy and blocked again after it.
//  - Other code may install another SIGBUS disposition (faulthandler.enable() or
//    .disable(), signal.signal()). This handler is put back in front of it, the other
//    becoming the one faults are passed on to, by check_fault_routing_now() and, at the
//    start of a copy, at most once per millisecond.
//  - What is left: a copy that faults in the window between such a change, or a thread
//    blocking SIGBUS after its last check, and the next check (the larger of 1 ms and a
//    tick of the coarse clock: 4 ms with a 250 Hz timer) is not recovered: the process
//    ends with SIGBUS (the default action, or an ignored SIGBUS), or a handler that
//    returns is called again for ever (Python's). Reads for which
//    check_fault_routing_now() ran first have no such window, but for a change made by
//    another thread while they run. A thread's first copy always asks what it blocks.
#ifndef TARNWELL_IO_GUARDED_COPY_H_
#define TARNWELL_IO_GUARDED_COPY_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>

namespace tarnwell {

// One copy of a row out of a mapping: `length` bytes (the same for every copy of a call)
// from `source`, inside a mapping, to `destination`, outside any mapping.
struct MappedCopy {
  const std::uint8_t* source;
  std::uint8_t* destination;
};

// Installs the handler on first call; later calls return the first call's outcome. False
// when the system refused the handler: then no mapping may be read through this module.
bool install_bus_fault_handler();

// Makes sure now, rather than at the next periodic check, that a fault of the calling
// thread's next copies reaches the handler: puts it back in front of another disposition
// that other code installed, and has the thread's next copy ask whether the thread blocks
// SIGBUS. Two system calls (about 0.3 µs each here), for reads that can afford them.
void check_fault_routing_now();

// How a run of copies ended.
struct CopyOutcome {
  std::size_t completed = 0;  // copies [0, completed) hold their rows
  bool faulted = false;       // copy `completed` met a bus fault; its bytes are unsettled
  bool slow = false;          // the copies timed last, up to `completed`, took longer than
                              // resident pages can
};

// When a run of copies reads the clock. Reading it after every copy stalls the
// processor on that copy's cache misses, which it would otherwise overlap with the next
// copies' (measured here: 130 ns per scattered 128-byte row untimed, 530 ns timed after
// each). So copies are timed one by one only at the start of a request, where a request
// that meets the disk shows it at once, and in groups of kTimedGroup after that.
enum class CopyTiming {
  kUntimed,
  kFirstCopiesSingly,  // each of the first kSinglyTimedCopies alone, then in groups
  kInGroups,
};
inline constexpr std::size_t kSinglyTimedCopies = 8;
inline constexpr std::size_t kTimedGroup = 8;

// How the copies store their rows.
enum class CopyStores {
  kCached,    // plain stores: the rows stay in the cache for whoever reads them next
  kStreamed,  // non-temporal stores, for an output larger than the caches
              // (io/row_copy.h)
};

// Copies in order. Stops at the first copy that faults (its destination then holds an
// unsettled prefix of the row). When timed, also stops after copies that together took
// longer than copies from resident pages can (about 20 µs): the pages are not in memory,
// and the caller may prefer to wait for the remaining ones in parallel. With `stop`,
// also stops, neither faulted nor slow, after the copy during which *stop became true:
// each copy of a page that must come from a slow disk can take a long time. Every
// copied byte is visible to other threads as soon as the thread stores anything after
// the call, with either kind of stores.
// Requires install_bus_fault_handler() to have returned true.
CopyOutcome copy_from_mappings(std::span<const MappedCopy> copies, std::size_t length,
                               CopyTiming timing, const std::atomic<bool>* stop = nullptr,
                               CopyStores stores = CopyStores::kCached);

// A clock for time budgets of reads: a few nanoseconds, no system call.
std::uint64_t read_clock_ticks();
// The ticks after which a read counts as slow: longer than a read of resident pages takes.
std::uint64_t slow_read_ticks();

namespace guarded_copy_internal {
// Makes every read that takes more than `ticks` count as slow (0: every read, each taken
// for a wait for the disk, without asking the system whether the thread waited), so that
// tests reach the paths taken for pages that are not in memory. Not for production use.
void set_slow_read_ticks(std::uint64_t ticks);
// Checks that the handler is in front, and what a thread blocks, at most every
// `interval_ns` (by default a millisecond); tests use 0 (at every copy) and INT64_MAX
// (never, but a thread's first copy still asks what it blocks).
void set_handler_check_interval(std::int64_t interval_ns);
}  // namespace guarded_copy_internal

}  // namespace tarnwell

#endif  // TARNWELL_IO_GUARDED_COPY_H_
