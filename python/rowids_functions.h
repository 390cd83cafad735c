// The module functions that turn token sequences into row ids. All are
// METH_FASTCALL | METH_KEYWORDS entry points; call with the interpreter lock held.
// rowids_for_seq and rowids_for_seq_with_history keep it throughout; rowids_into releases
// it while it hashes a long input. They touch no shared state.
#ifndef TARNWELL_PYTHON_ROWIDS_FUNCTIONS_H_
#define TARNWELL_PYTHON_ROWIDS_FUNCTIONS_H_

#include <Python.h>

namespace tarnwell::py {

// The doc strings, which carry the signatures the interpreter shows.
inline constexpr const char* kRowidsForSeqDoc = "rowids_for_seq(tokens, ple_spec)\n--\n\n";
inline constexpr const char* kRowidsForSeqWithHistoryDoc =
    "rowids_for_seq_with_history(history, tokens, ple_spec)\n--\n\n";
inline constexpr const char* kRowidsIntoDoc =
    "rowids_into(tokens, ple_spec, out, history=0)\n--\n\n";

// rowids_for_seq(tokens, ple_spec) -> list[list[int]]
PyObject* rowids_for_seq_function(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                                  PyObject* kwnames);

// rowids_for_seq_with_history(history, tokens, ple_spec) -> list[list[int]]
PyObject* rowids_for_seq_with_history_function(PyObject* module, PyObject* const* args,
                                               Py_ssize_t nargs, PyObject* kwnames);

// rowids_into(tokens, ple_spec, out, history=0) -> int: the row ids of one token sequence,
// or of each row of a two-dimensional token array, written into `out` as native unsigned
// 64-bit integers; returns their number.
PyObject* rowids_into_function(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames);

}  // namespace tarnwell::py

#endif  // TARNWELL_PYTHON_ROWIDS_FUNCTIONS_H_
