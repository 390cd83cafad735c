// PyRef: an owned strong reference to a Python object, released on destruction.
// Like any object reference it may only be used while holding the interpreter lock.
#ifndef TARNWELL_PYTHON_PY_REF_H_
#define TARNWELL_PYTHON_PY_REF_H_

#include <Python.h>

#include <utility>

namespace tarnwell::py {

class PyRef {
 public:
  PyRef() = default;
  // Takes over a new reference (which may be null, for a failed call).
  static PyRef steal(PyObject* object) { return PyRef(object); }
  // Adds a reference to a borrowed object.
  static PyRef borrow(PyObject* object) {
    Py_XINCREF(object);
    return PyRef(object);
  }

  ~PyRef() { Py_XDECREF(object_); }
  PyRef(PyRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  PyRef& operator=(PyRef&& other) noexcept {
    if (this != &other) {
      Py_XDECREF(object_);
      object_ = std::exchange(other.object_, nullptr);
    }
    return *this;
  }
  PyRef(const PyRef&) = delete;
  PyRef& operator=(const PyRef&) = delete;

  PyObject* get() const { return object_; }
  // Hands the reference to the caller (a result returned to the interpreter).
  PyObject* release() { return std::exchange(object_, nullptr); }
  explicit operator bool() const { return object_ != nullptr; }

 private:
  explicit PyRef(PyObject* object) : object_(object) {}
  PyObject* object_ = nullptr;
};

}  // namespace tarnwell::py

#endif  // TARNWELL_PYTHON_PY_REF_H_
