// Argument binding and the conversion rules shared by every callable.
#include "python/arguments.h"

#include <limits>
#include <stdexcept>

#include "python/integer_buffer.h"
#include "python/py_ref.h"
#include "python/saved_error.h"

namespace tarnwell::py {
namespace {

// Appends "'a'", "'a' and 'b'" or "'a', 'b', and 'c'" as the interpreter lists the
// names of missing parameters.
std::string quoted_list(const std::vector<const char*>& names) {
  std::string text;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) {
      if (names.size() > 2) text += ",";
      text += (i + 1 == names.size()) ? " and " : " ";
    }
    text += "'";
    text += names[i];
    text += "'";
  }
  return text;
}

bool raise_surplus(const Signature& signature, Py_ssize_t given) {
  const std::size_t optional = signature.count - signature.required;
  std::string takes;
  if (optional > 0) {
    takes = "from " + std::to_string(signature.required) + " to " +
            std::to_string(signature.count);
  } else {
    takes = std::to_string(signature.count);
  }
  const bool plural = signature.count != 1 || optional > 0;
  PyErr_Format(PyExc_TypeError, "%s() takes %s positional argument%s but %zd %s given",
               signature.qualified_name, takes.c_str(), plural ? "s" : "", given,
               given == 1 ? "was" : "were");
  return false;
}

// The common binding: `positional` holds nargs borrowed objects; keyword names and
// values come as parallel arrays of borrowed objects.
bool bind(const Signature& signature, PyObject* const* positional, Py_ssize_t nargs,
          PyObject* const* keyword_names, PyObject* const* keyword_values, Py_ssize_t nkw,
          PyObject** bound) {
  for (std::size_t i = 0; i < signature.count; ++i) bound[i] = nullptr;
  const Py_ssize_t taken = nargs < static_cast<Py_ssize_t>(signature.count)
                               ? nargs
                               : static_cast<Py_ssize_t>(signature.count);
  for (Py_ssize_t i = 0; i < taken; ++i) bound[i] = positional[i];

  for (Py_ssize_t k = 0; k < nkw; ++k) {
    PyObject* key = keyword_names[k];
    if (!PyUnicode_Check(key)) {
      PyErr_Format(PyExc_TypeError, "%s() keywords must be strings", signature.qualified_name);
      return false;
    }
    std::size_t index = signature.count;
    for (std::size_t i = 0; i < signature.count; ++i) {
      if (PyUnicode_CompareWithASCIIString(key, signature.names[i]) == 0) {
        index = i;
        break;
      }
    }
    if (index == signature.count) {
      PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'",
                   signature.qualified_name, key);
      return false;
    }
    if (bound[index] != nullptr) {
      PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'",
                   signature.qualified_name, signature.names[index]);
      return false;
    }
    bound[index] = keyword_values[k];
  }

  if (nargs > static_cast<Py_ssize_t>(signature.count)) return raise_surplus(signature, nargs);

  std::vector<const char*> missing;
  for (std::size_t i = 0; i < signature.required; ++i) {
    if (bound[i] == nullptr) missing.push_back(signature.names[i]);
  }
  if (!missing.empty()) {
    PyErr_Format(PyExc_TypeError, "%s() missing %zu required positional argument%s: %s",
                 signature.qualified_name, missing.size(), missing.size() == 1 ? "" : "s",
                 quoted_list(missing).c_str());
    return false;
  }
  return true;
}

// A TypeError raised while converting argument `name` is replaced by a new
// TypeError "argument '{name}': {message}" whose __cause__ is the original.
void add_argument_prefix(const char* name) {
  if (!PyErr_ExceptionMatches(PyExc_TypeError)) return;
  PyRef original = SavedError().take();

  PyRef text = PyRef::steal(PyObject_Str(original.get()));
  if (!text) return;
  PyRef message = PyRef::steal(PyUnicode_FromFormat("argument '%s': %U", name, text.get()));
  if (!message) return;
  PyRef prefixed =
      PyRef::steal(PyObject_CallFunctionObjArgs(PyExc_TypeError, message.get(), nullptr));
  if (!prefixed) return;
  PyException_SetCause(prefixed.get(), original.release());  // steals the reference
  PyErr_SetObject(PyExc_TypeError, prefixed.get());
}

// An unsigned 64-bit value from an int (of any int type); no prefix.
bool int_to_u64(PyObject* integer, std::uint64_t* out) {
  const unsigned long long value = PyLong_AsUnsignedLongLong(integer);
  if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
  *out = value;
  return true;
}

// An unsigned 64-bit value from any int, or any object with __index__; no prefix.
bool to_u64(PyObject* object, std::uint64_t* out) {
  if (PyLong_Check(object)) return int_to_u64(object, out);
  PyRef index = PyRef::steal(PyNumber_Index(object));
  if (!index) return false;
  return int_to_u64(index.get(), out);
}

bool narrow_to_u32(std::uint64_t wide, std::uint32_t* out) {
  if (wide > std::numeric_limits<std::uint32_t>::max()) {
    PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
    return false;
  }
  *out = static_cast<std::uint32_t>(wide);
  return true;
}

// An unsigned 32-bit value; no prefix.
bool to_u32(PyObject* object, std::uint32_t* out) {
  std::uint64_t wide;
  return to_u64(object, &wide) && narrow_to_u32(wide, out);
}

inline bool to_element(PyObject* object, std::uint64_t* out) { return to_u64(object, out); }
inline bool to_element(PyObject* object, std::uint32_t* out) { return to_u32(object, out); }

// The conversion of an exact int, the element of nearly every request: no type test
// beyond the one already made, no Python code run.
inline bool exact_int_to_element(PyObject* integer, std::uint64_t* out) {
  return int_to_u64(integer, out);
}
inline bool exact_int_to_element(PyObject* integer, std::uint32_t* out) {
  std::uint64_t wide;
  return int_to_u64(integer, &wide) && narrow_to_u32(wide, out);
}

// Converts one borrowed element. An exact int runs no Python code; anything else may run
// __index__, which could drop the container's reference to it, so it is held meanwhile.
template <typename T>
bool convert_element(PyObject* item, std::vector<T>* out) {
  T value;
  if (PyLong_CheckExact(item)) {
    if (!exact_int_to_element(item, &value)) return false;
  } else {
    PyRef held = PyRef::borrow(item);
    if (!to_element(held.get(), &value)) return false;
  }
  out->push_back(value);
  return true;
}

// Raises the error the element conversion gives `item`, an int that a buffer holds and
// that is no element value. Returns false.
template <typename T>
bool raise_bad_buffer_item(PyObject* item) {
  T value;
  if (!exact_int_to_element(item, &value)) return false;
  throw std::logic_error("integer buffer: an item refused as out of range converts");
}

// A sequence of integers; a str is refused. A one-dimensional integer buffer of a known
// exporter is copied from its memory, and its first item that is no element value raises
// what that item raises as an element; any other format is converted from the first
// element like any other sequence (a memoryview whose iteration cannot unpack its format,
// and a buffer of two or more dimensions, are refused by the buffer reader instead). Lists
// and tuples are walked by index, which visits the same elements in the same order as
// their iterators (a list is re-measured at every step, as its iterator does); every other
// sequence is iterated.
template <typename T>
bool to_sequence(PyObject* object, std::vector<T>* out) {
  out->clear();
  if (PyUnicode_Check(object)) {
    PyErr_SetString(PyExc_TypeError, "a str cannot be taken as a sequence of integers");
    return false;
  }
  if (!PySequence_Check(object)) return raise_type_test_error(object, "Sequence");
  const BufferReading reading = read_integer_buffer(object, out);
  switch (reading.outcome) {
    case BufferReading::Outcome::kCopied:
      return true;
    case BufferReading::Outcome::kBadItem:
      return raise_bad_buffer_item<T>(reading.bad_item.get());
    case BufferReading::Outcome::kFailed:
      return false;
    case BufferReading::Outcome::kNotRead:
      break;
  }

  Py_ssize_t reported = PySequence_Size(object);
  if (reported < 0) {
    PyErr_Clear();
    reported = 0;
  }
  // The reported length only sizes the first reservation; a made-up huge length must
  // not turn into a huge allocation.
  constexpr Py_ssize_t kMaxReservation = Py_ssize_t{1} << 24;
  out->reserve(static_cast<std::size_t>(reported < kMaxReservation ? reported : kMaxReservation));

  if (PyList_CheckExact(object)) {
    // Only Python code can change the list, and only an element other than an exact int
    // runs any (its __index__): the length is measured again after each such element.
    Py_ssize_t size = PyList_Size(object);
    for (Py_ssize_t i = 0; i < size; ++i) {
      PyObject* item = PyList_GetItem(object, i);
      const bool runs_no_code = PyLong_CheckExact(item);
      if (!convert_element(item, out)) return false;
      if (!runs_no_code) size = PyList_Size(object);
    }
    return true;
  }
  if (PyTuple_CheckExact(object)) {
    const Py_ssize_t size = PyTuple_Size(object);
    for (Py_ssize_t i = 0; i < size; ++i) {
      if (!convert_element(PyTuple_GetItem(object, i), out)) return false;
    }
    return true;
  }
  PyRef iterator = PyRef::steal(PyObject_GetIter(object));
  if (!iterator) return false;
  while (PyRef item = PyRef::steal(PyIter_Next(iterator.get()))) {
    if (!convert_element(item.get(), out)) return false;
  }
  return !PyErr_Occurred();
}

}  // namespace

bool raise_type_test_error(PyObject* object, const char* target) {
  PyRef type_name = PyRef::steal(PyType_GetName(Py_TYPE(object)));
  if (!type_name) return false;
  PyErr_Format(PyExc_TypeError, "'%U' object cannot be converted to '%s'", type_name.get(),
               target);
  return false;
}

bool bind_fastcall(const Signature& signature, PyObject* const* args, Py_ssize_t nargs,
                   PyObject* kwnames, PyObject** bound) {
  const Py_ssize_t nkw = kwnames ? PyTuple_Size(kwnames) : 0;
  std::vector<PyObject*> names(static_cast<std::size_t>(nkw));
  for (Py_ssize_t k = 0; k < nkw; ++k) names[k] = PyTuple_GetItem(kwnames, k);
  // Keyword values follow the positional arguments in the fast-call array.
  return bind(signature, args, nargs, names.data(), args + nargs, nkw, bound);
}

bool bind_tuple_and_dict(const Signature& signature, PyObject* args, PyObject* kwargs,
                         PyObject** bound) {
  const Py_ssize_t nargs = PyTuple_Size(args);
  std::vector<PyObject*> positional(static_cast<std::size_t>(nargs));
  for (Py_ssize_t i = 0; i < nargs; ++i) positional[i] = PyTuple_GetItem(args, i);
  std::vector<PyObject*> names;
  std::vector<PyObject*> values;
  if (kwargs != nullptr) {
    Py_ssize_t position = 0;
    PyObject* key;
    PyObject* value;
    while (PyDict_Next(kwargs, &position, &key, &value)) {
      names.push_back(key);
      values.push_back(value);
    }
  }
  return bind(signature, positional.data(), nargs, names.data(), values.data(),
              static_cast<Py_ssize_t>(names.size()), bound);
}

bool convert_text(PyObject* object, const char* name, std::string* out) {
  if (!PyType_HasFeature(Py_TYPE(object), Py_TPFLAGS_UNICODE_SUBCLASS)) {
    raise_type_test_error(object, "str");
    add_argument_prefix(name);
    return false;
  }
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(object, &size);
  if (utf8 == nullptr) return false;  // lone surrogates: the interpreter's exception
  out->assign(utf8, static_cast<std::size_t>(size));
  return true;
}

bool convert_u64(PyObject* object, const char* name, std::uint64_t* out) {
  if (to_u64(object, out)) return true;
  add_argument_prefix(name);
  return false;
}

bool convert_u32(PyObject* object, const char* name, std::uint32_t* out) {
  if (to_u32(object, out)) return true;
  add_argument_prefix(name);
  return false;
}

bool convert_u64_sequence(PyObject* object, const char* name, std::vector<std::uint64_t>* out) {
  if (to_sequence(object, out)) return true;
  add_argument_prefix(name);
  return false;
}

bool convert_u32_sequence(PyObject* object, const char* name, std::vector<std::uint32_t>* out) {
  if (to_sequence(object, out)) return true;
  add_argument_prefix(name);
  return false;
}

bool convert_u32_rows(PyObject* object, const char* name, IntegerMatrix* out) {
  const BufferReading reading = read_integer_matrix(object, out);
  switch (reading.outcome) {
    case BufferReading::Outcome::kCopied:
      return true;
    case BufferReading::Outcome::kBadItem:
      raise_bad_buffer_item<std::uint32_t>(reading.bad_item.get());
      add_argument_prefix(name);
      return false;
    case BufferReading::Outcome::kFailed:
      add_argument_prefix(name);
      return false;
    case BufferReading::Outcome::kNotRead:
      break;
  }
  if (!convert_u32_sequence(object, name, &out->items)) return false;
  out->rows = 1;
  out->columns = out->items.size();
  return true;
}

}  // namespace tarnwell::py
