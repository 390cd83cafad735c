// The one place where core failures become Python exceptions, and the guard every entry
// point runs its body in so that no C++ exception reaches the interpreter.
// Call with the interpreter lock held.
#ifndef TARNWELL_PYTHON_ERRORS_H_
#define TARNWELL_PYTHON_ERRORS_H_

#include <Python.h>

#include <exception>
#include <new>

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
template <typename Body>
PyObject* guarded(Body&& body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  } catch (const std::exception& error) {
    return raise_internal_fault(error.what());
  } catch (...) {
    return raise_internal_fault(nullptr);
  }
}

// Releases the interpreter lock for its lifetime and takes it back on every way out,
// exceptions included. Nothing may touch a Python object while one exists.
class ReleasedInterpreterLock {
 public:
  ReleasedInterpreterLock() : state_(PyEval_SaveThread()) {}
  ~ReleasedInterpreterLock() { PyEval_RestoreThread(state_); }
  ReleasedInterpreterLock(const ReleasedInterpreterLock&) = delete;
  ReleasedInterpreterLock& operator=(const ReleasedInterpreterLock&) = delete;

 private:
  PyThreadState* state_;
};

}  // namespace tarnwell::py

#endif  // TARNWELL_PYTHON_ERRORS_H_
