// Fuzz target: parse_manifest on arbitrary text, against a reference: a strict JSON
// reader written from the grammar (RFC 8259, escaped surrogates only in pairs, numbers
// within the range of a double) that keeps the last occurrence of "slot_bytes" and
// "grans" of a top-level object and accepts a value only when written as digits alone
// worth at most 2^64 - 1. Text that is not UTF-8 or not one JSON value gives the
// defaults. The same bytes, read as a data file path,
// also check manifest_path against the rule written out plainly. Single-threaded.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "io/view.h"

namespace tarnwell::fuzz {
namespace {

// Deeper nesting than this is left undecided: the reference recurses, the reader under
// test does not.
constexpr int kMaxReferenceDepth = 4000;

class ReferenceJson {
 public:
  explicit ReferenceJson(std::string_view text) : text_(text) {}

  // The manifest members, or nothing when the reference cannot decide (nesting too deep).
  std::optional<Manifest> manifest() {
    Manifest manifest;
    if (!reference_decode_utf8(text_)) return manifest;
    skip_space();
    if (!value(0)) return too_deep_ ? std::nullopt : std::optional<Manifest>(manifest);
    skip_space();
    if (at_ != text_.size()) return manifest;
    if (slot_bytes_) manifest.slot_bytes = slot_bytes_->value_or(DEFAULT_SLOT_BYTES);
    if (grans_) manifest.grans = grans_->value_or(0);
    return manifest;
  }

 private:
  bool at_end() const { return at_ >= text_.size(); }
  char peek() const { return at_end() ? '\0' : text_[at_]; }

  void skip_space() {
    while (!at_end() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) {
      ++at_;
    }
  }

  bool literal(std::string_view word) {
    if (text_.substr(at_, word.size()) != word) return false;
    at_ += word.size();
    return true;
  }

  static bool is_digit(char c) { return c >= '0' && c <= '9'; }

  // One value; when it is a number, number_ holds its text afterwards.
  bool value(int depth) {
    number_.reset();
    if (depth > kMaxReferenceDepth) {
      too_deep_ = true;
      return false;
    }
    switch (peek()) {
      case '{': {
        const bool parsed = object(depth);
        number_.reset();  // a number inside the object is not the object's value
        return parsed;
      }
      case '[': {
        const bool parsed = array(depth);
        number_.reset();
        return parsed;
      }
      case '"': {
        std::string ignored;
        return string(&ignored);
      }
      case 't':
        return literal("true");
      case 'f':
        return literal("false");
      case 'n':
        return literal("null");
      default:
        return number();
    }
  }

  bool number() {
    const std::size_t start = at_;
    if (peek() == '-') ++at_;
    if (peek() == '0') {
      ++at_;
    } else if (peek() >= '1' && peek() <= '9') {
      while (is_digit(peek())) ++at_;
    } else {
      return false;
    }
    if (peek() == '.') {
      ++at_;
      if (!is_digit(peek())) return false;
      while (is_digit(peek())) ++at_;
    }
    if (peek() == 'e' || peek() == 'E') {
      ++at_;
      if (peek() == '+' || peek() == '-') ++at_;
      if (!is_digit(peek())) return false;
      while (is_digit(peek())) ++at_;
    }
    number_ = text_.substr(start, at_ - start);
    // A number beyond the range of a double (1e400, or an integer of 400 digits) makes
    // the whole text unusable, as it does for strict readers.
    return std::isfinite(std::strtod(std::string(*number_).c_str(), nullptr));
  }

  bool hex4(unsigned* out) {
    unsigned value = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = peek();
      unsigned digit;
      if (c >= '0' && c <= '9') {
        digit = c - '0';
      } else if (c >= 'a' && c <= 'f') {
        digit = c - 'a' + 10;
      } else if (c >= 'A' && c <= 'F') {
        digit = c - 'A' + 10;
      } else {
        return false;
      }
      value = value * 16 + digit;
      ++at_;
    }
    *out = value;
    return true;
  }

  static void append_utf8(char32_t point, std::string* out) {
    if (point < 0x80) {
      *out += static_cast<char>(point);
    } else if (point < 0x800) {
      *out += static_cast<char>(0xC0 | (point >> 6));
      *out += static_cast<char>(0x80 | (point & 0x3F));
    } else if (point < 0x10000) {
      *out += static_cast<char>(0xE0 | (point >> 12));
      *out += static_cast<char>(0x80 | ((point >> 6) & 0x3F));
      *out += static_cast<char>(0x80 | (point & 0x3F));
    } else {
      *out += static_cast<char>(0xF0 | (point >> 18));
      *out += static_cast<char>(0x80 | ((point >> 12) & 0x3F));
      *out += static_cast<char>(0x80 | ((point >> 6) & 0x3F));
      *out += static_cast<char>(0x80 | (point & 0x3F));
    }
  }

  // A string; `decoded` receives its content with the escapes resolved.
  bool string(std::string* decoded) {
    ++at_;  // the opening quote
    for (;;) {
      if (at_end()) return false;
      const char c = text_[at_++];
      if (c == '"') return true;
      if (static_cast<unsigned char>(c) < 0x20) return false;
      if (c != '\\') {
        *decoded += c;
        continue;
      }
      if (at_end()) return false;
      const char escape = text_[at_++];
      switch (escape) {
        case '"': *decoded += '"'; break;
        case '\\': *decoded += '\\'; break;
        case '/': *decoded += '/'; break;
        case 'b': *decoded += '\b'; break;
        case 'f': *decoded += '\f'; break;
        case 'n': *decoded += '\n'; break;
        case 'r': *decoded += '\r'; break;
        case 't': *decoded += '\t'; break;
        case 'u': {
          unsigned unit;
          if (!hex4(&unit)) return false;
          char32_t point = unit;
          if (unit >= 0xDC00 && unit <= 0xDFFF) return false;  // a low surrogate first
          if (unit >= 0xD800 && unit <= 0xDBFF) {
            unsigned low;
            if (!literal("\\u") || !hex4(&low) || low < 0xDC00 || low > 0xDFFF) return false;
            point = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
          }
          append_utf8(point, decoded);
          break;
        }
        default:
          return false;
      }
    }
  }

  // The value of a member as the manifest takes it: digits alone, at most 2^64 - 1.
  std::optional<std::uint64_t> accepted_number() const {
    if (!number_ || number_->empty()) return std::nullopt;
    unsigned __int128 value = 0;
    for (const char c : *number_) {
      if (!is_digit(c)) return std::nullopt;
      value = value * 10 + static_cast<unsigned>(c - '0');
      if (value > UINT64_MAX) return std::nullopt;
    }
    return static_cast<std::uint64_t>(value);
  }

  bool object(int depth) {
    ++at_;
    skip_space();
    if (peek() == '}') {
      ++at_;
      return true;
    }
    for (;;) {
      if (peek() != '"') return false;
      std::string key;
      if (!string(&key)) return false;
      skip_space();
      if (peek() != ':') return false;
      ++at_;
      skip_space();
      if (!value(depth + 1)) return false;
      if (depth == 0 && key == "slot_bytes") slot_bytes_ = accepted_number();
      if (depth == 0 && key == "grans") grans_ = accepted_number();
      skip_space();
      if (peek() == ',') {
        ++at_;
        skip_space();
        continue;
      }
      if (peek() != '}') return false;
      ++at_;
      return true;
    }
  }

  bool array(int depth) {
    ++at_;
    skip_space();
    if (peek() == ']') {
      ++at_;
      return true;
    }
    for (;;) {
      if (!value(depth + 1)) return false;
      skip_space();
      if (peek() == ',') {
        ++at_;
        skip_space();
        continue;
      }
      if (peek() != ']') return false;
      ++at_;
      return true;
    }
  }

  std::string_view text_;
  std::size_t at_ = 0;
  bool too_deep_ = false;
  std::optional<std::string_view> number_;
  // The last occurrence of each member of the top-level object: absent, or present with
  // an accepted value or none.
  std::optional<std::optional<std::uint64_t>> slot_bytes_;
  std::optional<std::optional<std::uint64_t>> grans_;
};

// The manifest path by the rule: the last component's extension (after its last dot,
// unless that dot is the component's first character) becomes "manifest.json"; a name
// without one gets ".manifest.json"; a path whose last component is empty, "." or ".."
// stays as it is.
std::string reference_manifest_path(std::string_view path) {
  std::size_t name_start = 0;
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] == '/') name_start = i + 1;
  }
  const std::string_view directory = path.substr(0, name_start);
  const std::string_view name = path.substr(name_start);
  if (name.empty() || name == "." || name == "..") return std::string(path);
  std::size_t stem_length = name.size();
  for (std::size_t i = 1; i < name.size(); ++i) {
    if (name[i] == '.') stem_length = i;
  }
  return std::string(directory) + std::string(name.substr(0, stem_length)) + ".manifest.json";
}

std::string describe(const Manifest& manifest) {
  return "{slot_bytes " + std::to_string(manifest.slot_bytes) + ", grans " +
         std::to_string(manifest.grans) + "}";
}

}  // namespace
}  // namespace tarnwell::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarnwell;
  using namespace tarnwell::fuzz;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const Manifest got = parse_manifest(text);
  if (const std::optional<Manifest> expected = ReferenceJson(text).manifest()) {
    FUZZ_CHECK(got == *expected, "expected " + describe(*expected) + ", got " + describe(got));
  }

  const std::string path = manifest_path(text);
  const std::string expected_path = reference_manifest_path(text);
  FUZZ_CHECK(path == expected_path,
             "expected path \"" + expected_path + "\", got \"" + path + "\"");
  return 0;
}
