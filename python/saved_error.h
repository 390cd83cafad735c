// SavedError: the exception in flight, set aside for the life of a scope. Call with the
// interpreter lock held.
#ifndef TARNWELL_PYTHON_SAVED_ERROR_H_
#define TARNWELL_PYTHON_SAVED_ERROR_H_

#include <Python.h>

#include <utility>

#include "python/py_ref.h"

namespace tarnwell::py {

// Promise: takes the exception in flight (if any) out of the interpreter on construction,
// so that the scope may run code that raises or clears exceptions of its own, and puts it
// back on destruction, replacing whatever the scope left set. Without a saved exception the
// destructor changes nothing, so an exception the scope raised stays set.
// take() hands the saved exception to the caller instead.
// Requires: the interpreter lock, held for the whole life of the object.
class SavedError {
 public:
  SavedError() { PyErr_Fetch(&type_, &value_, &traceback_); }
  ~SavedError() {
    if (type_ != nullptr) PyErr_Restore(type_, value_, traceback_);  // steals all three
  }
  SavedError(const SavedError&) = delete;
  SavedError& operator=(const SavedError&) = delete;

  // Whether an exception was in flight when the scope began (and is still held).
  bool saved() const { return type_ != nullptr; }

  // The saved exception as an instance with its traceback attached, or null when none was
  // saved; it is then not put back.
  PyRef take() {
    if (type_ == nullptr) return PyRef();
    PyErr_NormalizeException(&type_, &value_, &traceback_);
    PyRef type = PyRef::steal(std::exchange(type_, nullptr));
    PyRef value = PyRef::steal(std::exchange(value_, nullptr));
    PyRef traceback = PyRef::steal(std::exchange(traceback_, nullptr));
    if (value && traceback) PyException_SetTraceback(value.get(), traceback.get());
    return value;
  }

 private:
  PyObject* type_ = nullptr;
  PyObject* value_ = nullptr;
  PyObject* traceback_ = nullptr;
};

}  // namespace tarnwell::py

#endif  // TARNWELL_PYTHON_SAVED_ERROR_H_
