// The line grammar of a key list file: what one line holds and how it fails. Internal to
// the key reader (io/keys.cc, io/key_batches.cc). Pure functions over caller-owned bytes,
// and a line judge that each line being read owns; safe from any thread.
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
// to kDigitsWithoutOverflow digits. The digit scan of the usual line and of take_line's
// short path; inline, since the usual line is a run of digits read by it alone.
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

// Judges one line by the general rules as its bytes arrive, in pieces of any size, keeping
// a few bytes of state and none of the line: a line may be longer than any memory, or
// endless (a device, a pipe). The first fault from the left decides, at the byte where no
// ending could make the line a key or a blank line any more: a byte that is not
// well-formed UTF-8 is kNotUtf8; a character that is not White_Space, an ASCII digit or
// one leading "+", in its place, is kInvalidDigit; the digit at which the value passes
// 2^64 - 1 is kTooLarge (leading zeros add nothing to it). Trailing White_Space is
// skipped as it comes. For a whole line that is valid UTF-8 this is the one fault of the
// trimmed text read from the left.
class LineJudge {
 public:
  // Takes the next bytes of the line, none of them "\n". Returns kNone while the line
  // may still be a key or blank, else its fault; a judge that has returned a fault is
  // fed no more.
  LineFault feed(const char* p, const char* end);

  // The line has ended: its key, nothing, or its fault (a character left unfinished at
  // the end is kNotUtf8, a lone "+" kInvalidDigit).
  ParsedLine finish() const;

 private:
  enum class Phase : unsigned char {
    kLead,    // White_Space only, so far: blank if the line ends here
    kPlus,    // the "+", no digit yet
    kDigits,  // in the digits
    kTrail,   // White_Space after the digits
  };

  LineFault take(char32_t c);

  Phase phase_ = Phase::kLead;
  std::uint64_t value_ = 0;
  char32_t code_point_ = 0;          // the bits of the character being decoded
  unsigned char continuations_ = 0;  // bytes it still needs
  unsigned char low_ = 0x80;         // the range of its next byte
  unsigned char high_ = 0xBF;
};

// Promise: parses one whole line (without its "\n") by the general rules: as a
// LineJudge fed the whole line and finished.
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
