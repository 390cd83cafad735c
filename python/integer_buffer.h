// Reading a sequence of integers straight from its buffer, for the exporters whose own
// iteration yields exactly the buffer's items as integers (see buffer_exporters.h), and
// for memoryviews of integer formats that their iteration cannot unpack.
// Call with the interpreter lock held; the items are copied before it returns.
#ifndef TARNWELL_PYTHON_INTEGER_BUFFER_H_
#define TARNWELL_PYTHON_INTEGER_BUFFER_H_

#include <Python.h>

#include <cstdint>
#include <vector>

#include "python/py_ref.h"

namespace tarnwell::py {

// What reading an object's buffer gave.
struct BufferReading {
  enum class Outcome {
    // *out holds every item of the object, each an element value.
    kCopied,
    // Nothing read, no exception set: the object is no buffer read here, and the caller
    // converts it element by element, which gives what reading it would have given.
    kNotRead,
    // An item is no element value (negative, or above 2**32 - 1 for 32-bit elements):
    // `bad_item` holds the first such item as an int, which the element conversion
    // refuses with the error it gives that item anywhere else.
    kBadItem,
    // An exception is set: a buffer of two or more dimensions, or a memoryview whose format
    // neither its own iteration unpacks nor this reader reads (TypeError); a buffer that
    // claims more items than a vector can hold, or memory refused while making `bad_item`
    // (MemoryError).
    kFailed,
  };
  Outcome outcome;
  PyRef bad_item;  // set for kBadItem only
};

// Reads `object` when it is a one-dimensional buffer of a known exporter whose format is
// one integer code: native, or with a byte order or standard sizes ('=', '<', '>', '!';
// items stored in the other byte order are swapped). The integer codes of the struct
// module are read, and 'P' (ctypes exports '<P'), 'n' and 'N' at their native sizes.
// A buffer of two or more dimensions, of any exporter, is refused: no such object
// iterates to integers. *out is empty unless the outcome is kCopied. May throw
// std::bad_alloc when the items' vector cannot be allocated.
BufferReading read_integer_buffer(PyObject* object, std::vector<std::uint64_t>* out);
BufferReading read_integer_buffer(PyObject* object, std::vector<std::uint32_t>* out);

// Items of a two-dimensional buffer, row after row.
struct IntegerMatrix {
  std::vector<std::uint32_t> items;  // rows × columns, row-major
  std::size_t rows = 0;
  std::size_t columns = 0;
};

// Reads `object` when it exports a buffer of two or more dimensions (any exporter: no
// object iterates to integers there, so its buffer is the only way to read it as rows of
// integers). kCopied: *out holds a two-dimensional buffer's items, strides of any sign
// followed, each an unsigned 32-bit value. kNotRead: the object exports no buffer, or one
// of fewer than two dimensions. kBadItem: as for read_integer_buffer. kFailed: TypeError
// for a buffer of more than two dimensions or of items that are not integers, MemoryError.
BufferReading read_integer_matrix(PyObject* object, IntegerMatrix* out);

}  // namespace tarnwell::py

#endif  // TARNWELL_PYTHON_INTEGER_BUFFER_H_
