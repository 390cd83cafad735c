// Signal checks for long calls.
#include "python/interrupt.h"

#include "python/errors.h"

namespace tarnwell::py {

StopPoll SignalCheck::poll() {
  return [this] { return check(); };
}

bool SignalCheck::check() {
  if (lock_ == Lock::kHeld) {
    interrupted_ = PyErr_CheckSignals() != 0;
    return interrupted_;
  }
  // The thread keeps its thread state while the lock is released: this takes the lock
  // with it, and gives it back as it was. The exception a handler raises stays in the
  // thread state for the caller.
  const PyGILState_STATE state = PyGILState_Ensure();
  interrupted_ = PyErr_CheckSignals() != 0;
  PyGILState_Release(state);
  return interrupted_;
}

PyObject* raise_read_error(const IoError& error) {
  if (error.is_os() && error.kind() == IoErrorKind::kInterrupted && PyErr_CheckSignals() != 0) {
    return nullptr;
  }
  return raise_io_error(error);
}

}  // namespace tarnwell::py
