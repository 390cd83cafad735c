// rowids_for_seq and rowids_for_seq_with_history: the Python faces of the row-id
// computation.
//
//   def rowids_for_seq(tokens: Sequence[int], ple_spec: int) -> list[list[int]]
//   def rowids_for_seq_with_history(history: Sequence[int], tokens: Sequence[int],
//                                   ple_spec: int) -> list[list[int]]
//   def rowids_into(tokens: Sequence[int] | Buffer, ple_spec: int, out: Buffer,
//                   history: int = 0) -> int
#include "python/rowids_functions.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "python/arguments.h"
#include "python/errors.h"
#include "python/interpreter_lock.h"
#include "python/output_buffer.h"
#include "python/py_ref.h"
#include "rowids/ple_spec.h"
#include "rowids/rowids.h"

namespace tarnwell::py {
namespace {

// Pauses the cyclic garbage collector while it lives. Building a million lists would
// otherwise set off a collection every few hundred of them, each walking the young
// lists; none of them can be garbage. Re-enables the collector on the way out only if it
// was enabled on the way in, so a caller's gc.disable() holds.
class CollectorPause {
 public:
  CollectorPause() : was_enabled_(PyGC_Disable() != 0) {}
  ~CollectorPause() {
    if (was_enabled_) PyGC_Enable();
  }
  CollectorPause(const CollectorPause&) = delete;
  CollectorPause& operator=(const CollectorPause&) = delete;

 private:
  bool was_enabled_;
};

// The row ids as a list with one list of 16 ints per token.
PyObject* rowid_lists(const RowIdComputation& computation) {
  const std::size_t n = computation.size();
  const CollectorPause pause;
  PyRef outer = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(n)));
  if (!outer) return nullptr;
  // Block by block, so that each block's row ids are still in cache as they become
  // Python objects. On failure the lists built so far are released with `outer`; the
  // slots not yet filled hold null, which a list's destructor skips.
  const bool built = computation.for_each_block(
      [&](std::size_t first, std::span<const RowIdArray> block) {
        for (std::size_t i = 0; i < block.size(); ++i) {
          PyObject* inner = PyList_New(static_cast<Py_ssize_t>(PLE_TABLES));
          if (inner == nullptr) return false;
          PyList_SetItem(outer.get(), static_cast<Py_ssize_t>(first + i), inner);  // steals
          for (std::size_t t = 0; t < PLE_TABLES; ++t) {
            PyObject* row_id = PyLong_FromUnsignedLong(block[i][t]);
            if (row_id == nullptr) return false;
            PyList_SetItem(inner, static_cast<Py_ssize_t>(t), row_id);  // steals
          }
        }
        return true;
      });
  if (!built) return nullptr;
  return outer.release();
}

// Tokens hashed with the interpreter lock released from this many on: fewer take a few
// tens of microseconds, about what handing the lock over and back costs a waiting thread.
constexpr std::size_t kUnlockedTokens = 8192;

// Accepts only PLE_QWEN_V1 as a converted `ple_spec`.
bool check_ple_spec(std::uint32_t ple_spec) {
  if (ple_spec != PLE_QWEN_V1) {
    PyErr_SetString(PyExc_NotImplementedError, "only PLE_QWEN_V1=1 is implemented");
    return false;
  }
  return true;
}

// Converts `ple_spec` (after the sequences, so that a bad sequence is reported first) and
// accepts only PLE_QWEN_V1.
bool convert_ple_spec(PyObject* object) {
  std::uint32_t ple_spec;
  return convert_u32(object, "ple_spec", &ple_spec) && check_ple_spec(ple_spec);
}

// `tokens` must outlive the call: the computation reads them while the lists are built.
PyObject* compute_and_build(std::span<const std::uint32_t> history,
                            std::span<const std::uint32_t> tokens) {
  const PleSpec spec = PleSpec::qwen_v1();
  const RowIdComputation computation(spec, history, tokens);
  return rowid_lists(computation);
}

}  // namespace

PyObject* rowids_for_seq_function(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                  PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    static const char* const kNames[] = {"tokens", "ple_spec"};
    static const Signature kSignature = {"rowids_for_seq", kNames, 2, 2};
    PyObject* bound[2];
    if (!bind_fastcall(kSignature, args, nargs, kwnames, bound)) return nullptr;

    std::vector<std::uint32_t> tokens;
    if (!convert_u32_sequence(bound[0], "tokens", &tokens)) return nullptr;
    if (!convert_ple_spec(bound[1])) return nullptr;
    return compute_and_build({}, tokens);
  });
}

PyObject* rowids_for_seq_with_history_function(PyObject*, PyObject* const* args,
                                               Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    static const char* const kNames[] = {"history", "tokens", "ple_spec"};
    static const Signature kSignature = {"rowids_for_seq_with_history", kNames, 3, 3};
    PyObject* bound[3];
    if (!bind_fastcall(kSignature, args, nargs, kwnames, bound)) return nullptr;

    std::vector<std::uint32_t> history;
    std::vector<std::uint32_t> tokens;
    if (!convert_u32_sequence(bound[0], "history", &history)) return nullptr;
    if (!convert_u32_sequence(bound[1], "tokens", &tokens)) return nullptr;
    if (!convert_ple_spec(bound[2])) return nullptr;
    return compute_and_build(history, tokens);
  });
}

// Every argument is converted, in the order of the parameters, before any value is
// judged, so a bad sequence is reported before an unsupported ple_spec, as by the other
// row-id functions. The tokens are copied out of their object first: an array that also
// serves as `out` reads as the tokens it held on entry.
PyObject* rowids_into_function(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    static const char* const kNames[] = {"tokens", "ple_spec", "out", "history"};
    static const Signature kSignature = {"rowids_into", kNames, 4, 3};
    PyObject* bound[4];
    if (!bind_fastcall(kSignature, args, nargs, kwnames, bound)) return nullptr;

    IntegerMatrix tokens;
    if (!convert_u32_rows(bound[0], "tokens", &tokens)) return nullptr;
    std::uint32_t ple_spec;
    if (!convert_u32(bound[1], "ple_spec", &ple_spec)) return nullptr;
    OutputBuffer out;
    if (!out.acquire(bound[2], "out")) return nullptr;
    std::uint64_t history = 0;
    if (bound[3] != nullptr && !convert_u64(bound[3], "history", &history)) return nullptr;

    if (!check_ple_spec(ple_spec)) return nullptr;
    if (history > tokens.columns) {
      PyErr_Format(PyExc_ValueError, "history of %llu tokens is longer than the sequences "
                   "(%zu tokens each)", static_cast<unsigned long long>(history), tokens.columns);
      return nullptr;
    }
    const std::size_t hashed = tokens.rows * (tokens.columns - history);
    if (!out.check_room(static_cast<std::uint64_t>(hashed) * PLE_TABLES, ROWID_U64_BYTES,
                        "row ids")) {
      return nullptr;
    }

    const PleSpec spec = PleSpec::qwen_v1();
    const auto write = [&] {
      write_rowids_u64(spec, tokens.items, tokens.rows, tokens.columns, history,
                       out.bytes().data());
      return true;
    };
    if (hashed >= kUnlockedTokens) {
      without_interpreter_lock(write, out);
    } else {
      write();
    }
    return PyLong_FromSize_t(hashed * PLE_TABLES);
  });
}

}  // namespace tarnwell::py
