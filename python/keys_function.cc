// read_keys: the Python face of the key list reader.
//
//   def read_keys(path: str) -> list[int]
#include "python/keys_function.h"

#include <cstdint>
#include <span>
#include <string>

#include "io/keys.h"
#include "python/arguments.h"
#include "python/errors.h"
#include "python/interpreter_lock.h"
#include "python/interrupt.h"
#include "python/py_ref.h"

namespace tarnwell::py {

PyObject* read_keys_function(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    static const char* const kNames[] = {"path"};
    static const Signature kSignature = {"read_keys", kNames, 1, 1};
    PyObject* bound[1];
    if (!bind_fastcall(kSignature, args, nargs, kwnames, bound)) return nullptr;
    std::string path;
    if (!convert_text(bound[0], "path", &path)) return nullptr;

    // The file is read and parsed with the interpreter lock released: a pipe or a slow
    // file may keep the read waiting for as long as its writer likes, and that writer may
    // be a thread of this process, which needs the lock to write. The lock is taken back
    // for each batch of keys, whose ints are made and appended while the reader parses the
    // next keys on its own thread. The list grows by appending: the count is known only
    // at the end, and a list made at full size up front and filled in place measured
    // slower.
    PyRef list = PyRef::steal(PyList_New(0));
    if (!list) return nullptr;
    bool failed = false;  // an int or the list could not grow; the exception is set
    // Signal handlers run before each batch, as the interpreter would run them between
    // instructions, and while the read waits for the file: an exception from one (Ctrl-C)
    // ends the read. A handler that forks comes back to a read that fails in the child
    // with FORKED_DURING_READ (io/keys.h), raised as OSError below.
    SignalCheck signals(SignalCheck::Lock::kReleased);
    const StopPoll should_stop = signals.poll();
    const KeyBatchSink append_keys = [&](std::span<const std::uint64_t> keys) {
      return signals.run_with_lock([&] {
        for (const std::uint64_t key : keys) {
          PyRef item = PyRef::steal(PyLong_FromUnsignedLongLong(key));
          if (!item || PyList_Append(list.get(), item.get()) != 0) {
            failed = true;
            return false;
          }
        }
        return true;
      });
    };
    const IoStatus read = without_interpreter_lock(
        [&] { return tarnwell::read_keys_in_batches(path, append_keys, should_stop); }, list);
    if (failed || signals.interrupted()) return nullptr;
    if (!read.ok()) return raise_read_error(read.error());
    return list.release();
  });
}

}  // namespace tarnwell::py
