// Creation of the module's heap types. Call with the interpreter lock held.
#ifndef TARNWELL_PYTHON_HEAP_TYPE_H_
#define TARNWELL_PYTHON_HEAP_TYPE_H_

#include <Python.h>

namespace tarnwell::py {

// Creates a type from `spec`, whose name is a bare class name, and sets its __module__
// to "_tarnwell". The interpreter warns about a bare name ("builtin type X has no
// __module__ attribute"), which `-W error` would turn into an import failure, so the
// type is created under a warnings filter that ignores exactly that warning.
// Returns a new reference, or null with an exception set.
PyObject* create_heap_type(PyType_Spec* spec);

// Frees an instance of one of the module's types: the base object type's tp_free, then
// the reference every heap-type instance holds on its type.
void free_instance(PyObject* self);

}  // namespace tarnwell::py

#endif  // TARNWELL_PYTHON_HEAP_TYPE_H_
