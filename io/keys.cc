// The key list reader: one sequential pass through an 8 KiB buffer, each line parsed as
// soon as it is complete. Lines of plain ASCII digits take a short path; anything else
// is checked for UTF-8, trimmed of Unicode White_Space and parsed digit by digit so that
// the first fault decides the message.
#include "io/keys.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <unistd.h>

#include "io/file.h"
#include "io/utf8.h"

namespace tarnwell {
namespace {

constexpr std::size_t kReadBufferBytes = 8192;
// Nineteen decimal digits never exceed 2^64 - 1, so they need no overflow checks.
constexpr std::size_t kDigitsWithoutOverflow = 19;

// Tab, line feed, vertical tab, form feed, carriage return and space.
inline bool is_ascii_white_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The Unicode White_Space property.
bool is_white_space(char32_t c) {
  if (c < 0x80) return is_ascii_white_space(static_cast<unsigned char>(c));
  return c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// `text` without leading and trailing White_Space; `text` is well-formed UTF-8.
std::string_view trim_white_space(std::string_view text) {
  std::size_t length;
  while (!text.empty() && is_white_space(decode_first(text, &length))) text.remove_prefix(length);
  while (!text.empty() && is_white_space(decode_last(text, &length))) text.remove_suffix(length);
  return text;
}

enum class LineFault { kNone, kInvalidDigit, kTooLarge, kNotUtf8 };

// Parses trimmed, non-empty key text, scanning from the left to the first fault.
LineFault parse_key(std::string_view text, std::uint64_t* value) {
  if (text == "+" || text == "-") return LineFault::kInvalidDigit;
  if (text.front() == '+') text.remove_prefix(1);
  std::uint64_t result = 0;
  for (const char c : text) {
    const unsigned digit = static_cast<unsigned char>(c) - static_cast<unsigned>('0');
    if (digit > 9) return LineFault::kInvalidDigit;
    if (__builtin_mul_overflow(result, 10u, &result) ||
        __builtin_add_overflow(result, digit, &result)) {
      return LineFault::kTooLarge;
    }
  }
  *value = result;
  return LineFault::kNone;
}

// The error of a line with `fault` (not kNone) at 1-based `line_number`.
IoError line_error(LineFault fault, std::uint64_t line_number) {
  if (fault == LineFault::kInvalidDigit) return IoError::core(IoErrorKind::kOther, kInvalidDigit);
  if (fault == LineFault::kTooLarge) return IoError::core(IoErrorKind::kOther, kNumberTooLarge);
  return IoError::core(IoErrorKind::kOther,
                       "read_keys: line " + std::to_string(line_number) + " is not valid UTF-8");
}

// Handles one whole line (without its "\n"): appends its key, skips it when blank, or
// returns its fault.
LineFault take_line(std::string_view line, std::vector<std::uint64_t>* keys) {
  // Short path: ASCII white space around an optional '+' and up to 19 digits. Every byte
  // it accepts is ASCII, so the line is valid UTF-8.
  const char* begin = line.data();
  const char* end = begin + line.size();
  while (begin < end && is_ascii_white_space(static_cast<unsigned char>(*begin))) ++begin;
  while (end > begin && is_ascii_white_space(static_cast<unsigned char>(end[-1]))) --end;
  if (begin == end) return LineFault::kNone;
  const char* digits = *begin == '+' ? begin + 1 : begin;
  if (digits < end && static_cast<std::size_t>(end - digits) <= kDigitsWithoutOverflow) {
    std::uint64_t value = 0;
    const char* p = digits;
    for (; p < end; ++p) {
      const unsigned digit = static_cast<unsigned char>(*p) - static_cast<unsigned>('0');
      if (digit > 9) break;
      value = value * 10 + digit;
    }
    if (p == end) {
      keys->push_back(value);
      return LineFault::kNone;
    }
  }

  if (!is_ascii(line) && !is_valid_utf8(line)) return LineFault::kNotUtf8;
  const std::string_view text = trim_white_space(line);
  if (text.empty()) return LineFault::kNone;
  std::uint64_t value;
  const LineFault fault = parse_key(text, &value);
  if (fault == LineFault::kNone) keys->push_back(value);
  return fault;
}

// A generous guess at the number of lines of a file of `file_bytes` bytes that starts
// with `sample`, so that the key vector is rarely moved while it grows: growing it by
// doubling touches every page of the final vector twice or more.
std::size_t expected_key_count(std::uint64_t file_bytes, std::string_view sample) {
  const auto sample_lines =
      static_cast<std::uint64_t>(std::count(sample.begin(), sample.end(), '\n'));
  if (sample_lines == 0 || file_bytes <= sample.size()) return sample_lines + 1;
  // Every line takes at least two bytes, so the guess never needs to exceed half the file.
  const std::uint64_t guess = file_bytes / sample.size() * sample_lines / 8 * 9 + 64;
  return static_cast<std::size_t>(std::min(guess, file_bytes / 2 + 1));
}

}  // namespace

IoResult<std::vector<std::uint64_t>> read_keys(const std::string& path) {
  IoResult<File> opened = File::open_read_only(path);
  if (!opened.ok()) return std::move(opened).error();
  const File file = std::move(opened).value();
  // Opening a directory read-only succeeds on Linux; reading one must fail.
  if (IoStatus regular = file.require_not_directory(); !regular.ok()) {
    return std::move(regular).error();
  }

  // Zero for a pipe, which is read all the same.
  const IoResult<std::uint64_t> file_bytes = file.size();

  std::vector<std::uint64_t> keys;
  std::string partial;  // the start of a line that continues in the next read
  std::uint64_t line_number = 0;
  char buffer[kReadBufferBytes];
  for (bool first_read = true;; first_read = false) {
    // Sequential reads of a handle this call owns, so pipes work as well as files.
    ssize_t got;
    do {
      got = ::read(file.fd(), buffer, sizeof buffer);
    } while (got < 0 && errno == EINTR);
    if (got < 0) return IoError::from_os(errno);
    if (got == 0) break;
    if (first_read && file_bytes.ok()) {
      keys.reserve(expected_key_count(file_bytes.value(), {buffer, static_cast<std::size_t>(got)}));
    }

    const char* p = buffer;
    const char* const end = buffer + got;
    if (!partial.empty()) {
      const char* newline = static_cast<const char*>(std::memchr(p, '\n', end - p));
      if (newline == nullptr) {
        partial.append(p, end);
        continue;
      }
      partial.append(p, newline);
      ++line_number;
      const LineFault fault = take_line(partial, &keys);
      if (fault != LineFault::kNone) return line_error(fault, line_number);
      partial.clear();
      p = newline + 1;
    }
    while (p < end) {
      // Quick scan for the usual line: 1 to 19 digits ended at once by "\n" or "\r\n".
      std::uint64_t value = 0;
      const char* q = p;
      for (; q < end; ++q) {
        const unsigned digit = static_cast<unsigned char>(*q) - static_cast<unsigned>('0');
        if (digit > 9) break;
        value = value * 10 + digit;
      }
      if (q != p && static_cast<std::size_t>(q - p) <= kDigitsWithoutOverflow && q < end) {
        const char* ending = *q == '\r' && q + 1 < end ? q + 1 : q;
        if (*ending == '\n') {
          keys.push_back(value);
          ++line_number;
          p = ending + 1;
          continue;
        }
      }
      // Anything else: find the whole line (the scanned digits hold no line feed) and
      // take it on the general path.
      const char* newline = static_cast<const char*>(std::memchr(q, '\n', end - q));
      if (newline == nullptr) {
        partial.assign(p, end);
        break;
      }
      ++line_number;
      const LineFault fault = take_line({p, newline}, &keys);
      if (fault != LineFault::kNone) return line_error(fault, line_number);
      p = newline + 1;
    }
  }
  // The last line needs no line ending.
  if (!partial.empty()) {
    const LineFault fault = take_line(partial, &keys);
    if (fault != LineFault::kNone) return line_error(fault, line_number + 1);
  }
  return keys;
}

}  // namespace tarnwell
