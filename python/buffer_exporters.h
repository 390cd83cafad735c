// The exporters whose buffers the integer-sequence conversion may read instead of
// iterating them: numpy.ndarray, array.array, memoryview and bytes, each by exact type,
// since a subclass may iterate differently from its buffer. Call with the interpreter
// lock held.
#ifndef TARNWELL_PYTHON_BUFFER_EXPORTERS_H_
#define TARNWELL_PYTHON_BUFFER_EXPORTERS_H_

#include <Python.h>

namespace tarnwell::py {

enum class BufferExporter { kOther, kNumpyArray, kArrayModuleArray, kMemoryView, kBytes };

// Which of the known exporters `object` is an instance of. Never raises: a failure while
// looking at its type counts as kOther, with the error cleared. Runs no Python code.
BufferExporter buffer_exporter_of(PyObject* object);

// Forgets the types recognised so far without releasing them: called once the interpreter
// they belong to has been finalised (module.cc); the next interpreter's are recognised anew.
void forget_recognised_exporters();

}  // namespace tarnwell::py

#endif  // TARNWELL_PYTHON_BUFFER_EXPORTERS_H_
