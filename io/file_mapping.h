// FileMapping: a read-only, shared memory mapping of a whole regular file (RAII), made
// when the system allows it. Immutable once made; any number of threads may read the
// mapped bytes at once, through copy_from_mappings (io/guarded_copy.h) only, since a
// mapped page can fault when the file shrinks or the disk fails.
#ifndef TARNWELL_IO_FILE_MAPPING_H_
#define TARNWELL_IO_FILE_MAPPING_H_

#include <cstdint>

#include "io/file.h"

namespace tarnwell {

class FileMapping {
 public:
  FileMapping() = default;  // maps nothing
  ~FileMapping() { unmap(); }
  FileMapping(FileMapping&& other) noexcept
      : data_(other.data_), size_(other.size_) {
    other.data_ = nullptr;
    other.size_ = 0;
  }
  FileMapping& operator=(FileMapping&& other) noexcept;
  FileMapping(const FileMapping&) = delete;
  FileMapping& operator=(const FileMapping&) = delete;

  // Maps the file's current length, advised for random access. Never fails: a file that
  // is not regular, is empty, or that the system refuses to map (an address-space limit,
  // a file system without mappings, no fault handler) gives an empty mapping, and its
  // reader uses positional reads instead. The mapping does not follow later changes of
  // the file's length: bytes past `size()` are read positionally.
  static FileMapping map(const File& file);

  const std::uint8_t* data() const { return data_; }
  std::uint64_t size() const { return size_; }  // 0: nothing mapped

  // Whether bytes [offset, offset + length) lie inside the mapping.
  bool covers(std::uint64_t offset, std::uint64_t length) const {
    return offset <= size_ && length <= size_ - offset && length != 0;
  }

  // Whether the page holding mapped byte `offset` is in memory now, so that reading it
  // would not wait for the disk. A system call (under a microsecond): for asking once
  // per request, not per row. True when the system cannot tell.
  bool resident(std::uint64_t offset) const;

 private:
  void unmap();

  const std::uint8_t* data_ = nullptr;
  std::uint64_t size_ = 0;
};

}  // namespace tarnwell

#endif  // TARNWELL_IO_FILE_MAPPING_H_
