// File handle operations on POSIX descriptors.
#include "io/file.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarnwell {

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

IoResult<File> File::open_read_only(const std::string& path) {
  // A path holding a NUL byte cannot name a file; the system would see a shorter path.
  if (path.find('\0') != std::string::npos) return IoError::from_os(EINVAL);
  // O_NONBLOCK keeps the open of a FIFO from waiting for a writer forever; it has no
  // effect on regular files, and is cleared again so that sequential reads of whatever
  // was opened behave as usual.
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return IoError::from_os(errno);
  File file(fd);
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0) return IoError::from_os(errno);
  return file;
}

IoResult<std::uint64_t> File::size() const {
  struct stat st;
  if (::fstat(fd_, &st) != 0) return IoError::from_os(errno);
  return static_cast<std::uint64_t>(st.st_size);
}

IoStatus File::require_not_directory() const {
  struct stat st;
  if (::fstat(fd_, &st) != 0) return IoError::from_os(errno);
  if (S_ISDIR(st.st_mode)) return IoError::from_os(EISDIR);
  return {};
}

bool File::is_regular() const {
  struct stat st;
  return fd_ >= 0 && ::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode);
}

void File::close() {
  if (fd_ >= 0) {
    // The descriptor is released even when close reports an error; retrying could close
    // a descriptor another thread has been given meanwhile.
    ::close(fd_);
    fd_ = -1;
  }
}

bool path_exists(const std::string& path) {
  if (path.find('\0') != std::string::npos) return false;
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace tarnwell
