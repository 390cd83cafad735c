// File mappings with mmap.
#include "io/file_mapping.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "io/guarded_copy.h"
#include "io/page_size.h"

namespace tarnwell {

bool FileMapping::resident(std::uint64_t offset) const {
  const std::uint64_t page = system_page_bytes();
  if (offset >= size_) return true;
  unsigned char in_memory = 1;
  // mincore only looks the page up; it never reads it, nor faults.
  if (::mincore(const_cast<std::uint8_t*>(data_) + (offset - offset % page), 1, &in_memory) != 0) {
    return true;
  }
  return (in_memory & 1) != 0;
}

FileMapping& FileMapping::operator=(FileMapping&& other) noexcept {
  if (this != &other) {
    unmap();
    data_ = other.data_;
    size_ = other.size_;
    other.data_ = nullptr;
    other.size_ = 0;
  }
  return *this;
}

FileMapping FileMapping::map(const File& file) {
  FileMapping mapping;
  struct stat status;
  if (::fstat(file.fd(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_size <= 0) {
    return mapping;
  }
  const auto size = static_cast<std::uint64_t>(status.st_size);
  if (size > SIZE_MAX) return mapping;
  // Without the handler a file that shrinks would end the process at the next read.
  if (!install_bus_fault_handler()) return mapping;
  void* data = ::mmap(nullptr, static_cast<std::size_t>(size), PROT_READ, MAP_SHARED, file.fd(), 0);
  if (data == MAP_FAILED) return mapping;
  // Rows are read at scattered offsets: read-ahead around a fault would only fill the
  // page cache with rows nobody asked for.
  static_cast<void>(::madvise(data, static_cast<std::size_t>(size), MADV_RANDOM));
  mapping.data_ = static_cast<const std::uint8_t*>(data);
  mapping.size_ = size;
  return mapping;
}

void FileMapping::unmap() {
  if (data_ != nullptr) {
    ::munmap(const_cast<std::uint8_t*>(data_), static_cast<std::size_t>(size_));
    data_ = nullptr;
    size_ = 0;
  }
}

}  // namespace tarnwell
