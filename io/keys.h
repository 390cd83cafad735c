// read_keys: the unsigned integers of a key list file, one per line, in file order.
// Reads through its own handle and buffer; safe to call from any number of threads.
#ifndef TARNWELL_IO_KEYS_H_
#define TARNWELL_IO_KEYS_H_

#include <cstdint>
#include <string>
#include <vector>

#include "io/io_error.h"

namespace tarnwell {

// The messages of a key line that is not a number.
inline constexpr const char* kInvalidDigit = "invalid digit found in string";
inline constexpr const char* kNumberTooLarge = "number too large to fit in target type";

// Reads the key list file at `path` once, sequentially. Lines end at "\n" (a "\r" alone
// ends nothing); each line is trimmed of Unicode White_Space at both ends and skipped
// when nothing is left. Any other line must be an optional "+" and ASCII digits worth at
// most 2^64 - 1, leading zeros allowed.
// Fails, returning no keys, with: the system error of the open (a directory fails with
// EISDIR) or of a read; kInvalidDigit or kNumberTooLarge (kind kOther) for the first bad
// line; "read_keys: line {n} is not valid UTF-8" for the first line that is not UTF-8.
IoResult<std::vector<std::uint64_t>> read_keys(const std::string& path);

}  // namespace tarnwell

#endif  // TARNWELL_IO_KEYS_H_
