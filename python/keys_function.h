// The module function read_keys(path): the keys of a key list file as a list of ints.
// Call with the interpreter lock held; it is released while the file is read and parsed,
// and taken back to make the list.
#ifndef TARNWELL_PYTHON_KEYS_FUNCTION_H_
#define TARNWELL_PYTHON_KEYS_FUNCTION_H_

#include <Python.h>

namespace tarnwell::py {

// The doc string, which carries the signature the interpreter shows.
inline constexpr const char* kReadKeysDoc = "read_keys(path)\n--\n\n";

// read_keys(path) -> list[int], called as METH_FASTCALL | METH_KEYWORDS.
PyObject* read_keys_function(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames);

}  // namespace tarnwell::py

#endif  // TARNWELL_PYTHON_KEYS_FUNCTION_H_
