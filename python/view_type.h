// The Python class View: one open core View per instance, bound to the thread that
// created it. Every method refuses other threads; all of them keep the interpreter lock.
#ifndef TARNWELL_PYTHON_VIEW_TYPE_H_
#define TARNWELL_PYTHON_VIEW_TYPE_H_

#include <Python.h>

namespace tarnwell::py {

// Creates the View type on first call and returns a new reference to it on every call.
PyObject* view_type();

// Forgets the View type without releasing it: called once the interpreter that made it
// has been finalised (module.cc), so that the next view_type() makes one for the next.
void forget_view_type();

}  // namespace tarnwell::py

#endif  // TARNWELL_PYTHON_VIEW_TYPE_H_
