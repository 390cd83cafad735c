// InternalFault: the exception for a broken invariant or a failed job (not an I/O error,
// which is an IoError value). The binding reports it through its internal-fault class.
#ifndef TARNWELL_CORE_FAULT_H_
#define TARNWELL_CORE_FAULT_H_

#include <stdexcept>
#include <string>

namespace tarnwell {

class InternalFault : public std::runtime_error {
 public:
  explicit InternalFault(const std::string& message) : std::runtime_error(message) {}
};

}  // namespace tarnwell

#endif  // TARNWELL_CORE_FAULT_H_
