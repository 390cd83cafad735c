// The reader of an open key list file: one sequential pass through an 8 KiB buffer, the
// usual line ("digits\n" or "digits\r\n") read by one digit scan and every other line
// judged by the grammar of io/key_lines.h as its bytes arrive. Internal to the
// key reader; each call reads through its own handle and buffer, so any number of threads
// may read at once.
#ifndef TARNWELL_IO_KEY_FILE_H_
#define TARNWELL_IO_KEY_FILE_H_

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>

#include "io/file.h"
#include "io/io_error.h"
#include "io/key_lines.h"

namespace tarnwell::keys_internal {

inline constexpr std::size_t kReadBufferBytes = 8192;

// Promise: opens `path` for a key read. A directory fails with the system's EISDIR error,
// since opening one read-only succeeds on Linux.
IoResult<File> open_key_file(const std::string& path);

// Promise: when `file` is a FIFO, returns once a writer has opened it, as an open() that
// may block would have waited for one: the reads that follow then wait for its data as for
// a pipe, and find the end at once when the writer has gone again without writing. At once
// for anything else, an unnamed pipe too (the system lets no writer join one later). While
// it waits it calls `stop_requested` (when given) every `poll_interval_ms` and whenever a
// signal interrupts the wait; true ends the wait, and the result is then false. Fails with
// the system's error of the wait.
IoResult<bool> wait_for_writer(const File& file, std::int64_t poll_interval_ms,
                               const std::function<bool()>& stop_requested);

// Reads the open key file once through an 8 KiB buffer and hands each key to `keys`, in
// file order: push_back(key) per key, first_read(file size, first read) once, stopped()
// before every read, and stop_after_interrupted_read() when a read was interrupted by a
// signal (a pipe or a slow file system waiting for data); either ends the read early with
// success when true, else an interrupted read is made again. Returns the error of the first
// bad line or failed read. A line is judged as its bytes arrive (LineJudge): a bad line ends
// the read at the byte that decides it, and no line is held, so that the memory a read
// takes is its buffer's whatever the file holds (a device that never ends a line).
template <typename Keys>
inline IoStatus parse_key_file(const File& file, Keys* keys) {
  // Zero for a pipe, which is read all the same.
  const IoResult<std::uint64_t> file_bytes = file.size();

  LineJudge open_line;     // the line that continues past the last read, judged so far
  bool line_open = false;  // whether there is one
  std::uint64_t line_number = 0;
  char buffer[kReadBufferBytes];
  for (bool first_read = true;; first_read = false) {
    if (keys->stopped()) return {};
    // Sequential reads of a handle this call owns, so pipes work as well as files.
    ssize_t got;
    while ((got = ::read(file.fd(), buffer, sizeof buffer)) < 0 && errno == EINTR) {
      if (keys->stop_after_interrupted_read()) return {};
    }
    if (got < 0) return IoError::from_os(errno);
    if (got == 0) break;
    if (first_read && file_bytes.ok()) {
      keys->first_read(file_bytes.value(), {buffer, static_cast<std::size_t>(got)});
    }

    const char* p = buffer;
    const char* const end = buffer + got;
    if (line_open) {
      const char* newline = static_cast<const char*>(std::memchr(p, '\n', end - p));
      const LineFault fault = open_line.feed(p, newline == nullptr ? end : newline);
      if (fault != LineFault::kNone) return line_error(fault, line_number + 1);
      if (newline == nullptr) continue;
      ++line_number;
      const ParsedLine parsed = open_line.finish();
      if (parsed.fault != LineFault::kNone) return line_error(parsed.fault, line_number);
      if (parsed.has_key) keys->push_back(parsed.key);
      line_open = false;
      p = newline + 1;
    }
    while (p < end) {
      // Quick scan for the usual line: 1 to 19 digits ended at once by "\n" or "\r\n".
      std::uint64_t value;
      const char* const q = scan_digits(p, end, &value);
      if (q != p && static_cast<std::size_t>(q - p) <= kDigitsWithoutOverflow && q < end) {
        const char* ending = *q == '\r' && q + 1 < end ? q + 1 : q;
        if (*ending == '\n') {
          keys->push_back(value);
          ++line_number;
          p = ending + 1;
          continue;
        }
      }
      // Anything else: find the whole line (the scanned digits hold no line feed) and
      // take it on the general path, or judge what the buffer holds of it.
      const char* newline = static_cast<const char*>(std::memchr(q, '\n', end - q));
      if (newline == nullptr) {
        open_line = LineJudge();
        const LineFault fault = open_line.feed(p, end);
        if (fault != LineFault::kNone) return line_error(fault, line_number + 1);
        line_open = true;
        break;
      }
      ++line_number;
      const LineFault fault = take_line({p, newline}, keys);
      if (fault != LineFault::kNone) return line_error(fault, line_number);
      p = newline + 1;
    }
  }
  // The last line needs no line ending.
  if (line_open) {
    const ParsedLine parsed = open_line.finish();
    if (parsed.fault != LineFault::kNone) return line_error(parsed.fault, line_number + 1);
    if (parsed.has_key) keys->push_back(parsed.key);
  }
  return {};
}

}  // namespace tarnwell::keys_internal

#endif  // TARNWELL_IO_KEY_FILE_H_
