// The Python class Store: one open core Store per instance. Instances are not bound to a
// thread; any thread holding the interpreter lock may call them.
#ifndef TARNWELL_PYTHON_STORE_TYPE_H_
#define TARNWELL_PYTHON_STORE_TYPE_H_

#include <Python.h>

namespace tarnwell::py {

// Creates the Store type on first call and returns a new reference to it on every call.
PyObject* store_type();

// Forgets the Store type without releasing it: called once the interpreter that made it
// has been finalised (module.cc), so that the next store_type() makes one for the next.
void forget_store_type();

}  // namespace tarnwell::py

#endif  // TARNWELL_PYTHON_STORE_TYPE_H_
