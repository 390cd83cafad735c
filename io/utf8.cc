// UTF-8 validation by the table of well-formed byte sequences (Unicode 15, table 3-7).
#include "io/utf8.h"

#include <cstdint>
#include <cstring>

namespace tarnwell {
namespace {

inline bool in_range(unsigned char byte, unsigned char low, unsigned char high) {
  return byte >= low && byte <= high;
}

}  // namespace

bool is_ascii(std::string_view text) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text.data());
  const unsigned char* end = p + text.size();
  // Eight bytes at a time: any byte with its top bit set shows in the mask.
  for (; end - p >= 8; p += 8) {
    std::uint64_t word;
    std::memcpy(&word, p, sizeof word);
    if (word & 0x8080808080808080ULL) return false;
  }
  for (; p < end; ++p) {
    if (*p >= 0x80) return false;
  }
  return true;
}

bool is_valid_utf8(std::string_view text) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text.data());
  const unsigned char* end = p + text.size();
  while (p < end) {
    const unsigned char lead = *p;
    if (lead < 0x80) {
      ++p;
      continue;
    }
    const std::ptrdiff_t left = end - p;
    if (in_range(lead, 0xC2, 0xDF)) {
      if (left < 2 || !in_range(p[1], 0x80, 0xBF)) return false;
      p += 2;
    } else if (in_range(lead, 0xE0, 0xEF)) {
      // E0 excludes overlong forms, ED excludes surrogates.
      const unsigned char low = lead == 0xE0 ? 0xA0 : 0x80;
      const unsigned char high = lead == 0xED ? 0x9F : 0xBF;
      if (left < 3 || !in_range(p[1], low, high) || !in_range(p[2], 0x80, 0xBF)) return false;
      p += 3;
    } else if (in_range(lead, 0xF0, 0xF4)) {
      // F0 excludes overlong forms, F4 excludes code points above U+10FFFF.
      const unsigned char low = lead == 0xF0 ? 0x90 : 0x80;
      const unsigned char high = lead == 0xF4 ? 0x8F : 0xBF;
      if (left < 4 || !in_range(p[1], low, high) || !in_range(p[2], 0x80, 0xBF) ||
          !in_range(p[3], 0x80, 0xBF)) {
        return false;
      }
      p += 4;
    } else {
      return false;  // a continuation byte, C0, C1 or F5 to FF
    }
  }
  return true;
}

char32_t decode_first(std::string_view text, std::size_t* length) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto tail = [p](int i) { return static_cast<char32_t>(p[i] & 0x3Fu); };
  if (p[0] < 0x80) {
    *length = 1;
    return p[0];
  }
  if (p[0] < 0xE0) {
    *length = 2;
    return (static_cast<char32_t>(p[0] & 0x1Fu) << 6) | tail(1);
  }
  if (p[0] < 0xF0) {
    *length = 3;
    return (static_cast<char32_t>(p[0] & 0x0Fu) << 12) | (tail(1) << 6) | tail(2);
  }
  *length = 4;
  return (static_cast<char32_t>(p[0] & 0x07u) << 18) | (tail(1) << 12) | (tail(2) << 6) |
         tail(3);
}

char32_t decode_last(std::string_view text, std::size_t* length) {
  std::size_t start = text.size() - 1;
  // Step back over at most three continuation bytes to the lead byte.
  while (start > 0 && text.size() - start < 4 &&
         (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
    --start;
  }
  return decode_first(text.substr(start), length);
}

}  // namespace tarnwell
