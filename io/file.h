// File: an owned, read-only operating-system file handle (RAII).
// A File is moved, never copied. Its descriptor may be read by many threads at once
// through positional reads (io/positional_reader.h), which never use a file position.
#ifndef TARNWELL_IO_FILE_H_
#define TARNWELL_IO_FILE_H_

#include <cstdint>
#include <string>

#include "io/io_error.h"

namespace tarnwell {

class File {
 public:
  File() = default;
  ~File() { close(); }
  File(File&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // Opens an existing file for reading only; never creates one. Other openers may read,
  // write or delete the file meanwhile. The descriptor is not inherited by child programs.
  // Never blocks: a FIFO opens at once (positional reads of it then fail with ESPIPE).
  static IoResult<File> open_read_only(const std::string& path);

  // Wraps a descriptor the caller already owns; the File takes it over.
  static File adopt(int fd) { return File(fd); }

  int fd() const { return fd_; }

  // The size of the open file in bytes.
  IoResult<std::uint64_t> size() const;

  // Fails with the system's error for a directory (EISDIR) when the handle names one:
  // opening a directory read-only succeeds on Linux, so callers that need a regular file
  // check it here.
  IoStatus require_not_directory() const;

  // Whether the handle names a regular file (false when that cannot be told).
  bool is_regular() const;

  // Closes the descriptor now; a no-op when already closed.
  void close();

 private:
  explicit File(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// True when a file-system entry exists at `path` (symbolic links followed). The error of a
// failed query is discarded.
bool path_exists(const std::string& path);

}  // namespace tarnwell

#endif  // TARNWELL_IO_FILE_H_
