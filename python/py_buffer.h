// HeldBuffer: a buffer obtained from an exporter, released on destruction. Like any
// object reference it may only be used while holding the interpreter lock, and the
// exporter may change the memory it points to whenever the lock is released.
#ifndef TARNWELL_PYTHON_PY_BUFFER_H_
#define TARNWELL_PYTHON_PY_BUFFER_H_

#include <Python.h>

namespace tarnwell::py {

class HeldBuffer {
 public:
  // Asks `exporter` for a buffer described by `flags` (PyBUF_*). When the exporter
  // refuses, held() is false and its exception is left set for the caller.
  HeldBuffer(PyObject* exporter, int flags)
      : held_(PyObject_GetBuffer(exporter, &view_, flags) == 0) {}
  ~HeldBuffer() {
    if (held_) PyBuffer_Release(&view_);
  }
  HeldBuffer(const HeldBuffer&) = delete;
  HeldBuffer& operator=(const HeldBuffer&) = delete;

  bool held() const { return held_; }
  // Valid only while held().
  const Py_buffer& view() const { return view_; }

 private:
  Py_buffer view_{};
  bool held_;
};

}  // namespace tarnwell::py

#endif  // TARNWELL_PYTHON_PY_BUFFER_H_
