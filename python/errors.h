// The one place where core failures become Python exceptions, the guard every entry
// point runs its body in so that no C++ exception reaches the interpreter, and the one
// way to run work with the interpreter lock released. Call with the lock held.
#ifndef TARNWELL_PYTHON_ERRORS_H_
#define TARNWELL_PYTHON_ERRORS_H_

#include <Python.h>

#include <exception>
#include <new>
#include <optional>
#include <utility>

#include "core/fault.h"
#include "io/io_error.h"

namespace tarnwell::py {

// Raises OSError with exactly one argument, the error's display text, so the exception
// is OSError itself with errno None. Returns null for use in return statements.
PyObject* raise_io_error(const IoError& error);

// Raises the internal-fault exception (a class derived directly from BaseException,
// created on first use) with `message`, or a generic text when it is null or empty.
PyObject* raise_internal_fault(const char* message);

// Forgets the internal-fault class without releasing it: called once the interpreter that
// made it has been finalised (module.cc), so that the next fault makes one anew.
void forget_internal_fault_class();

// Runs `body` (which returns a new reference or null with an exception set) and turns
// any C++ exception escaping it into a Python exception: MemoryError for bad_alloc, the
// internal fault for everything else.
//
// The one thing let through is the unwind of a thread that is being ended: CPython ends
// a thread that asks for the interpreter lock while the interpreter finishes (a daemon
// thread at exit) with pthread_exit(), which unwinds the thread's stack as a foreign
// exception (abi::__forced_unwind). It must pass every frame up to the thread's start:
// stopped, or met by a noexcept function, it ends the whole process.
template <typename Body>
PyObject* guarded(Body&& body) {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  } catch (const std::exception& error) {
    return raise_internal_fault(error.what());
  } catch (...) {
    if (handling_foreign_exception()) throw;
    return raise_internal_fault(nullptr);
  }
}

namespace errors_internal {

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

}  // namespace errors_internal

// Runs `work` with the interpreter lock released and returns what it returns; takes the
// lock back on every way out, exceptions included. Nothing may touch a Python object
// meanwhile. `held` are the references the caller keeps across the call (each with a
// release() that gives the reference up), such as the object that `work` fills.
//
// The lock is taken back in plain code, never in a destructor: taking it may end the
// thread (see guarded), and a destructor is noexcept unless declared otherwise, and even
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
      errors_internal::give_up(held...);
      throw;
    }
    errors_internal::retake_interpreter_lock(state, held...);
    throw;
  }
  errors_internal::retake_interpreter_lock(state, held...);
  return std::move(*result);
}

}  // namespace tarnwell::py

#endif  // TARNWELL_PYTHON_ERRORS_H_
