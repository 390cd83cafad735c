// Store: the Python face of an open sharded row store.
//
//   class Store:
//       def __new__(cls, dir: str, shards: int, rows_per_shard: int, width: int,
//                   threads: int = 32) -> Store
//       def fetch(self, rowids: Sequence[int]) -> bytes   # rows in request order
//       def fetch_one(self, rowid: int) -> bytes
//       def fetch_into(self, rowids: Sequence[int], out: Buffer) -> int   # bytes written
//       def close(self) -> None          # does nothing; files close with the object
//       def verify(self) -> None         # ValueError: a shard file of the wrong size
//       def __reduce__(self)             # pickled as the arguments it was opened with
//       width: int                        # read-only
//       total_rows: int                   # read-only
#include "python/store_type.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/layout.h"
#include "io/shard_sizes.h"
#include "io/store.h"
#include "python/arguments.h"
#include "python/errors.h"
#include "python/instance.h"
#include "python/interpreter_lock.h"
#include "python/interrupt.h"
#include "python/output_buffer.h"
#include "python/py_ref.h"
#include "python/result_bytes.h"

namespace tarnwell::py {
namespace {

constexpr std::uint64_t kDefaultThreads = 32;

// The type and its instances; the type is created once per interpreter life.
CoreType<tarnwell::Store> g_store("Store");

// `self` must be a Store (methods may be called unbound); returns its core store, or null with TypeError set.
const tarnwell::Store* core_of(PyObject* self) {
  auto* object = g_store.instance_of(self);
  return object != nullptr ? object->core.get() : nullptr;
}

PyObject* store_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const char* const kNames[] = {"dir", "shards", "rows_per_shard", "width", "threads"};
    static const Signature kSignature = {"Store.__new__", kNames, 5, 4};
    PyObject* bound[5];
    if (!bind_tuple_and_dict(kSignature, args, kwargs, bound)) return nullptr;

    std::string dir;
    std::uint64_t shards, rows_per_shard, width, threads = kDefaultThreads;
    if (!convert_text(bound[0], "dir", &dir)) return nullptr;
    if (!convert_u64(bound[1], "shards", &shards)) return nullptr;
    if (!convert_u64(bound[2], "rows_per_shard", &rows_per_shard)) return nullptr;
    if (!convert_u64(bound[3], "width", &width)) return nullptr;
    if (bound[4] != nullptr && !convert_u64(bound[4], "threads", &threads)) return nullptr;

    IoResult<tarnwell::Store> opened =
        tarnwell::Store::open(dir, shards, rows_per_shard, width, threads);
    if (!opened.ok()) return raise_io_error(opened.error());
    return g_store.make_instance(
        type, std::make_unique<tarnwell::Store>(std::move(opened).value()));
  });
}

// Reads the rows of `row_ids` into `out` with the interpreter lock released; only the core
// fetch runs without it. `held` are the references that keep `out` in place, given up
// rather than released should the thread be ended meanwhile. Returns whether the rows were
// read; otherwise an exception is set.
template <typename... Held>
bool read_rows(PyObject* self, const tarnwell::Store& store,
               std::span<const std::uint64_t> row_ids, std::span<std::uint8_t> out,
               Held&... held) {
  // The instance outlives the fetch even if every other reference goes meanwhile.
  PyRef keep_alive = PyRef::borrow(self);
  SignalCheck signals(SignalCheck::Lock::kReleased);
  const StopPoll poll = signals.poll();
  const IoStatus status = without_interpreter_lock(
      [&] { return store.fetch_into(row_ids, out, store.threads(), poll); }, held...,
      keep_alive);
  if (signals.interrupted()) return false;
  if (!status.ok()) {
    raise_read_error(status.error());
    return false;
  }
  return true;
}

// Reads the rows of `row_ids` (at least one) into a new bytes object. The object is made
// with the lock held and filled with it released: nothing else can see it before it is
// returned.
PyObject* fetch_rows(PyObject* self, const tarnwell::Store& store,
                     std::span<const std::uint64_t> row_ids) {
  static constexpr ResultTooLarge kTooLarge = {"fetch of %llu rows of %llu bytes is too large",
                                               nullptr};
  PyRef result = new_result_bytes(row_ids.size(), store.width(), kTooLarge);
  if (!result) return nullptr;
  const std::span<std::uint8_t> bytes = writable_bytes(result);
  if (bytes.data() == nullptr) return nullptr;
  if (!read_rows(self, store, row_ids, bytes, result)) return nullptr;
  return result.release();
}

PyObject* store_fetch(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                      PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    const tarnwell::Store* store = core_of(self);
    if (store == nullptr) return nullptr;
    static const char* const kNames[] = {"rowids"};
    static const Signature kSignature = {"Store.fetch", kNames, 1, 1};
    PyObject* bound[1];
    if (!bind_fastcall(kSignature, args, nargs, kwnames, bound)) return nullptr;
    std::vector<std::uint64_t> row_ids;
    if (!convert_u64_sequence(bound[0], "rowids", &row_ids)) return nullptr;
    if (row_ids.empty()) return PyBytes_FromStringAndSize(nullptr, 0);
    return fetch_rows(self, *store, row_ids);
  });
}

PyObject* store_fetch_one(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    const tarnwell::Store* store = core_of(self);
    if (store == nullptr) return nullptr;
    static const char* const kNames[] = {"rowid"};
    static const Signature kSignature = {"Store.fetch_one", kNames, 1, 1};
    PyObject* bound[1];
    if (!bind_fastcall(kSignature, args, nargs, kwnames, bound)) return nullptr;
    std::uint64_t row_id;
    if (!convert_u64(bound[0], "rowid", &row_id)) return nullptr;
    return fetch_rows(self, *store, {&row_id, 1});
  });
}

// The ids are copied out of `rowids` before `out` is taken, so an array that serves as
// both reads as the ids it held on entry. `out` is checked whole before anything is read.
PyObject* store_fetch_into(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    const tarnwell::Store* store = core_of(self);
    if (store == nullptr) return nullptr;
    static const char* const kNames[] = {"rowids", "out"};
    static const Signature kSignature = {"Store.fetch_into", kNames, 2, 2};
    PyObject* bound[2];
    if (!bind_fastcall(kSignature, args, nargs, kwnames, bound)) return nullptr;
    std::vector<std::uint64_t> row_ids;
    if (!convert_u64_sequence(bound[0], "rowids", &row_ids)) return nullptr;
    OutputBuffer out;
    if (!out.acquire(bound[1], "out")) return nullptr;
    if (!out.check_room(row_ids.size(), store->width(), "rows")) return nullptr;
    if (row_ids.empty()) return PyLong_FromLong(0);
    const std::size_t filled = row_ids.size() * store->width();
    if (!read_rows(self, *store, row_ids, out.bytes().first(filled), out)) return nullptr;
    return PyLong_FromSize_t(filled);
  });
}

PyObject* store_close(PyObject* self, PyObject*) {
  if (core_of(self) == nullptr) return nullptr;
  Py_RETURN_NONE;
}

PyObject* store_verify(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    const tarnwell::Store* store = core_of(self);
    if (store == nullptr) return nullptr;
    IoResult<std::optional<ShardSizeMismatch>> found = find_shard_size_mismatch(*store);
    if (!found.ok()) return raise_io_error(found.error());
    if (const std::optional<ShardSizeMismatch>& mismatch = found.value()) {
      PyErr_SetString(PyExc_ValueError, mismatch->message.c_str());
      return nullptr;
    }
    Py_RETURN_NONE;
  });
}

// A store is pickled as the call that opened it: unpickling opens the same directory with
// the same arguments anew (in a spawned worker, say), and nothing of the open files
// travels. The directory text came from a str that encodes to UTF-8, so it decodes back.
PyObject* store_reduce(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    const tarnwell::Store* store = core_of(self);
    if (store == nullptr) return nullptr;
    const std::string& dir = store->dir();
    PyRef dir_text = PyRef::steal(
        PyUnicode_DecodeUTF8(dir.data(), static_cast<Py_ssize_t>(dir.size()), nullptr));
    if (!dir_text) return nullptr;
    const Layout& layout = store->layout();
    return Py_BuildValue("O(OKKKK)", reinterpret_cast<PyObject*>(Py_TYPE(self)),
                         dir_text.get(), static_cast<unsigned long long>(layout.shards),
                         static_cast<unsigned long long>(layout.rows_per_shard),
                         static_cast<unsigned long long>(layout.width),
                         static_cast<unsigned long long>(store->threads()));
  });
}

PyObject* store_get_width(PyObject* self, void*) {
  const tarnwell::Store* store = core_of(self);
  if (store == nullptr) return nullptr;
  return PyLong_FromUnsignedLongLong(store->width());
}

// shards × rows_per_shard exactly: a layout of 2^64 rows or more is valid (every 64-bit row
// id lies in one of its shards), and its count must not wrap to a small number.
PyObject* store_get_total_rows(PyObject* self, void*) {
  const tarnwell::Store* store = core_of(self);
  if (store == nullptr) return nullptr;
  const Layout& layout = store->layout();
  std::uint64_t product;
  if (!__builtin_mul_overflow(layout.shards, layout.rows_per_shard, &product)) {
    return PyLong_FromUnsignedLongLong(product);
  }
  PyRef shards = PyRef::steal(PyLong_FromUnsignedLongLong(layout.shards));
  if (!shards) return nullptr;
  PyRef rows_per_shard = PyRef::steal(PyLong_FromUnsignedLongLong(layout.rows_per_shard));
  if (!rows_per_shard) return nullptr;
  return PyNumber_Multiply(shards.get(), rows_per_shard.get());
}

PyMethodDef kStoreMethods[] = {
    {"fetch", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(store_fetch)),
     METH_FASTCALL | METH_KEYWORDS, "fetch($self, rowids)\n--\n\n"},
    {"fetch_one", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(store_fetch_one)),
     METH_FASTCALL | METH_KEYWORDS, "fetch_one($self, rowid)\n--\n\n"},
    {"fetch_into", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(store_fetch_into)),
     METH_FASTCALL | METH_KEYWORDS, "fetch_into($self, rowids, out)\n--\n\n"},
    {"close", store_close, METH_NOARGS,
     "close($self)\n--\n\n"
     "Compatibility no-op for the ctypes API (resources are dropped with the object)."},
    {"verify", store_verify, METH_NOARGS, "verify($self)\n--\n\n"},
    {"__reduce__", store_reduce, METH_NOARGS, "__reduce__($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef kStoreGetSet[] = {
    {"width", store_get_width, nullptr, nullptr, nullptr},
    {"total_rows", store_get_total_rows, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot kStoreSlots[] = {
    {Py_tp_doc, const_cast<char*>("Store(dir, shards, rows_per_shard, width, threads=...)\n--\n\n")},
    {Py_tp_new, reinterpret_cast<void*>(store_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(CoreType<tarnwell::Store>::destroy_instance)},
    {Py_tp_methods, kStoreMethods},
    {Py_tp_getset, kStoreGetSet},
    {0, nullptr},
};

PyType_Spec kStoreSpec = {
    /*name=*/"Store",
    /*basicsize=*/static_cast<int>(sizeof(CoreType<tarnwell::Store>::Object)),
    /*itemsize=*/0,
    /*flags=*/Py_TPFLAGS_DEFAULT,
    /*slots=*/kStoreSlots,
};

}  // namespace

PyObject* store_type() { return g_store.type(&kStoreSpec); }

void forget_store_type() { g_store.forget(); }

}  // namespace tarnwell::py
