// Ctrl-C for long calls. The interpreter runs signal handlers only on its main thread and
// only between Python instructions, so a call that reads for seconds would otherwise hold
// off KeyboardInterrupt until it ends. A call that waits for read jobs asks
// SignalCheck::should_stop every few milliseconds (STOP_POLL_INTERVAL_MS in io/pool.h);
// it runs the handlers, and an exception from one stops the call: the jobs not started
// are dropped, the running ones stop at their next block of rows and are waited for, and
// the call raises that exception. The object read from stays usable.
#ifndef TARNWELL_PYTHON_INTERRUPT_H_
#define TARNWELL_PYTHON_INTERRUPT_H_

#include <Python.h>

#include <utility>

#include "io/io_error.h"
#include "io/pool.h"

namespace tarnwell::py {

class SignalCheck {
 public:
  // How the asking thread stands to the interpreter lock while the call waits.
  enum class Lock {
    kHeld,      // it holds the lock throughout (View.read_records)
    kReleased,  // it has released the lock (Store.fetch, read_keys): each question takes
                // it briefly
  };

  // Call with the interpreter lock held.
  explicit SignalCheck(Lock lock);
  SignalCheck(const SignalCheck&) = delete;
  SignalCheck& operator=(const SignalCheck&) = delete;

  // The StopPoll of the call. Taking the lock back may end the thread (a daemon thread at
  // interpreter exit); the unwind then passes through the poll to the call's caller.
  StopPoll poll();

  // Lock released (kReleased) only: takes the lock back, runs the signal handlers as the
  // poll does and then, unless one raised, `work`, which makes Python objects of what the
  // call has read so far; releases the lock again. Returns whether the call goes on: no
  // handler raised and `work` returned true (false leaves its exception set). `work` must
  // not throw, since the lock is given up again in plain code; taking the lock back may
  // end the thread as the poll's does, before `work` has begun.
  template <typename Work>
  bool run_with_lock(Work&& work) {
    PyEval_RestoreThread(thread_state_);
    interrupted_ = PyErr_CheckSignals() != 0;
    const bool go_on = !interrupted_ && std::forward<Work>(work)();
    static_cast<void>(PyEval_SaveThread());
    return go_on;
  }

  // After the call, lock held: whether a handler raised (its exception is then set and
  // the call returns null).
  bool interrupted() const { return interrupted_; }

 private:
  bool check();

  const Lock lock_;
  // The asking thread's own state, with which it takes the lock back while released.
  PyThreadState* const thread_state_;
  bool interrupted_ = false;  // written by the asking thread only
};

// Raises `error` as OSError, except that a read the system interrupted for a signal
// (EINTR, on network and user-space file systems) first runs the signal handlers, as
// the interpreter's own reads do: an exception from one is raised instead.
PyObject* raise_read_error(const IoError& error);

}  // namespace tarnwell::py

#endif  // TARNWELL_PYTHON_INTERRUPT_H_
