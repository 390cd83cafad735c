// Exception mapping: IoError to OSError, faults to the internal-fault class.
#include "python/errors.h"

#include <string>

#include "python/py_ref.h"

namespace tarnwell::py {
namespace {

constexpr const char* kGenericFault = "internal fault in _tarnwell";

// Created on first use and kept for the interpreter's life, until
// forget_internal_fault_class(). Only touched with the interpreter lock held.
PyObject* g_internal_fault_class = nullptr;

PyObject* internal_fault_class() {
  if (g_internal_fault_class == nullptr) {
    g_internal_fault_class = PyErr_NewExceptionWithDoc(
        "_tarnwell.InternalFault",
        "A broken invariant or failed job inside _tarnwell. Derives from BaseException so "
        "that ordinary `except Exception` handlers let it pass.",
        PyExc_BaseException, nullptr);
  }
  return g_internal_fault_class;
}

// Text from the core is UTF-8 by convention; anything else is shown, not refused.
PyRef decode(const std::string& text) {
  return PyRef::steal(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()),
                                           "replace"));
}

}  // namespace

PyObject* raise_io_error(const IoError& error) {
  PyRef text = decode(error.message());
  if (!text) return nullptr;
  PyErr_SetObject(PyExc_OSError, text.get());
  return nullptr;
}

void forget_internal_fault_class() { g_internal_fault_class = nullptr; }

PyObject* raise_internal_fault(const char* message) {
  PyObject* fault_class = internal_fault_class();
  if (fault_class == nullptr) return nullptr;
  PyRef text = decode(message != nullptr && *message != '\0' ? message : kGenericFault);
  if (!text) return nullptr;
  PyErr_SetObject(fault_class, text.get());
  return nullptr;
}

}  // namespace tarnwell::py
