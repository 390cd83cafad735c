// Heap type creation under a narrowly scoped warnings filter.
#include "python/heap_type.h"

#include "python/py_ref.h"
#include "python/saved_error.h"

namespace tarnwell::py {

PyObject* create_heap_type(PyType_Spec* spec) {
  PyRef warnings = PyRef::steal(PyImport_ImportModule("warnings"));
  if (!warnings) return nullptr;
  PyRef catcher = PyRef::steal(PyObject_CallMethod(warnings.get(), "catch_warnings", nullptr));
  if (!catcher) return nullptr;
  PyRef entered = PyRef::steal(PyObject_CallMethod(catcher.get(), "__enter__", nullptr));
  if (!entered) return nullptr;

  PyRef type;
  PyRef filter = PyRef::steal(PyObject_CallMethod(
      warnings.get(), "filterwarnings", "ssO", "ignore",
      "builtin type \\w+ has no __module__ attribute", PyExc_DeprecationWarning));
  if (filter) type = PyRef::steal(PyType_FromSpec(spec));

  // Leave the warnings context on every path, keeping the first exception.
  PyRef exited;
  {
    const SavedError first;
    exited = PyRef::steal(
        PyObject_CallMethod(catcher.get(), "__exit__", "OOO", Py_None, Py_None, Py_None));
    if (first.saved()) return nullptr;  // `first` is put back, replacing any of __exit__
  }
  if (!exited || !type) return nullptr;

  PyRef module_name = PyRef::steal(PyUnicode_FromString("_tarnwell"));
  if (!module_name) return nullptr;
  if (PyObject_SetAttrString(type.get(), "__module__", module_name.get()) < 0) return nullptr;
  return type.release();
}

void free_instance(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  auto base_free = reinterpret_cast<freefunc>(PyType_GetSlot(&PyBaseObject_Type, Py_tp_free));
  base_free(self);
  Py_DECREF(type);
}

}  // namespace tarnwell::py
