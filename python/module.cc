// _tarnwell: module initialisation. One module object per process, created by the first
// interpreter that imports it; any other interpreter is refused.
//
//   import _tarnwell
//   _tarnwell.Store(dir, shards, rows_per_shard, width, threads=32)
//   _tarnwell.View(path)
//   _tarnwell.read_keys(path) -> list[int]
//   _tarnwell.abi_version() -> 1
//   _tarnwell.rowids_for_seq(tokens, ple_spec) -> list[list[int]]
//   _tarnwell.rowids_for_seq_with_history(history, tokens, ple_spec) -> list[list[int]]
#include <Python.h>

#include <atomic>
#include <cstdint>

#include "python/keys_function.h"
#include "python/py_ref.h"
#include "python/rowids_functions.h"
#include "python/store_type.h"
#include "python/view_type.h"

namespace tarnwell::py {
namespace {

constexpr long kAbiVersion = 1;

// The identifier of the first interpreter that initialised the module, or -1.
std::atomic<std::int64_t> g_owner_interpreter{-1};
// The module object, created once; touched only with the interpreter lock held.
PyObject* g_module = nullptr;

PyObject* abi_version(PyObject*, PyObject*) { return PyLong_FromLong(kAbiVersion); }

// Module functions in the order they become attributes.
PyMethodDef kModuleFunctions[] = {
    {"read_keys", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(read_keys_function)),
     METH_FASTCALL | METH_KEYWORDS, kReadKeysDoc},
    {"abi_version", abi_version, METH_NOARGS, "abi_version()\n--\n\n"},
    {"rowids_for_seq",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(rowids_for_seq_function)),
     METH_FASTCALL | METH_KEYWORDS, kRowidsForSeqDoc},
    {"rowids_for_seq_with_history",
     reinterpret_cast<PyCFunction>(
         reinterpret_cast<void (*)()>(rowids_for_seq_with_history_function)),
     METH_FASTCALL | METH_KEYWORDS, kRowidsForSeqWithHistoryDoc},
    {nullptr, nullptr, 0, nullptr},
};

// m_size 0, not -1: an interpreter that imports a module with m_size -1 gets a copy of
// the first interpreter's module without running PyInit, so the refusal below would
// never run.
PyModuleDef g_module_def = {
    /*m_base=*/PyModuleDef_HEAD_INIT,
    /*m_name=*/"_tarnwell",
    /*m_doc=*/"",
    /*m_size=*/0,
    /*m_methods=*/nullptr,
    /*m_slots=*/nullptr,
    /*m_traverse=*/nullptr,
    /*m_clear=*/nullptr,
    /*m_free=*/nullptr,
};

bool add_type(PyObject* module, const char* name, PyObject* (*make_type)()) {
  PyRef type = PyRef::steal(make_type());
  return type && PyModule_AddObjectRef(module, name, type.get()) == 0;
}

// The module body: classes first, then the functions.
bool run_module_body(PyObject* module) {
  if (!add_type(module, "Store", store_type)) return false;
  if (!add_type(module, "View", view_type)) return false;
  return PyModule_AddFunctions(module, kModuleFunctions) == 0;
}

PyObject* init_module() {
  const std::int64_t interpreter = PyInterpreterState_GetID(PyInterpreterState_Get());
  if (interpreter < 0) return nullptr;
  std::int64_t owner = -1;
  if (!g_owner_interpreter.compare_exchange_strong(owner, interpreter) &&
      owner != interpreter) {
    PyErr_SetString(PyExc_ImportError,
                    "_tarnwell does not support sub-interpreters: it can be imported by "
                    "one interpreter per process");
    return nullptr;
  }
  if (g_module != nullptr) {
    Py_INCREF(g_module);
    return g_module;
  }
  PyRef module = PyRef::steal(PyModule_Create(&g_module_def));
  if (!module || !run_module_body(module.get())) return nullptr;
  g_module = module.release();
  Py_INCREF(g_module);
  return g_module;
}

}  // namespace
}  // namespace tarnwell::py

PyMODINIT_FUNC PyInit__tarnwell() { return tarnwell::py::init_module(); }
