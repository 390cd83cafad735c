// IoError: the core's error value, and IoResult<T>, a value-or-IoError return type.
// Plain values: safe to move between threads; never shared. Every core operation that
// touches a file returns one of these instead of throwing.
#ifndef TARNWELL_IO_IO_ERROR_H_
#define TARNWELL_IO_IO_ERROR_H_

#include <cassert>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace tarnwell {

// What went wrong. System errors carry a kind derived from their code, which nothing in
// the library inspects; core errors are built with one of the last three kinds.
enum class IoErrorKind {
  kNotFound,
  kPermissionDenied,
  kInterrupted,
  kIsADirectory,
  kUnexpectedEof,  // an exact read met the end of the file
  kInvalidInput,   // a bad request to a view
  kOther,
};

class IoError {
 public:
  // An operating-system error; `code` is an errno value.
  static IoError from_os(int code);
  // An error built by the core itself; `message` is copied into the error.
  static IoError core(IoErrorKind kind, std::string message);

  bool is_os() const { return os_code_ != 0; }
  int os_code() const { return os_code_; }
  IoErrorKind kind() const { return kind_; }

  // The display text Python sees: "{description} (os error {code})" for a system error,
  // the message alone for a core error.
  std::string message() const;

 private:
  IoError(IoErrorKind kind, int os_code, std::string message)
      : kind_(kind), os_code_(os_code), message_(std::move(message)) {}

  IoErrorKind kind_;
  int os_code_;           // 0 for a core error
  std::string message_;   // empty for a system error
};

// Either a value of type T or an IoError. [[nodiscard]] so that no error is dropped by
// accident; a caller that means to ignore one says so with a cast to void.
template <typename T>
class [[nodiscard]] IoResult {
 public:
  IoResult(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  IoResult(IoError error) : state_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { assert(ok()); return std::get<0>(state_); }
  const T& value() const& { assert(ok()); return std::get<0>(state_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(state_)); }
  const IoError& error() const& { assert(!ok()); return std::get<1>(state_); }
  IoError&& error() && { assert(!ok()); return std::get<1>(std::move(state_)); }

 private:
  std::variant<T, IoError> state_;
};

// Success with no value, or an IoError. Success costs nothing to build: it is on the
// path of every read.
template <>
class [[nodiscard]] IoResult<void> {
 public:
  IoResult() = default;
  IoResult(IoError error) : error_(std::move(error)) {}

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  const IoError& error() const& { assert(!ok()); return *error_; }
  IoError&& error() && { assert(!ok()); return std::move(*error_); }

 private:
  std::optional<IoError> error_;
};

using IoStatus = IoResult<void>;

}  // namespace tarnwell

#endif  // TARNWELL_IO_IO_ERROR_H_
