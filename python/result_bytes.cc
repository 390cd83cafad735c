// The one size guard of a bytes result.
#include "python/result_bytes.h"

namespace tarnwell::py {

// Returns a null reference with an exception set when the size does not fit or the allocation
// fails.
PyRef new_result_bytes(std::uint64_t count, std::uint64_t item_bytes,
                       const ResultTooLarge& too_large) {
  std::uint64_t total;
  const bool wraps = __builtin_mul_overflow(count, item_bytes, &total);
  if (wraps || total > static_cast<std::uint64_t>(PY_SSIZE_T_MAX)) {
    // After a wrap, total keeps only the low 64 bits (2^32 items of 2^32 bytes give 0), so the
    // message gets the two factors instead.
    if (wraps || too_large.of_total == nullptr) {
      PyErr_Format(PyExc_OverflowError, too_large.of_items,
                   static_cast<unsigned long long>(count),
                   static_cast<unsigned long long>(item_bytes));
    } else {
      PyErr_Format(PyExc_OverflowError, too_large.of_total,
                   static_cast<unsigned long long>(total));
    }
    return PyRef();
  }
  // The null source leaves the contents uninitialised; they must be filled before Python code
  // reads them.
  return PyRef::steal(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(total)));
}

// Requires a non-null bytes object that nothing else uses yet, since Python treats bytes as
// immutable.
std::span<std::uint8_t> writable_bytes(const PyRef& bytes) {
  return {reinterpret_cast<std::uint8_t*>(PyBytes_AsString(bytes.get())),
          static_cast<std::size_t>(PyBytes_Size(bytes.get()))};
}

}  // namespace tarnwell::py
