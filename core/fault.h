// InternalFault: the exception for a broken invariant or a failed job (not an I/O error,
// which is an IoError value). The binding reports it through its internal-fault class.
#ifndef TARNWELL_CORE_FAULT_H_
#define TARNWELL_CORE_FAULT_H_

#include <exception>
#include <stdexcept>
#include <string>

namespace tarnwell {

class InternalFault : public std::runtime_error {
 public:
  explicit InternalFault(const std::string& message) : std::runtime_error(message) {}
};

// For a catch-all handler: whether the exception it handles is not a C++ exception. The
// one met here is the unwind of a thread being ended by pthread_exit() (the interpreter
// ends a daemon thread that way at exit), which every catch-all must rethrow: stopped, it
// ends the process. It carries no object, so it is told by std::current_exception(),
// which refers to no foreign exception, rather than by a handler for
// abi::__forced_unwind, which would bind a reference to null.
inline bool handling_foreign_exception() { return !std::current_exception(); }

}  // namespace tarnwell

#endif  // TARNWELL_CORE_FAULT_H_
