// IoError construction and display text. Thread-safe: uses the reentrant strerror_r.
#include "io/io_error.h"

#include <cerrno>
#include <cstring>

namespace tarnwell {
namespace {

IoErrorKind kind_of_errno(int code) {
  switch (code) {
    case ENOENT: return IoErrorKind::kNotFound;
    case EACCES:
    case EPERM: return IoErrorKind::kPermissionDenied;
    case EINTR: return IoErrorKind::kInterrupted;
    case EISDIR: return IoErrorKind::kIsADirectory;
    case EINVAL: return IoErrorKind::kInvalidInput;
    default: return IoErrorKind::kOther;
  }
}

// strerror_r comes in a GNU flavour (returns the text) and an XSI flavour (fills the
// buffer); these two overloads pick whichever the C library declares.
[[maybe_unused]] const char* strerror_text(char* result, const char*) { return result; }
[[maybe_unused]] const char* strerror_text(int result, const char* buffer) {
  return result == 0 ? buffer : "Unknown error";
}

std::string describe_errno(int code) {
  char buffer[256] = {0};
  return strerror_text(strerror_r(code, buffer, sizeof buffer), buffer);
}

}  // namespace

IoError IoError::from_os(int code) {
  return IoError(kind_of_errno(code), code, std::string());
}

IoError IoError::core(IoErrorKind kind, std::string message) {
  return IoError(kind, 0, std::move(message));
}

std::string IoError::message() const {
  if (!is_os()) return message_;
  std::string text = describe_errno(os_code_);
  text.append(" (os error ").append(std::to_string(os_code_)).append(")");
  return text;
}

}  // namespace tarnwell
