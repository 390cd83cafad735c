// Starting the module's own threads. Every thread the module starts runs with the
// process's asynchronous signals blocked, so that a signal sent to the process (SIGINT,
// SIGCHLD, SIGWINCH, ...) goes to a thread of the program, never to one of these: it
// cannot interrupt their reads with EINTR nor run the program's handlers on them. The
// signals a fault raises on the faulting thread stay open (SIGBUS, SIGSEGV, SIGFPE,
// SIGILL, SIGTRAP, SIGSYS): a mapped read recovers SIGBUS on the thread that reads.
// Safe to call from any thread.
#ifndef TARNWELL_IO_THREADS_H_
#define TARNWELL_IO_THREADS_H_

#include <functional>
#include <thread>

namespace tarnwell {

// Starts a thread running `body` whose signal mask, from its first instruction, blocks
// every signal but those six: the calling thread sets that mask around the start and
// then puts its own back, so the mask is inherited, not set by the thread. Throws
// std::system_error when the system refuses the thread, as std::thread does.
std::thread start_io_thread(std::function<void()> body);

}  // namespace tarnwell

#endif  // TARNWELL_IO_THREADS_H_
