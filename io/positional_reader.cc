// Positional reads on POSIX with pread.
#include "io/positional_reader.h"

#include <algorithm>
#include <cerrno>
#include <limits>
#include <unistd.h>

namespace tarnwell {
namespace {

// Linux transfers at most this many bytes in one read call; asking for less keeps the
// count representable in ssize_t everywhere.
constexpr std::size_t kMaxSingleRead = 0x7ffff000;

}  // namespace

IoResult<std::size_t> read_at(const File& file, std::span<std::uint8_t> buffer,
                              std::uint64_t offset) {
  if (buffer.empty()) return std::size_t{0};
  // No file holds a byte at or past the largest off_t, and the system refuses (EINVAL)
  // a read whose end would pass it, so a read reaching there is cut to end before it.
  constexpr auto kOffsetLimit = static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());
  if (offset >= kOffsetLimit) return std::size_t{0};
  const std::size_t want = static_cast<std::size_t>(
      std::min<std::uint64_t>({buffer.size(), kMaxSingleRead, kOffsetLimit - offset}));
  const ssize_t got = ::pread(file.fd(), buffer.data(), want, static_cast<off_t>(offset));
  if (got < 0) return IoError::from_os(errno);
  return static_cast<std::size_t>(got);
}

IoStatus read_exact_at(const File& file, std::span<std::uint8_t> buffer, std::uint64_t offset) {
  return fill_exactly(buffer, offset, [&file](std::span<std::uint8_t> rest, std::uint64_t at) {
    return read_at(file, rest, at);
  });
}

IoStatus PositionalReader::read_many_at(const File& file,
                                        std::span<const ReadRequest> requests) const {
  for (const ReadRequest& request : requests) {
    if (request.length == 0) continue;
    IoStatus status = read_exact_at(file, {request.buffer, request.length}, request.offset);
    if (!status.ok()) return status;
  }
  return {};
}

}  // namespace tarnwell
