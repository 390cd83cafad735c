// Support shared by the fuzz targets: a check that ends the process with a message (a
// crash to libFuzzer, a failure to the corpus replay), a reader that turns fuzz input
// bytes into values, leaning towards the edge values that matter for sizes and offsets,
// and a UTF-8 decoder written from the definition for the reference readers.
// Single-threaded use: each target runs one input at a time.
#ifndef TARNWELL_FUZZ_FUZZ_SUPPORT_H_
#define TARNWELL_FUZZ_FUZZ_SUPPORT_H_

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwell::fuzz {

[[noreturn]] inline void fail(const char* condition, const char* file, int line,
                              const std::string& detail) {
  std::fprintf(stderr, "%s:%d: check failed: %s\n  %s\n", file, line, condition,
               detail.c_str());
  std::abort();
}

// FUZZ_CHECK(condition, detail): `detail` (a std::string expression) is built only when
// the check fails.
#define FUZZ_CHECK(condition, detail)                                \
  do {                                                               \
    if (!(condition)) {                                              \
      ::tarnwell::fuzz::fail(#condition, __FILE__, __LINE__, (detail)); \
    }                                                                \
  } while (0)

// Consumes fuzz input from the front; once it is used up every value is 0 (or empty).
class InputReader {
 public:
  InputReader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  std::size_t remaining() const { return size_ - used_; }

  std::uint8_t byte() { return used_ < size_ ? data_[used_++] : 0; }

  // Up to eight bytes, little-endian.
  std::uint64_t bytes_le(unsigned count) {
    std::uint64_t value = 0;
    for (unsigned i = 0; i < count; ++i) value |= std::uint64_t{byte()} << (8 * i);
    return value;
  }

  // A 64-bit value that is usually small, sometimes an edge of the 64-bit range, and
  // sometimes any value at all.
  std::uint64_t u64() {
    const std::uint8_t selector = byte();
    switch (selector >> 5) {
      case 0:
      case 1:
      case 2:
        return selector & 0x3F;  // 0 to 63
      case 3:
        return bytes_le(2);
      case 4:
        return bytes_le(4);
      case 5: {  // near a power of two: 2^k - 1, 2^k, 2^k + 1
        const unsigned k = byte() % 64;
        return (std::uint64_t{1} << k) + (selector & 0x3) - 1;
      }
      case 6:  // near the top of the range
        return UINT64_MAX - (selector & 0x1F);
      default:
        return bytes_le(8);
    }
  }

  // The rest of the input as text.
  std::string_view rest() {
    const std::string_view text(reinterpret_cast<const char*>(data_ + used_), size_ - used_);
    used_ = size_;
    return text;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t used_ = 0;
};

// The code points of `bytes`, or nothing when it is not well-formed UTF-8: decoded by
// the definition (length from the lead byte, continuation bytes 10xxxxxx, shortest form,
// no surrogates, nothing above U+10FFFF).
inline std::optional<std::u32string> reference_decode_utf8(std::string_view bytes) {
  std::u32string points;
  for (std::size_t i = 0; i < bytes.size();) {
    const unsigned lead = static_cast<unsigned char>(bytes[i]);
    std::size_t length;
    char32_t point;
    if (lead < 0x80) {
      length = 1;
      point = lead;
    } else if ((lead & 0xE0) == 0xC0) {
      length = 2;
      point = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
      length = 3;
      point = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
      length = 4;
      point = lead & 0x07;
    } else {
      return std::nullopt;
    }
    if (i + length > bytes.size()) return std::nullopt;
    for (std::size_t k = 1; k < length; ++k) {
      const unsigned next = static_cast<unsigned char>(bytes[i + k]);
      if ((next & 0xC0) != 0x80) return std::nullopt;
      point = (point << 6) | (next & 0x3F);
    }
    const char32_t shortest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (point < shortest[length]) return std::nullopt;
    if (point >= 0xD800 && point <= 0xDFFF) return std::nullopt;
    if (point > 0x10FFFF) return std::nullopt;
    points.push_back(point);
    i += length;
  }
  return points;
}

}  // namespace tarnwell::fuzz

#endif  // TARNWELL_FUZZ_FUZZ_SUPPORT_H_
