// Recognising numpy.ndarray and array.array by name, without importing their modules,
// and memoryview and bytes by their type objects.
#include "python/buffer_exporters.h"

#include "python/py_ref.h"

namespace tarnwell::py {
namespace {

bool unicode_equals(PyObject* text, const char* expected) {
  return text != nullptr && PyUnicode_Check(text) &&
         PyUnicode_CompareWithASCIIString(text, expected) == 0;
}

// A class statement makes a heap type, whatever name and __module__ it gives itself, so a
// static type named like one of numpy's is numpy's own.
bool is_static_type_of_module(PyTypeObject* type, const char* module) {
  if (PyType_GetFlags(type) & Py_TPFLAGS_HEAPTYPE) return false;
  PyRef module_name =
      PyRef::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), "__module__"));
  return unicode_equals(module_name.get(), module);
}

// array.array is a heap type made from a spec by its module; a class written in Python has
// no defining module, so it cannot pass for it.
bool is_type_of_extension_module(PyTypeObject* type, const char* module) {
  PyObject* defining_module = PyType_GetModule(type);  // borrowed
  if (defining_module == nullptr) return false;
  PyRef module_name = PyRef::steal(PyModule_GetNameObject(defining_module));
  return unicode_equals(module_name.get(), module);
}

// One type of another extension, recognised the first time an instance comes by. The
// type found is kept with a strong reference that is never released: the module is
// refused in sub-interpreters, so one answer serves the interpreter's whole life, and a
// release by a static destructor would run after the interpreter has finalised. forget()
// drops the answer once that life has ended. Touched only with the interpreter lock held.
class RecognisedType {
 public:
  using Proof = bool (*)(PyTypeObject* type, const char* module);

  RecognisedType(const char* module, const char* name, Proof proof)
      : module_(module), name_(name), proof_(proof) {}
  RecognisedType(const RecognisedType&) = delete;
  RecognisedType& operator=(const RecognisedType&) = delete;

  bool is_recognised(PyTypeObject* type) const { return as_object(type) == type_; }

  // Drops the type found, without releasing it: its interpreter has been finalised.
  void forget() { type_ = nullptr; }

  // Whether `type` is the one named, recognising it now if it was not seen before. Once
  // one type is recognised, every other type is refused.
  bool recognise(PyTypeObject* type) {
    if (as_object(type) == type_) return true;
    if (type_ != nullptr || !has_name_and_proof(type)) {
      PyErr_Clear();
      return false;
    }
    type_ = as_object(type);
    Py_INCREF(type_);
    return true;
  }

 private:
  bool has_name_and_proof(PyTypeObject* type) const {
    // Only the plain metaclass: any other could run Python code on attribute lookups.
    if (!Py_IS_TYPE(as_object(type), &PyType_Type)) return false;
    PyRef type_name = PyRef::steal(PyType_GetName(type));
    return unicode_equals(type_name.get(), name_) && proof_(type, module_);
  }

  static PyObject* as_object(PyTypeObject* type) { return reinterpret_cast<PyObject*>(type); }

  const char* module_;
  const char* name_;
  Proof proof_;
  PyObject* type_ = nullptr;  // strong reference once recognised, see above
};

RecognisedType& numpy_array_type() {
  static RecognisedType type("numpy", "ndarray", is_static_type_of_module);
  return type;
}

RecognisedType& array_module_array_type() {
  static RecognisedType type("array", "array", is_type_of_extension_module);
  return type;
}

}  // namespace

void forget_recognised_exporters() {
  numpy_array_type().forget();
  array_module_array_type().forget();
}

BufferExporter buffer_exporter_of(PyObject* object) {
  if (PyBytes_CheckExact(object)) return BufferExporter::kBytes;
  if (Py_IS_TYPE(object, &PyMemoryView_Type)) return BufferExporter::kMemoryView;
  PyTypeObject* type = Py_TYPE(object);
  RecognisedType& numpy_array = numpy_array_type();
  RecognisedType& array_module_array = array_module_array_type();
  if (numpy_array.is_recognised(type)) return BufferExporter::kNumpyArray;
  if (array_module_array.is_recognised(type)) return BufferExporter::kArrayModuleArray;
  // Looking at names costs more than a pointer comparison; objects without a buffer, such
  // as ranges and generators, never pay it.
  if (!PyObject_CheckBuffer(object)) return BufferExporter::kOther;
  if (numpy_array.recognise(type)) return BufferExporter::kNumpyArray;
  if (array_module_array.recognise(type)) return BufferExporter::kArrayModuleArray;
  return BufferExporter::kOther;
}

}  // namespace tarnwell::py
