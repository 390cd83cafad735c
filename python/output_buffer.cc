// The checks on a caller's output buffer: what may be written into, and whether it holds
// the result.
#include "python/output_buffer.h"

#include <cstring>

#include "python/py_ref.h"
#include "python/saved_error.h"

namespace tarnwell::py {
namespace {

constexpr const char* kTarget = "writable C-contiguous buffer";

// Whether a struct-module format describes items that hold Python objects: an 'O' code
// anywhere, also inside a structure ("T{O:a:}"), field names between colons aside.
bool holds_objects(const char* format) {
  if (format == nullptr) return false;  // unsigned bytes
  bool in_name = false;
  for (const char* c = format; *c != '\0'; ++c) {
    if (*c == ':') {
      in_name = !in_name;
    } else if (!in_name && *c == 'O') {
      return true;
    }
  }
  return false;
}

// Raises the TypeError of a refused `out`, with `cause` (may be null) as its __cause__.
void raise_refused(PyObject* object, const char* name, PyRef cause) {
  PyRef type_name = PyRef::steal(PyType_GetName(Py_TYPE(object)));
  if (!type_name) return;
  PyRef message = PyRef::steal(PyUnicode_FromFormat(
      "argument '%s': '%U' object cannot be converted to '%s'", name, type_name.get(), kTarget));
  if (!message) return;
  PyRef error = PyRef::steal(PyObject_CallFunctionObjArgs(PyExc_TypeError, message.get(), nullptr));
  if (!error) return;
  if (cause) PyException_SetCause(error.get(), cause.release());  // steals the reference
  PyErr_SetObject(PyExc_TypeError, error.get());
}

}  // namespace

bool OutputBuffer::acquire(PyObject* object, const char* name) {
  // The format is asked for only to refuse object items; C-contiguity makes the memory
  // one run of view_.len bytes.
  if (PyObject_GetBuffer(object, &view_, PyBUF_WRITABLE | PyBUF_FORMAT | PyBUF_C_CONTIGUOUS) !=
      0) {
    // Exporters refuse in words of their own: TypeError for no buffer at all, BufferError
    // or ValueError for a read-only or non-contiguous one. Each is this argument's
    // TypeError; anything else (memory refused) is not a refusal and stays as it is.
    if (!PyErr_ExceptionMatches(PyExc_TypeError) && !PyErr_ExceptionMatches(PyExc_BufferError) &&
        !PyErr_ExceptionMatches(PyExc_ValueError)) {
      return false;
    }
    PyRef refusal = SavedError().take();
    raise_refused(object, name, std::move(refusal));
    return false;
  }
  held_ = true;
  if (holds_objects(view_.format)) {
    PyBuffer_Release(&view_);
    held_ = false;
    raise_refused(object, name, PyRef());
    return false;
  }
  return true;
}

bool OutputBuffer::check_room(std::uint64_t count, std::uint64_t item_bytes,
                              const char* items) const {
  const auto size = static_cast<unsigned long long>(view_.len);
  std::uint64_t total;
  if (__builtin_mul_overflow(count, item_bytes, &total)) {
    PyErr_Format(PyExc_ValueError, "out holds %llu bytes, too few for %llu %s of %llu bytes",
                 size, static_cast<unsigned long long>(count), items,
                 static_cast<unsigned long long>(item_bytes));
    return false;
  }
  if (total > size) {
    PyErr_Format(PyExc_ValueError, "out holds %llu bytes, too few for %llu %s of %llu bytes (%llu bytes)",
                 size, static_cast<unsigned long long>(count), items,
                 static_cast<unsigned long long>(item_bytes), static_cast<unsigned long long>(total));
    return false;
  }
  return true;
}

}  // namespace tarnwell::py
