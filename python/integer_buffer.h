// Reading a sequence of integers straight from its buffer, for the exporters whose own
// iteration yields exactly the buffer's items as integers (see buffer_exporters.h).
// Call with the interpreter lock held; the items are copied before it returns.
#ifndef TARNWELL_PYTHON_INTEGER_BUFFER_H_
#define TARNWELL_PYTHON_INTEGER_BUFFER_H_

#include <Python.h>

#include <cstdint>
#include <vector>

namespace tarnwell::py {

// Returns true with *out holding the items of `object` when it is a one-dimensional
// buffer of integer items of a known exporter, in a format read exactly here, and every
// item is an element value (not negative, and for 32-bit elements at most 2**32 - 1).
// Otherwise returns false with *out empty and no exception set, and the caller converts
// the object element by element, which gives the same values or raises its own error.
// May throw std::bad_alloc.
bool read_integer_buffer(PyObject* object, std::vector<std::uint64_t>* out);
bool read_integer_buffer(PyObject* object, std::vector<std::uint32_t>* out);

}  // namespace tarnwell::py

#endif  // TARNWELL_PYTHON_INTEGER_BUFFER_H_
