// The general path of the key line grammar: lines that are not plain ASCII digits are
// checked for UTF-8, trimmed of Unicode White_Space and parsed so that the first fault
// from the left decides the message.
#include "io/key_lines.h"

#include <algorithm>
#include <string>

#include "io/keys.h"
#include "io/utf8.h"

namespace tarnwell::keys_internal {
namespace {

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

// Whether the decimal digits `digits` spell a number above 2^64 - 1.
bool exceeds_u64(std::string_view digits) {
  constexpr std::string_view kLargest = "18446744073709551615";
  const std::size_t first = std::min(digits.find_first_not_of('0'), digits.size());
  digits.remove_prefix(first);
  if (digits.size() != kLargest.size()) return digits.size() > kLargest.size();
  return digits > kLargest;
}

// Parses trimmed, non-empty key text. Read from the left, a run of digits worth more than
// 2^64 - 1 fails at its overflowing digit, before any byte that follows it.
LineFault parse_key(std::string_view text, std::uint64_t* value) {
  if (text == "+" || text == "-") return LineFault::kInvalidDigit;
  if (text.front() == '+') text.remove_prefix(1);
  const char* const begin = text.data();
  const char* const end = begin + text.size();
  const char* const stop = scan_digits(begin, end, value);
  if (exceeds_u64({begin, static_cast<std::size_t>(stop - begin)})) return LineFault::kTooLarge;
  if (stop != end) return LineFault::kInvalidDigit;
  return LineFault::kNone;
}

}  // namespace

ParsedLine parse_line(std::string_view line) {
  if (!is_ascii(line) && !is_valid_utf8(line)) return {LineFault::kNotUtf8};
  const std::string_view text = trim_white_space(line);
  if (text.empty()) return {};
  ParsedLine parsed;
  parsed.fault = parse_key(text, &parsed.key);
  parsed.has_key = parsed.fault == LineFault::kNone;
  return parsed;
}

IoError line_error(LineFault fault, std::uint64_t line_number) {
  if (fault == LineFault::kInvalidDigit) return IoError::core(IoErrorKind::kOther, kInvalidDigit);
  if (fault == LineFault::kTooLarge) return IoError::core(IoErrorKind::kOther, kNumberTooLarge);
  return IoError::core(IoErrorKind::kOther,
                       "read_keys: line " + std::to_string(line_number) + " is not valid UTF-8");
}

}  // namespace tarnwell::keys_internal
