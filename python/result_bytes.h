// The `bytes` object a read returns, made before the read and filled by it. Call with the
// interpreter lock held.
#ifndef TARNWELL_PYTHON_RESULT_BYTES_H_
#define TARNWELL_PYTHON_RESULT_BYTES_H_

#include <Python.h>

#include <cstdint>
#include <span>

#include "python/py_ref.h"

namespace tarnwell::py {

// The OverflowError texts of a result too large for a bytes object, each a printf format.
struct ResultTooLarge {
  // Of the count and the item size (two unsigned long long), for a product past 2^64 - 1;
  // also for one past PY_SSIZE_T_MAX when `of_total` is null.
  const char* of_items;
  // Of the total size in bytes (one unsigned long long), for a product that fits in 64
  // bits but exceeds PY_SSIZE_T_MAX; null to use `of_items` there too.
  const char* of_total;
};

// Promise: a new bytes object of count × item_bytes bytes whose content the caller fills
// before anyone else sees it, or null with OverflowError (texts of `too_large`) when the
// size exceeds what a bytes object can hold, or MemoryError when it cannot be allocated.
PyRef new_result_bytes(std::uint64_t count, std::uint64_t item_bytes,
                       const ResultTooLarge& too_large);

// The content of a bytes object made by new_result_bytes, to be filled.
std::span<std::uint8_t> writable_bytes(const PyRef& bytes);

}  // namespace tarnwell::py

#endif  // TARNWELL_PYTHON_RESULT_BYTES_H_
