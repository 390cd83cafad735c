// UTF-8 validation for the text files the core reads whole (view manifests; key lines are
// checked as they are read, io/key_lines.h). Pure functions over caller-owned bytes; safe
// from any thread.
#ifndef TARNWELL_IO_UTF8_H_
#define TARNWELL_IO_UTF8_H_

#include <string_view>

namespace tarnwell {

// True when `text` is well-formed UTF-8: no stray continuation bytes, no truncated or
// overlong sequences, no surrogates (U+D800 to U+DFFF), nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text);

// True when every byte of `text` is below 0x80.
bool is_ascii(std::string_view text);

}  // namespace tarnwell

#endif  // TARNWELL_IO_UTF8_H_
