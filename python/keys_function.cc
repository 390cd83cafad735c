// read_keys: the Python face of the key list reader.
//
//   def read_keys(path: str) -> list[int]
#include "python/keys_function.h"

#include <cstdint>
#include <string>
#include <vector>

#include "io/keys.h"
#include "python/arguments.h"
#include "python/errors.h"
#include "python/py_ref.h"

namespace tarnwell::py {

PyObject* read_keys_function(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    static const char* const kNames[] = {"path"};
    static const Signature kSignature = {"read_keys", kNames, 1, 1};
    PyObject* bound[1];
    if (!bind_fastcall(kSignature, args, nargs, kwnames, bound)) return nullptr;
    std::string path;
    if (!convert_text(bound[0], "path", &path)) return nullptr;

    IoResult<std::vector<std::uint64_t>> keys = tarnwell::read_keys(path);
    if (!keys.ok()) return raise_io_error(keys.error());

    const std::vector<std::uint64_t>& values = keys.value();
    PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(values.size())));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < values.size(); ++i) {
      PyObject* item = PyLong_FromUnsignedLongLong(values[i]);
      if (item == nullptr) return nullptr;  // the list, partly filled, is released
      PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item);  // steals `item`
    }
    return list.release();
  });
}

}  // namespace tarnwell::py
