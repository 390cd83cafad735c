// OutputBuffer: the caller's memory that a call writes its result into (the `out`
// argument of the *_into calls). Call with the interpreter lock held.
#ifndef TARNWELL_PYTHON_OUTPUT_BUFFER_H_
#define TARNWELL_PYTHON_OUTPUT_BUFFER_H_

#include <Python.h>

#include <cstdint>
#include <span>

namespace tarnwell::py {

// Holds a writable, C-contiguous buffer of the caller's from acquire() until destruction.
// While it is held the exporter keeps the memory where it is: a bytearray refuses to be
// resized and an mmap to be closed (BufferError), so the call may fill it with the
// interpreter lock released.
class OutputBuffer {
 public:
  OutputBuffer() = default;
  ~OutputBuffer() {
    if (held_) PyBuffer_Release(&view_);
  }
  OutputBuffer(const OutputBuffer&) = delete;
  OutputBuffer& operator=(const OutputBuffer&) = delete;

  // Promise: takes the buffer of `object`, the argument named `name`. An object that
  // exports no writable C-contiguous buffer (bytes, str, None, a read-only or strided
  // array), or one whose items are Python objects (format 'O': bytes written over object
  // pointers would crash the process when the array is next used), is refused with
  // TypeError "argument '{name}': '{type}' object cannot be converted to 'writable
  // C-contiguous buffer'", whose __cause__ is the exporter's own refusal when it gave
  // one. Any other error of the exporter (MemoryError) is left set as it is. Returns
  // whether the buffer is held.
  // Requires: nothing held yet.
  bool acquire(PyObject* object, const char* name);

  // The whole buffer, in bytes. Valid while held.
  std::span<std::uint8_t> bytes() const {
    return {static_cast<std::uint8_t*>(view_.buf), static_cast<std::size_t>(view_.len)};
  }

  // Promise: true when the buffer holds `count` items of `item_bytes` bytes; otherwise
  // false with ValueError "out holds {size} bytes, too few for {count} {items} of
  // {item_bytes} bytes ({total} bytes)" (without the total when it passes 2^64 - 1).
  bool check_room(std::uint64_t count, std::uint64_t item_bytes, const char* items) const;

  // Gives the buffer up without releasing it, for a thread that the interpreter ends while
  // it does not hold the lock (see python/interpreter_lock.h): the export is leaked, which
  // leaves the exporter unable to resize, but touches no object without the lock.
  void release() { held_ = false; }

 private:
  Py_buffer view_{};
  bool held_ = false;
};

}  // namespace tarnwell::py

#endif  // TARNWELL_PYTHON_OUTPUT_BUFFER_H_
