// The general path of the key line grammar: lines that are not plain ASCII digits are
// decoded as UTF-8 and judged character by character, so that the first fault from the
// left decides the message and no line needs to be held.
#include "io/key_lines.h"

#include <cstdint>
#include <cstring>
#include <string>

#include "io/keys.h"

namespace tarnwell::keys_internal {
namespace {

// The Unicode White_Space property.
bool is_white_space(char32_t c) {
  if (c < 0x80) return is_ascii_white_space(static_cast<unsigned char>(c));
  return c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool in_range(unsigned char byte, unsigned char low, unsigned char high) {
  return byte >= low && byte <= high;
}

// The bytes from `p` on that equal `byte`, eight at a time while they can.
const char* skip_run(const char* p, const char* end, char byte) {
  const std::uint64_t word_of_bytes = 0x0101010101010101ULL * static_cast<unsigned char>(byte);
  for (std::uint64_t word; end - p >= 8; p += 8) {
    std::memcpy(&word, p, sizeof word);
    if (word != word_of_bytes) break;
  }
  while (p < end && *p == byte) ++p;
  return p;
}

}  // namespace

// ASCII runs first, as most lines hold nothing else: blanks where they may stand, leading
// zeros (which add nothing to the value) and digits. Every other byte is taken one at a
// time as well-formed UTF-8 by the table of well-formed byte sequences (Unicode 15, table
// 3-7): a lead byte fixes how many continuation bytes follow and the range of the first of
// them (E0 and F0 exclude overlong forms, ED surrogates, F4 code points above U+10FFFF).
LineFault LineJudge::feed(const char* p, const char* end) {
  while (p < end) {
    if (continuations_ == 0) {
      if (phase_ == Phase::kLead || phase_ == Phase::kTrail) {
        p = skip_run(p, end, ' ');
        while (p < end && is_ascii_white_space(static_cast<unsigned char>(*p))) ++p;
      }
      if (phase_ != Phase::kTrail) {
        if (value_ == 0) {
          const char* const zeros = p;
          p = skip_run(p, end, '0');
          if (p != zeros) phase_ = Phase::kDigits;
        }
        for (unsigned digit; p < end && (digit = static_cast<unsigned char>(*p) - 48u) <= 9; ++p) {
          phase_ = Phase::kDigits;
          if (__builtin_mul_overflow(value_, 10u, &value_) ||
              __builtin_add_overflow(value_, digit, &value_)) {
            return LineFault::kTooLarge;
          }
        }
      }
      if (p == end) break;
    }
    const auto byte = static_cast<unsigned char>(*p++);
    if (continuations_ != 0) {
      if (!in_range(byte, low_, high_)) return LineFault::kNotUtf8;
      code_point_ = (code_point_ << 6) | (byte & 0x3Fu);
      low_ = 0x80;
      high_ = 0xBF;
      if (--continuations_ != 0) continue;
      if (const LineFault fault = take(code_point_); fault != LineFault::kNone) return fault;
    } else if (byte < 0x80) {
      if (const LineFault fault = take(byte); fault != LineFault::kNone) return fault;
    } else if (in_range(byte, 0xC2, 0xDF)) {
      continuations_ = 1;
      code_point_ = byte & 0x1Fu;
    } else if (in_range(byte, 0xE0, 0xEF)) {
      continuations_ = 2;
      code_point_ = byte & 0x0Fu;
      low_ = byte == 0xE0 ? 0xA0 : 0x80;
      high_ = byte == 0xED ? 0x9F : 0xBF;
    } else if (in_range(byte, 0xF0, 0xF4)) {
      continuations_ = 3;
      code_point_ = byte & 0x07u;
      low_ = byte == 0xF0 ? 0x90 : 0x80;
      high_ = byte == 0xF4 ? 0x8F : 0xBF;
    } else {
      return LineFault::kNotUtf8;  // a continuation byte, C0, C1 or F5 to FF
    }
  }
  return LineFault::kNone;
}

// One character of the line, in the grammar: White_Space*, then "+"? digit+ White_Space*.
LineFault LineJudge::take(char32_t c) {
  if (const char32_t digit = c - U'0'; digit <= 9) {
    if (phase_ == Phase::kTrail) return LineFault::kInvalidDigit;  // an inner space
    phase_ = Phase::kDigits;
    if (__builtin_mul_overflow(value_, 10u, &value_) ||
        __builtin_add_overflow(value_, digit, &value_)) {
      return LineFault::kTooLarge;
    }
    return LineFault::kNone;
  }
  if (is_white_space(c)) {
    if (phase_ == Phase::kPlus) return LineFault::kInvalidDigit;  // "+" is no key
    if (phase_ == Phase::kDigits) phase_ = Phase::kTrail;
    return LineFault::kNone;
  }
  if (c == U'+' && phase_ == Phase::kLead) {
    phase_ = Phase::kPlus;
    return LineFault::kNone;
  }
  return LineFault::kInvalidDigit;
}

ParsedLine LineJudge::finish() const {
  if (continuations_ != 0) return {LineFault::kNotUtf8};
  switch (phase_) {
    case Phase::kLead:
      return {};
    case Phase::kPlus:
      return {LineFault::kInvalidDigit};
    case Phase::kDigits:
    case Phase::kTrail:
      break;
  }
  return {LineFault::kNone, true, value_};
}

ParsedLine parse_line(std::string_view line) {
  LineJudge judge;
  if (const LineFault fault = judge.feed(line.data(), line.data() + line.size());
      fault != LineFault::kNone) {
    return {fault};
  }
  return judge.finish();
}

IoError line_error(LineFault fault, std::uint64_t line_number) {
  if (fault == LineFault::kInvalidDigit) return IoError::core(IoErrorKind::kOther, kInvalidDigit);
  if (fault == LineFault::kTooLarge) return IoError::core(IoErrorKind::kOther, kNumberTooLarge);
  return IoError::core(IoErrorKind::kOther,
                       "read_keys: line " + std::to_string(line_number) + " is not valid UTF-8");
}

}  // namespace tarnwell::keys_internal
