// _tarnwell: module initialisation. One module object per interpreter life, created by the
// first interpreter that imports it; any other interpreter is refused while that one
// lives. A program that finalises the interpreter and initialises a new one gets a new
// module, with new types, in the new interpreter.
//
//   import _tarnwell
//   _tarnwell.Store(dir, shards, rows_per_shard, width, threads=32)
//   _tarnwell.View(path)
//   _tarnwell.read_keys(path) -> list[int]
//   _tarnwell.abi_version() -> 1
//   _tarnwell.rowids_for_seq(tokens, ple_spec) -> list[list[int]]
//   _tarnwell.rowids_for_seq_with_history(history, tokens, ple_spec) -> list[list[int]]
//   _tarnwell.rowids_into(tokens, ple_spec, out, history=0) -> int
#include <Python.h>

#include <atomic>
#include <cstdint>

#include "python/buffer_exporters.h"
#include "python/errors.h"
#include "python/keys_function.h"
#include "python/py_ref.h"
#include "python/rowids_functions.h"
#include "python/store_type.h"
#include "python/view_type.h"

namespace tarnwell::py {
namespace {

constexpr long kAbiVersion = 1;

// The identifier of the first interpreter that initialised the module in this interpreter
// life, or -1.
std::atomic<std::int64_t> g_owner_interpreter{-1};
// The module object, created once per interpreter life; touched only with the interpreter
// lock held, or by end_interpreter_life once no interpreter runs.
PyObject* g_module = nullptr;
// Whether end_interpreter_life is registered to run when this life ends.
bool g_life_end_registered = false;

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
    {"rowids_into",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(rowids_into_function)),
     METH_FASTCALL | METH_KEYWORDS, kRowidsIntoDoc},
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

// Forgets every Python object the binding keeps between calls: the module, its types, the
// internal-fault class, the buffer exporters recognised. Runs at the very end of
// Py_FinalizeEx, when no Python code runs any more and the objects' interpreter is gone,
// so they are dropped, not released. An interpreter initialised later in the same process
// then gets a module of its own instead of the finalised one, whose attributes are None.
void end_interpreter_life() {
  g_module = nullptr;
  forget_store_type();
  forget_view_type();
  forget_internal_fault_class();
  forget_recognised_exporters();
  g_life_end_registered = false;
  g_owner_interpreter.store(-1);
}

PyObject* init_module() {
  const std::int64_t interpreter = PyInterpreterState_GetID(PyInterpreterState_Get());
  if (interpreter < 0) return nullptr;
  std::int64_t owner = -1;
  if (!g_owner_interpreter.compare_exchange_strong(owner, interpreter) &&
      owner != interpreter) {
    PyErr_SetString(PyExc_ImportError,
                    "_tarnwell does not support sub-interpreters: it can be imported only "
                    "by the interpreter that imported it first");
    return nullptr;
  }
  if (g_module != nullptr) {
    Py_INCREF(g_module);
    return g_module;
  }
  // Registered before anything is created, so that nothing made here can outlive its
  // interpreter's life unnoticed. The system runs registered functions once, then forgets
  // them, so each life registers anew.
  if (!g_life_end_registered) {
    if (Py_AtExit(end_interpreter_life) != 0) {
      PyErr_SetString(PyExc_ImportError,
                      "_tarnwell cannot register its clean-up for the end of the interpreter: "
                      "Py_AtExit has no room left");
      return nullptr;
    }
    g_life_end_registered = true;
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
