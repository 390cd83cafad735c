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

}  // namespace tarnwell
