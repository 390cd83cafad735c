// The one way to run work with the interpreter lock released, and to take it back on
// every way out, including the unwind of a thread that the interpreter ends at exit.
// Call with the interpreter lock held.
#ifndef TARNWELL_PYTHON_INTERPRETER_LOCK_H_
#define TARNWELL_PYTHON_INTERPRETER_LOCK_H_

#include <Python.h>

#include <optional>
#include <utility>

#include "core/fault.h"

namespace tarnwell::py {

namespace lock_internal {

// Gives up the references in `held` (each with a release()) without releasing them, for
// a thread that is being ended without the lock: no thread may touch a reference count
// without it.
template <typename... Held>
void give_up(Held&... held) {
  (static_cast<void>(held.release()), ...);
}

// Takes the interpreter lock back. When the interpreter ends this thread instead (the
// only exception that can leave the C function), gives up `held` as the unwind passes.
template <typename... Held>
void retake_interpreter_lock(PyThreadState* state, Held&... held) {
  try {
    PyEval_RestoreThread(state);
  } catch (...) {
    give_up(held...);
    throw;
  }
}

}  // namespace lock_internal

// Runs `work` with the interpreter lock released and returns what it returns; takes the
// lock back on every way out, exceptions included. Nothing may touch a Python object
// meanwhile. `held` are the references the caller keeps across the call (each with a
// release() that gives the reference up), such as the object that `work` fills.
//
// The lock is taken back in plain code, never in a destructor: taking it may end the
// thread (see guarded, python/errors.h), and a destructor is noexcept unless declared otherwise, and even
// then ends the process if it throws while another exception unwinds through it. `work`
// has ended everything it started before it returns or throws, so a thread ended here
// leaves nothing running that uses its stack. If `work` takes the lock for a moment (to
// run signal handlers, say) and the thread is ended there, the unwind leaves `work`
// without the lock: `held` is given up and the lock is not taken again.
template <typename Work, typename... Held>
auto without_interpreter_lock(Work&& work, Held&... held) {
  std::optional<decltype(std::forward<Work>(work)())> result;
  PyThreadState* state = PyEval_SaveThread();
  try {
    result.emplace(std::forward<Work>(work)());
  } catch (...) {
    if (handling_foreign_exception()) {
      // Ended where `work` took the lock for a moment: the lock is not held, and taking
      // it again would end the thread a second time.
      lock_internal::give_up(held...);
      throw;
    }
    lock_internal::retake_interpreter_lock(state, held...);
    throw;
  }
  lock_internal::retake_interpreter_lock(state, held...);
  return std::move(*result);
}

}  // namespace tarnwell::py

#endif  // TARNWELL_PYTHON_INTERPRETER_LOCK_H_
