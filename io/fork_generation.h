// The fork()s that made this process. A call that runs its caller's code while it waits
// (a stop check that runs the interpreter's signal handlers) can come back from that code
// in a child forked there: the child has the call's stack, but none of the threads, ring
// reads and queues the call started, which go on in the parent only. Such a call must
// end at once in the child, touching nothing it inherited.
#ifndef TARNWELL_IO_FORK_GENERATION_H_
#define TARNWELL_IO_FORK_GENERATION_H_

#include <cstdint>

namespace tarnwell {

// How many fork()s lie between the first process that asked and this one: 0 there, one
// more in each child. Counted by a fork handler registered on the first call, so a call
// that reads it at its start sees every fork made while it runs. Cheap: one load.
std::uint64_t fork_generation();

// Remembers the generation a call started in.
class ForkWatch {
 public:
  ForkWatch() : started_in_(fork_generation()) {}

  // Whether the calling code now runs in a child forked after the watch was made.
  bool forked() const { return fork_generation() != started_in_; }

 private:
  std::uint64_t started_in_;
};

// The text of the error a call ends with when it finds itself in a child forked while it
// ran.
inline constexpr const char* FORKED_DURING_READ =
    "read abandoned: the process forked while the read was in flight";

}  // namespace tarnwell

#endif  // TARNWELL_IO_FORK_GENERATION_H_
