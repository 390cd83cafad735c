// Fuzz target: read_keys on arbitrary file bytes, against a plain reference reader that
// splits the whole text into lines, decodes UTF-8 code point by code point up to the first
// ill-formed byte, trims and parses with 128-bit arithmetic. The same keys on success; on
// failure the same message. Input: one control byte, then the file bytes. The control byte's low seven
// bits put a filler of key lines before the bytes so that they start just short of the
// reader's 8 KiB buffer boundary; its top bit serves the file through a pipe instead of a
// regular file. Single-threaded.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "io/keys.h"

namespace tarnwell::fuzz {
namespace {

constexpr std::size_t kReaderBufferBytes = 8192;
constexpr std::size_t kPipeCapacity = 65536;  // Linux's default; a larger file uses memfd

bool is_white_space(char32_t c) {
  static constexpr char32_t kWhiteSpace[] = {
      0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,   0xA0,   0x1680, 0x2000, 0x2001,
      0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200A, 0x2028, 0x2029,
      0x202F, 0x205F, 0x3000};
  for (const char32_t w : kWhiteSpace) {
    if (c == w) return true;
  }
  return false;
}

struct Expected {
  std::vector<std::uint64_t> keys;
  std::string message;  // empty on success
};

// The characters of `line` up to its first ill-formed UTF-8, and whether there is one:
// a character starts wherever one to four bytes decode as exactly one code point.
std::u32string decode_prefix(std::string_view line, bool* ill_formed) {
  std::u32string points;
  *ill_formed = false;
  for (std::size_t i = 0; i < line.size();) {
    std::size_t length = 1;
    std::optional<std::u32string> one;
    for (; length <= 4 && i + length <= line.size(); ++length) {
      one = reference_decode_utf8(line.substr(i, length));
      if (one && one->size() == 1) break;
    }
    if (!one || one->size() != 1) {
      *ill_formed = true;
      break;
    }
    points += *one;
    i += length;
  }
  return points;
}

// A whole line of characters: its key (message empty, `blank` false), blank, or the
// message of its fault.
struct Parsed {
  std::uint64_t key = 0;
  bool blank = false;
  std::string message;
};

Parsed reference_parse(const std::u32string& points) {
  std::size_t first = 0;
  std::size_t last = points.size();
  while (first < last && is_white_space(points[first])) ++first;
  while (last > first && is_white_space(points[last - 1])) --last;
  if (first == last) return {0, true, ""};
  const std::u32string key = points.substr(first, last - first);
  if (key == U"+" || key == U"-") return {0, false, kInvalidDigit};
  unsigned __int128 value = 0;
  for (std::size_t i = key[0] == U'+' ? 1 : 0; i < key.size(); ++i) {
    if (key[i] < U'0' || key[i] > U'9') return {0, false, kInvalidDigit};
    value = value * 10 + (key[i] - U'0');
    if (value > UINT64_MAX) return {0, false, kNumberTooLarge};
  }
  return {static_cast<std::uint64_t>(value), false, ""};
}

Expected reference_read_keys(std::string_view text) {
  // The lines: split at every "\n"; the text after the last one is a line when not empty.
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n') {
      lines.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  if (start < text.size()) lines.push_back(text.substr(start));

  Expected expected;
  for (std::size_t number = 1; number <= lines.size(); ++number) {
    bool ill_formed;
    const std::u32string points = decode_prefix(lines[number - 1], &ill_formed);
    const Parsed parsed = reference_parse(points);
    if (ill_formed) {
      // The first fault from the left decides: the characters before the ill-formed byte
      // have one already when no ending (nothing, or a digit) makes them a key.
      if (!parsed.message.empty() && !reference_parse(points + U"0").message.empty()) {
        return {{}, parsed.message};
      }
      return {{}, "read_keys: line " + std::to_string(number) + " is not valid UTF-8"};
    }
    if (!parsed.message.empty()) return {{}, parsed.message};
    if (!parsed.blank) expected.keys.push_back(parsed.key);
  }
  return expected;
}

std::string key_list(const std::vector<std::uint64_t>& keys) {
  std::string text = std::to_string(keys.size());
  text += " keys:";
  for (std::size_t i = 0; i < keys.size() && i < 16; ++i) {
    text += ' ';
    text += std::to_string(keys[i]);
  }
  return text;
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t wrote = ::write(fd, bytes.data(), bytes.size());
    if (wrote <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(wrote));
  }
  return true;
}

// Reads `text` with read_keys from a memfd, or from a pipe when `through_pipe` (and it
// fits in the pipe), both through their /proc/self/fd path. Returns false when the
// system refused the descriptor.
bool read_through_descriptor(std::string_view text, bool through_pipe,
                             IoResult<std::vector<std::uint64_t>>* result) {
  int fd = -1;
  if (through_pipe && text.size() < kPipeCapacity) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return false;
    const bool written = write_all(ends[1], text);
    ::close(ends[1]);  // the reader sees the end of the file after the bytes
    if (!written) {
      ::close(ends[0]);
      return false;
    }
    fd = ends[0];
  } else {
    fd = ::memfd_create("keys", MFD_CLOEXEC);
    if (fd < 0) return false;
    if (!write_all(fd, text)) {
      ::close(fd);
      return false;
    }
  }
  *result = read_keys("/proc/self/fd/" + std::to_string(fd));
  ::close(fd);
  return true;
}

}  // namespace
}  // namespace tarnwell::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarnwell;
  using namespace tarnwell::fuzz;
  InputReader input(data, size);
  const std::uint8_t control = input.byte();
  const std::string_view bytes = input.rest();

  // The filler: key lines of 80 bytes (leading zeros, then 12) and short ones, cut so
  // that the fuzz bytes start 1 to 127 bytes before the reader's first buffer boundary,
  // possibly inside a filler line.
  std::string text;
  if (const unsigned short_by = control & 0x7F; short_by != 0) {
    const std::string long_line = std::string(77, '0') + "12\n";
    for (int line = 0; text.size() < kReaderBufferBytes - short_by; ++line) {
      text += line % 8 == 7 ? "7\n" : long_line;
    }
    text.resize(kReaderBufferBytes - short_by);
  }
  text.append(bytes);

  IoResult<std::vector<std::uint64_t>> got = IoError::core(IoErrorKind::kOther, "not run");
  if (!read_through_descriptor(text, (control & 0x80) != 0, &got)) return 0;
  const Expected expected = reference_read_keys(text);

  if (expected.message.empty()) {
    FUZZ_CHECK(got.ok(), "expected " + key_list(expected.keys) + ", got error: " +
                             got.error().message());
    FUZZ_CHECK(got.value() == expected.keys,
               "expected " + key_list(expected.keys) + ", got " + key_list(got.value()));
  } else {
    FUZZ_CHECK(!got.ok(), "expected error \"" + expected.message + "\", got " +
                              key_list(got.value()));
    FUZZ_CHECK(got.error().message() == expected.message,
               "expected error \"" + expected.message + "\", got \"" +
                   got.error().message() + "\"");
  }
  return 0;
}
