// Positional reads: reads at an explicit file offset that never use or move a shared
// file position, so any number of threads may read one File at once without a lock.
// PositionalReader is the seam through which a store reads; SystemReader is the real
// implementation and is stateless. Tests substitute readers that inject faults.
#ifndef TARNWELL_IO_POSITIONAL_READER_H_
#define TARNWELL_IO_POSITIONAL_READER_H_

#include <cstddef>
#include <cstdint>
#include <span>

#include "io/file.h"
#include "io/io_error.h"

namespace tarnwell {

// One piece of a read_many_at call. The caller owns `buffer`.
struct ReadRequest {
  std::uint64_t offset;
  std::uint8_t* buffer;
  std::size_t length;
};

// One system positional read of at most buffer.size() bytes at `offset`. Returns the
// number of bytes delivered, which may be short; 0 at or beyond the end of the file is
// success. A system failure (EINTR included) is returned as is, without retrying.
IoResult<std::size_t> read_at(const File& file, std::span<std::uint8_t> buffer,
                              std::uint64_t offset);

// Fills the whole buffer from `offset`, repeating short reads. Fails with kind
// kUnexpectedEof, "read_exact_at: eof inside buffer", when the file ends first; on any
// failure the bytes delivered so far stay in the buffer and the rest is untouched.
// An empty buffer succeeds without a read.
IoStatus read_exact_at(const File& file, std::span<std::uint8_t> buffer, std::uint64_t offset);

// The message of the end-of-file error of read_exact_at.
inline constexpr const char* kEofInsideBuffer = "read_exact_at: eof inside buffer";

// The loop behind read_exact_at over any single read: `read(rest, at)` reads once into
// the span `rest` at file offset `at` and returns an IoResult<std::size_t> as read_at
// does. For readers whose single reads differ from the system's (test seams).
template <typename ReadOnce>
IoStatus fill_exactly(std::span<std::uint8_t> buffer, std::uint64_t offset, ReadOnce&& read) {
  std::size_t done = 0;
  while (done < buffer.size()) {
    IoResult<std::size_t> got = read(buffer.subspan(done), offset + done);
    if (!got.ok()) return std::move(got).error();
    if (got.value() == 0) return IoError::core(IoErrorKind::kUnexpectedEof, kEofInsideBuffer);
    done += got.value();
  }
  return {};
}

class PositionalReader {
 public:
  virtual ~PositionalReader() = default;

  virtual IoStatus read_exact_at(const File& file, std::span<std::uint8_t> buffer,
                                 std::uint64_t offset) const = 0;
  virtual IoResult<std::size_t> read_at(const File& file, std::span<std::uint8_t> buffer,
                                        std::uint64_t offset) const = 0;
  // Fills every request as read_exact_at would, in list order; requests of length 0 are
  // skipped. Returns the first failure at once: later requests are not read.
  virtual IoStatus read_many_at(const File& file, std::span<const ReadRequest> requests) const;
  // Whether the system's other ways of reading a file (a submission queue of the
  // kernel) read exactly what this reader reads: only for the system's own reader, so
  // that a reader that injects faults sees every read.
  virtual bool system_reads() const { return false; }
};

// The operating system's positional reads (pread). No state: share one freely.
class SystemReader final : public PositionalReader {
 public:
  IoStatus read_exact_at(const File& file, std::span<std::uint8_t> buffer,
                         std::uint64_t offset) const override {
    return tarnwell::read_exact_at(file, buffer, offset);
  }
  IoResult<std::size_t> read_at(const File& file, std::span<std::uint8_t> buffer,
                                std::uint64_t offset) const override {
    return tarnwell::read_at(file, buffer, offset);
  }
  bool system_reads() const override { return true; }
};

}  // namespace tarnwell

#endif  // TARNWELL_IO_POSITIONAL_READER_H_
