// The process-wide read pool: run_all runs a list of one-shot jobs concurrently and
// returns when every job has finished and been destroyed. Safe to call from any number
// of threads at once; never touches the Python interpreter.
#ifndef TARNWELL_IO_POOL_H_
#define TARNWELL_IO_POOL_H_

#include <functional>
#include <vector>

namespace tarnwell {

// A one-shot unit of work. It reports I/O errors through state its creator shares with
// it; only a broken invariant escapes it as an exception.
using Job = std::function<void()>;

// Runs every job exactly once, on the pool's workers or, when the pool is disabled,
// unavailable or smaller than the list, on one dedicated thread per job. Returns after
// every job has ended and been destroyed, so the caller again holds the only reference
// to anything it shared with them. If a pooled job threw, rethrows the first failure
// recorded; on the dedicated path throws InternalFault ("failed to spawn thread: ...",
// "a scoped thread panicked").
void run_all(std::vector<Job> jobs);

}  // namespace tarnwell

#endif  // TARNWELL_IO_POOL_H_
