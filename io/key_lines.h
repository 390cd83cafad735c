// The line grammar of a key list file: what one line holds and how it fails. Internal to
// the key reader (io/keys.cc, io/key_batches.cc). Pure functions over caller-owned bytes;
// safe from any thread.
#ifndef TARNWELL_IO_KEY_LINES_H_
#define TARNWELL_IO_KEY_LINES_H_

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "io/io_error.h"

namespace tarnwell::keys_internal {

// Nineteen decimal digits never exceed 2^64 - 1, so they need no overflow checks.
inline constexpr std::size_t kDigitsWithoutOverflow = 19;

// Tab, line feed, vertical tab, form feed, carriage return and space.
inline bool is_ascii_white_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Promise: returns the first byte of [p, end) that is not an ASCII decimal digit (or end),
// and stores in *value the number the digits before it spell, modulo 2^64: exact for up
// to kDigitsWithoutOverflow digits. The one digit scan of the grammar; inline, since the
// usual line is a run of digits read by it alone.
inline const char* scan_digits(const char* p, const char* end, std::uint64_t* value) {
  std::uint64_t result = 0;
  for (; p < end; ++p) {
    const unsigned digit = static_cast<unsigned char>(*p) - static_cast<unsigned>('0');
    if (digit > 9) break;
    result = result * 10 + digit;
  }
  *value = result;
  return p;
}

enum class LineFault { kNone, kInvalidDigit, kTooLarge, kNotUtf8 };

// What a line holds: a key, nothing (a blank line), or a fault.
struct ParsedLine {
  LineFault fault = LineFault::kNone;
  bool has_key = false;
  std::uint64_t key = 0;
};

// Promise: parses one whole line (without its "\n") by the general rules: valid UTF-8,
// trimmed of Unicode White_Space at both ends, blank when nothing is left, else an
// optional "+" and decimal digits worth at most 2^64 - 1, the first fault from the left
// deciding between kInvalidDigit and kTooLarge.
ParsedLine parse_line(std::string_view line);

// Promise: hands the key of one whole line (without its "\n") to keys->push_back, does
// nothing for a blank line, or returns the line's fault; parses as parse_line does.
// A short path takes ASCII white space around an optional "+" and up to
// kDigitsWithoutOverflow digits without looking for UTF-8. `Keys` is any type with
// push_back(std::uint64_t).
template <typename Keys>
inline LineFault take_line(std::string_view line, Keys* keys) {
  const char* begin = line.data();
  const char* end = begin + line.size();
  while (begin < end && is_ascii_white_space(static_cast<unsigned char>(*begin))) ++begin;
  while (end > begin && is_ascii_white_space(static_cast<unsigned char>(end[-1]))) --end;
  if (begin == end) return LineFault::kNone;
  const char* digits = *begin == '+' ? begin + 1 : begin;
  if (digits < end && static_cast<std::size_t>(end - digits) <= kDigitsWithoutOverflow) {
    std::uint64_t value;
    if (scan_digits(digits, end, &value) == end) {
      keys->push_back(value);
      return LineFault::kNone;
    }
  }
  const ParsedLine parsed = parse_line(line);
  if (parsed.has_key) keys->push_back(parsed.key);
  return parsed.fault;
}

// The error of a line with `fault` (not kNone) at 1-based `line_number`: kInvalidDigit
// or kNumberTooLarge (io/keys.h), or "read_keys: line {n} is not valid UTF-8"; kind kOther.
IoError line_error(LineFault fault, std::uint64_t line_number);

}  // namespace tarnwell::keys_internal

#endif  // TARNWELL_IO_KEY_LINES_H_
