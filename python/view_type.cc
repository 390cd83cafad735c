// View: the Python face of an open record view.
//
//   class View:
//       def __new__(cls, path: str) -> View
//       def len(self) -> int
//       def slot_bytes(self) -> int
//       def close(self) -> None             # does nothing; the file closes with the object
//       def read_record(self, index: int) -> bytes
//       def read_records(self, indices: Sequence[int]) -> bytes
//       def read_records_into(self, indices: Sequence[int], out: Buffer) -> int  # bytes written
//
// An instance belongs to the thread that created it: a method called from any other
// thread raises the internal fault and reads nothing.
#include "python/view_type.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "io/view.h"
#include "python/arguments.h"
#include "python/errors.h"
#include "python/instance.h"
#include "python/interpreter_lock.h"
#include "python/interrupt.h"
#include "python/output_buffer.h"
#include "python/py_ref.h"
#include "python/result_bytes.h"
#include "python/saved_error.h"

namespace tarnwell::py {
namespace {

constexpr const char* kSentToAnotherThread =
    "_tarnwell::View is unsendable, but sent to another thread";
constexpr const char* kDroppedOnAnotherThread =
    "_tarnwell::View is unsendable, but is being dropped on another thread";

// A number unique to the calling thread for the life of the process. Unlike a system
// thread id it is never handed to a later thread, so a view cannot pass as its dead
// owner's.
std::uint64_t current_thread_token() {
  static std::atomic<std::uint64_t> next_token{1};
  thread_local const std::uint64_t token = next_token.fetch_add(1, std::memory_order_relaxed);
  return token;
}

// What a view instance keeps beside its core view.
struct ViewOwner {
  std::uint64_t thread;  // current_thread_token() of the creating thread
};

// The type and its instances; the type is created once per interpreter life.
CoreType<tarnwell::View, ViewOwner> g_view("View");

// The type check and the thread binding: `self` must be a View and the calling thread its
// owner. Returns the core view, or null with TypeError or the internal fault set.
const tarnwell::View* core_of(PyObject* self) {
  const auto* object = g_view.instance_of(self);
  if (object == nullptr) return nullptr;
  if (object->extra.thread != current_thread_token()) {
    raise_internal_fault(kSentToAnotherThread);
    return nullptr;
  }
  return object->core.get();
}

// The texts of a result too large for a bytes object, for one record and for many.
constexpr ResultTooLarge kTooLarge = {"%llu records of %llu bytes do not fit in a bytes object",
                                      "a result of %llu bytes does not fit in a bytes object"};

PyObject* view_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const char* const kNames[] = {"path"};
    static const Signature kSignature = {"View.__new__", kNames, 1, 1};
    PyObject* bound[1];
    if (!bind_tuple_and_dict(kSignature, args, kwargs, bound)) return nullptr;
    std::string path;
    if (!convert_text(bound[0], "path", &path)) return nullptr;

    IoResult<tarnwell::View> opened = tarnwell::View::open(path);
    if (!opened.ok()) return raise_io_error(opened.error());
    return g_view.make_instance(type,
                                std::make_unique<tarnwell::View>(std::move(opened).value()),
                                ViewOwner{current_thread_token()});
  });
}

// Reports a view dropped by a thread that does not own it through the unraisable hook,
// keeping any exception already in flight. The data file is closed all the same: the
// view is never used again, and leaving it open would leak its descriptor.
void report_drop_on_another_thread(PyObject* self) {
  const SavedError pending;
  PyErr_SetString(PyExc_RuntimeError, kDroppedOnAnotherThread);
  // The instance is being destroyed and must not be handed to the hook; its type, which
  // the instance keeps alive until it is freed, names it instead.
  PyErr_WriteUnraisable(reinterpret_cast<PyObject*>(Py_TYPE(self)));
}

void view_dealloc(PyObject* self) {
  const auto* object = reinterpret_cast<CoreType<tarnwell::View, ViewOwner>::Object*>(self);
  if (object->extra.thread != current_thread_token()) report_drop_on_another_thread(self);
  CoreType<tarnwell::View, ViewOwner>::destroy_instance(self);
}

PyObject* view_len(PyObject* self, PyObject*) {
  const tarnwell::View* view = core_of(self);
  if (view == nullptr) return nullptr;
  return PyLong_FromUnsignedLongLong(view->len());
}

PyObject* view_slot_bytes(PyObject* self, PyObject*) {
  const tarnwell::View* view = core_of(self);
  if (view == nullptr) return nullptr;
  return PyLong_FromUnsignedLongLong(view->slot_bytes());
}

PyObject* view_close(PyObject* self, PyObject*) {
  if (core_of(self) == nullptr) return nullptr;
  Py_RETURN_NONE;
}

PyObject* view_read_record(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    const tarnwell::View* view = core_of(self);
    if (view == nullptr) return nullptr;
    static const char* const kNames[] = {"index"};
    static const Signature kSignature = {"View.read_record", kNames, 1, 1};
    PyObject* bound[1];
    if (!bind_fastcall(kSignature, args, nargs, kwnames, bound)) return nullptr;
    std::uint64_t index;
    if (!convert_u64(bound[0], "index", &index)) return nullptr;

    // An index out of range fails before a record-sized buffer is made: a manifest can
    // declare records far larger than memory for a view that holds none.
    if (IoStatus valid = view->check_index(index); !valid.ok()) {
      return raise_io_error(valid.error());
    }
    PyRef record = new_result_bytes(1, view->slot_bytes(), kTooLarge);
    if (!record) return nullptr;
    IoResult<std::size_t> read = view->read_record_into(index, writable_bytes(record));
    if (!read.ok()) return raise_read_error(read.error());
    return record.release();
  });
}

PyObject* view_read_records(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    const tarnwell::View* view = core_of(self);
    if (view == nullptr) return nullptr;
    static const char* const kNames[] = {"indices"};
    static const Signature kSignature = {"View.read_records", kNames, 1, 1};
    PyObject* bound[1];
    if (!bind_fastcall(kSignature, args, nargs, kwnames, bound)) return nullptr;
    std::vector<std::uint64_t> indices;
    if (!convert_u64_sequence(bound[0], "indices", &indices)) return nullptr;

    // Indices first, as for read_record: a bad index is reported as such, not as a
    // failure to allocate the result.
    if (IoStatus valid = view->check_indices(indices); !valid.ok()) {
      return raise_io_error(valid.error());
    }
    PyRef records = new_result_bytes(indices.size(), view->slot_bytes(), kTooLarge);
    if (!records) return nullptr;
    SignalCheck signals(SignalCheck::Lock::kHeld);
    IoStatus read = view->read_records_into(indices, writable_bytes(records),
                                            READ_RECORDS_MAX_JOBS, signals.poll());
    if (signals.interrupted()) return nullptr;
    if (!read.ok()) return raise_read_error(read.error());
    return records.release();
  });
}

// As read_records, into the caller's `out`, and with the interpreter lock released while
// the records are read: the owner thread is inside this call throughout, and the instance
// is kept alive until it returns.
PyObject* view_read_records_into(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                 PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    const tarnwell::View* view = core_of(self);
    if (view == nullptr) return nullptr;
    static const char* const kNames[] = {"indices", "out"};
    static const Signature kSignature = {"View.read_records_into", kNames, 2, 2};
    PyObject* bound[2];
    if (!bind_fastcall(kSignature, args, nargs, kwnames, bound)) return nullptr;
    std::vector<std::uint64_t> indices;
    if (!convert_u64_sequence(bound[0], "indices", &indices)) return nullptr;
    OutputBuffer out;
    if (!out.acquire(bound[1], "out")) return nullptr;
    if (!out.check_room(indices.size(), view->slot_bytes(), "records")) return nullptr;
    if (IoStatus valid = view->check_indices(indices); !valid.ok()) {
      return raise_io_error(valid.error());
    }
    if (indices.empty()) return PyLong_FromLong(0);

    const std::size_t filled = indices.size() * view->slot_bytes();
    PyRef keep_alive = PyRef::borrow(self);
    SignalCheck signals(SignalCheck::Lock::kReleased);
    const StopPoll poll = signals.poll();
    const IoStatus read = without_interpreter_lock(
        [&] {
          return view->read_records_into(indices, out.bytes().first(filled),
                                         READ_RECORDS_MAX_JOBS, poll);
        },
        out, keep_alive);
    if (signals.interrupted()) return nullptr;
    if (!read.ok()) return raise_read_error(read.error());
    return PyLong_FromSize_t(filled);
  });
}

PyMethodDef kViewMethods[] = {
    {"len", view_len, METH_NOARGS, "len($self)\n--\n\n"},
    {"slot_bytes", view_slot_bytes, METH_NOARGS, "slot_bytes($self)\n--\n\n"},
    {"close", view_close, METH_NOARGS,
     "close($self)\n--\n\n"
     "Compatibility no-op for the ctypes API (resources are dropped with the object)."},
    {"read_record", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(view_read_record)),
     METH_FASTCALL | METH_KEYWORDS, "read_record($self, index)\n--\n\n"},
    {"read_records",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(view_read_records)),
     METH_FASTCALL | METH_KEYWORDS, "read_records($self, indices)\n--\n\n"},
    {"read_records_into",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(view_read_records_into)),
     METH_FASTCALL | METH_KEYWORDS, "read_records_into($self, indices, out)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot kViewSlots[] = {
    {Py_tp_doc, const_cast<char*>("View(path)\n--\n\n")},
    {Py_tp_new, reinterpret_cast<void*>(view_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(view_dealloc)},
    {Py_tp_methods, kViewMethods},
    {0, nullptr},
};

PyType_Spec kViewSpec = {
    /*name=*/"View",
    /*basicsize=*/static_cast<int>(sizeof(CoreType<tarnwell::View, ViewOwner>::Object)),
    /*itemsize=*/0,
    /*flags=*/Py_TPFLAGS_DEFAULT,
    /*slots=*/kViewSlots,
};

}  // namespace

PyObject* view_type() { return g_view.type(&kViewSpec); }

void forget_view_type() { g_view.forget(); }

}  // namespace tarnwell::py
