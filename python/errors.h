// The one place where core failures become Python exceptions, and the guard every entry
// point runs its body in so that no C++ exception reaches the interpreter. Call with the
// interpreter lock held.
#ifndef TARNWELL_PYTHON_ERRORS_H_
#define TARNWELL_PYTHON_ERRORS_H_

#include <Python.h>

#include <exception>
#include <new>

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

}  // namespace tarnwell::py

#endif  // TARNWELL_PYTHON_ERRORS_H_
