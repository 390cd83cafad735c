// Signal checks for long calls.
#include "python/interrupt.h"

#include "python/errors.h"

namespace tarnwell::py {

SignalCheck::SignalCheck(Lock lock) : lock_(lock), thread_state_(PyThreadState_Get()) {}

StopPoll SignalCheck::poll() {
  return [this] { return check(); };
}

bool SignalCheck::check() {
  if (lock_ == Lock::kHeld) {
    interrupted_ = PyErr_CheckSignals() != 0;
    return interrupted_;
  }
  // The lock is taken back with the thread's own state, as at the end of the release, and
  // not through PyGILState_Ensure: once the interpreter has finalised, that looks the
  // state up through a key it has deleted and builds a new one for an interpreter that is
  // gone, which crashes a daemon thread still waiting here. Restoring the thread's state
  // instead ends the thread, as intended (see without_interpreter_lock). The exception a
  // handler raises stays in the thread state for the caller.
  PyEval_RestoreThread(thread_state_);
  interrupted_ = PyErr_CheckSignals() != 0;
  static_cast<void>(PyEval_SaveThread());
  return interrupted_;
}

PyObject* raise_read_error(const IoError& error) {
  if (error.is_os() && error.kind() == IoErrorKind::kInterrupted && PyErr_CheckSignals() != 0) {
    return nullptr;
  }
  return raise_io_error(error);
}

}  // namespace tarnwell::py
