// UTF-8 validation and decoding for the text files the core reads (view manifests, key
// lists). Pure functions over caller-owned bytes; safe from any thread.
#ifndef TARNWELL_IO_UTF8_H_
#define TARNWELL_IO_UTF8_H_

#include <cstddef>
#include <string_view>

namespace tarnwell {

// True when `text` is well-formed UTF-8: no stray continuation bytes, no truncated or
// overlong sequences, no surrogates (U+D800 to U+DFFF), nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text);

// True when every byte of `text` is below 0x80.
bool is_ascii(std::string_view text);

// Decodes the code point that starts at text[0] of well-formed UTF-8 `text` (not empty)
// and stores its length in bytes in `length`.
char32_t decode_first(std::string_view text, std::size_t* length);

// Decodes the code point that ends at the last byte of well-formed UTF-8 `text` (not
// empty) and stores its length in bytes in `length`.
char32_t decode_last(std::string_view text, std::size_t* length);

}  // namespace tarnwell

#endif  // TARNWELL_IO_UTF8_H_
