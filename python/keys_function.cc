// read_keys: the Python face of the key list reader.
//
//   def read_keys(path: str) -> list[int]
#include "python/keys_function.h"

#include <climits>
#include <cstdint>
#include <span>
#include <string>

#include "io/keys.h"
#include "python/arguments.h"
#include "python/errors.h"
#include "python/py_ref.h"

namespace tarnwell::py {
namespace {

// An int for `key`. Keys below 2^63 go through the signed constructor, which has a
// shorter path for the common one- and two-digit values.
PyObject* new_int(std::uint64_t key) {
  if (key <= static_cast<std::uint64_t>(LLONG_MAX)) {
    return PyLong_FromLongLong(static_cast<long long>(key));
  }
  return PyLong_FromUnsignedLongLong(key);
}

}  // namespace

PyObject* read_keys_function(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    static const char* const kNames[] = {"path"};
    static const Signature kSignature = {"read_keys", kNames, 1, 1};
    PyObject* bound[1];
    if (!bind_fastcall(kSignature, args, nargs, kwnames, bound)) return nullptr;
    std::string path;
    if (!convert_text(bound[0], "path", &path)) return nullptr;

    // The ints are made here while the reader parses the next keys on its own thread.
    PyRef list = PyRef::steal(PyList_New(0));
    if (!list) return nullptr;
    bool failed = false;  // an int or the list could not grow; the exception is set
    const IoStatus read = tarnwell::read_keys_in_batches(
        path, [&](std::span<const std::uint64_t> keys) {
          for (const std::uint64_t key : keys) {
            PyRef item = PyRef::steal(new_int(key));
            if (!item || PyList_Append(list.get(), item.get()) != 0) {
              failed = true;
              return false;
            }
          }
          return true;
        });
    if (failed) return nullptr;
    if (!read.ok()) return raise_io_error(read.error());
    return list.release();
  });
}

}  // namespace tarnwell::py
