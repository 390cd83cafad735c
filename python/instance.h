// CoreType: the instance life shared by the module's types, each the Python face of one
// core object (a Store, a View): the lazily created type, the `self` type test, the
// placement of the core object in a new instance, and its destruction with the instance.
// Call with the interpreter lock held.
#ifndef TARNWELL_PYTHON_INSTANCE_H_
#define TARNWELL_PYTHON_INSTANCE_H_

#include <Python.h>

#include <memory>
#include <new>
#include <utility>

#include "python/arguments.h"
#include "python/heap_type.h"

namespace tarnwell::py {

// What an instance keeps beside its core object when the type needs nothing more.
struct NoExtra {};

template <typename Core, typename Extra = NoExtra>
class CoreType {
 public:
  // The instance layout: `basicsize` of the type's spec is sizeof(Object).
  struct Object {
    PyObject_HEAD
    // Set once by make_instance and never changed; destroyed with the instance, which
    // closes the core object's files.
    std::unique_ptr<Core> core;
    Extra extra;
  };

  // `name` is the class name that the type test's TypeError shows.
  explicit constexpr CoreType(const char* name) : name_(name) {}
  CoreType(const CoreType&) = delete;
  CoreType& operator=(const CoreType&) = delete;

  // Promise: a new reference to the type made from `spec`, created on the first call of an
  // interpreter life and kept until forget(); null with an exception set when it cannot
  // be created.
  PyObject* type(PyType_Spec* spec) {
    if (type_ == nullptr) {
      type_ = create_heap_type(spec);
      if (type_ == nullptr) return nullptr;
    }
    Py_INCREF(type_);
    return type_;
  }

  // Drops the type without releasing it, once its interpreter has been finalised.
  void forget() { type_ = nullptr; }

  // Promise: `self` as an instance of this type (methods may be called unbound), or null
  // with the type-test TypeError "'{type}' object cannot be converted to '{name}'" set.
  Object* instance_of(PyObject* self) const {
    if (type_ == nullptr || !PyObject_TypeCheck(self, reinterpret_cast<PyTypeObject*>(type_))) {
      raise_type_test_error(self, name_);
      return nullptr;
    }
    return reinterpret_cast<Object*>(self);
  }

  // Promise: a new instance of `type` (this type or a subclass) holding `core` and
  // `extra`, or null with an exception set, `core` then destroyed on the way out (closing
  // its files at once). The core object is made before the instance for that reason.
  static PyObject* make_instance(PyTypeObject* type, std::unique_ptr<Core> core,
                                 Extra extra = {}) {
    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
    if (alloc == nullptr) alloc = PyType_GenericAlloc;
    PyObject* self = alloc(type, 0);
    if (self == nullptr) return nullptr;
    auto* object = reinterpret_cast<Object*>(self);
    new (&object->core) std::unique_ptr<Core>(std::move(core));
    new (&object->extra) Extra(std::move(extra));
    return self;
  }

  // The type's tp_dealloc, or its last step: destroys the core object and frees the
  // instance.
  static void destroy_instance(PyObject* self) {
    auto* object = reinterpret_cast<Object*>(self);
    object->extra.~Extra();
    object->core.~unique_ptr();
    free_instance(self);
  }

 private:
  const char* name_;
  // Created once per interpreter life, kept until forget().
  PyObject* type_ = nullptr;
};

}  // namespace tarnwell::py

#endif  // TARNWELL_PYTHON_INSTANCE_H_
