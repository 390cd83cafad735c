// Argument binding and conversion for every callable of the module, with the
// interpreter's own wording for binding errors. Call with the interpreter lock held.
// Every function that returns bool returns false with a Python exception set on failure.
#ifndef TARNWELL_PYTHON_ARGUMENTS_H_
#define TARNWELL_PYTHON_ARGUMENTS_H_

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "python/integer_buffer.h"

namespace tarnwell::py {

// The parameters of one callable. Every parameter may be given by position or keyword;
// the first `required` are required, the rest optional.
struct Signature {
  const char* qualified_name;  // as shown in messages: "Store.fetch", "read_keys"
  const char* const* names;
  std::size_t count;
  std::size_t required;
};

// Binds the arguments of a METH_FASTCALL | METH_KEYWORDS call. On success bound[i] is a
// borrowed reference to the argument of parameter i, or null for an omitted optional one.
bool bind_fastcall(const Signature& signature, PyObject* const* args, Py_ssize_t nargs,
                   PyObject* kwnames, PyObject** bound);

// The same for a call that arrives as a tuple and a dict (a type's tp_new).
bool bind_tuple_and_dict(const Signature& signature, PyObject* args, PyObject* kwargs,
                         PyObject** bound);

// Conversions. `name` is the parameter's name; a TypeError gets the prefix
// "argument '{name}': " with the original exception as its __cause__.
bool convert_text(PyObject* object, const char* name, std::string* out);
bool convert_u64(PyObject* object, const char* name, std::uint64_t* out);
bool convert_u32(PyObject* object, const char* name, std::uint32_t* out);
bool convert_u64_sequence(PyObject* object, const char* name, std::vector<std::uint64_t>* out);
bool convert_u32_sequence(PyObject* object, const char* name, std::vector<std::uint32_t>* out);
// Rows of unsigned 32-bit values: a two-dimensional integer buffer gives its rows (see
// read_integer_matrix); anything else is one row, converted as by convert_u32_sequence.
// An item that is no value raises what it raises as an element of a sequence.
bool convert_u32_rows(PyObject* object, const char* name, IntegerMatrix* out);

// Raises the type-test TypeError "'{type}' object cannot be converted to '{target}'" for
// `object` (without an argument prefix). Always returns false.
bool raise_type_test_error(PyObject* object, const char* target);

}  // namespace tarnwell::py

#endif  // TARNWELL_PYTHON_ARGUMENTS_H_
