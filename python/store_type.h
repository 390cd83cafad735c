// The Python class Store: one open core Store per instance. Instances are not bound to a
// thread; any thread holding the interpreter lock may call them.
#ifndef TARNWELL_PYTHON_STORE_TYPE_H_
#define TARNWELL_PYTHON_STORE_TYPE_H_

#include <Python.h>

namespace tarnwell::py {

// Creates the Store type on first call and returns a new reference to it on every call.
PyObject* store_type();

}  // namespace tarnwell::py

#endif  // TARNWELL_PYTHON_STORE_TYPE_H_
