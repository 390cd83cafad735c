// read_keys: a whole key list file into one vector, through the reader of io/key_file.h.
#include "io/keys.h"

#include <poll.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "io/key_file.h"

namespace tarnwell {
namespace keys_internal {

IoResult<File> open_key_file(const std::string& path) {
  IoResult<File> opened = File::open_read_only(path);
  if (!opened.ok()) return opened;
  if (IoStatus regular = opened.value().require_not_directory(); !regular.ok()) {
    return std::move(regular).error();
  }
  return opened;
}

IoResult<bool> wait_for_writer(const File& file, std::int64_t poll_interval_ms,
                               const std::function<bool()>& stop_requested) {
  struct stat st;
  if (::fstat(file.fd(), &st) != 0) return IoError::from_os(errno);
  if (!S_ISFIFO(st.st_mode)) return true;
  // The FIFO was opened without waiting (io/file.h), so until a writer comes it reads as
  // empty and ended. poll() tells that a writer has come: its data (POLLIN), or its close
  // (POLLHUP, which Linux reports only once a writer has come and gone since this open).
  // Neither shows while there has been none; an unnamed pipe without a writer, which none
  // can join, shows POLLHUP at once.
  struct pollfd waiting = {file.fd(), POLLIN, 0};
  const int timeout_ms = stop_requested ? static_cast<int>(poll_interval_ms) : -1;
  for (;;) {
    const int ready = ::poll(&waiting, 1, timeout_ms);
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return IoError::from_os(errno);
    if (stop_requested && stop_requested()) return false;
  }
}

}  // namespace keys_internal

namespace {

using keys_internal::open_key_file;
using keys_internal::parse_key_file;
using keys_internal::wait_for_writer;

// A generous guess at the number of lines of a file of `file_bytes` bytes that starts
// with `sample`, so that the key vector is rarely moved while it grows: growing it by
// doubling touches every page of the final vector twice or more.
std::size_t expected_key_count(std::uint64_t file_bytes, std::string_view sample) {
  const auto sample_lines =
      static_cast<std::uint64_t>(std::count(sample.begin(), sample.end(), '\n'));
  if (sample_lines == 0 || file_bytes <= sample.size()) return sample_lines + 1;
  // Every line takes at least two bytes, so the guess never needs to exceed half the file.
  const std::uint64_t guess = file_bytes / sample.size() * sample_lines / 8 * 9 + 64;
  return static_cast<std::size_t>(std::min(guess, file_bytes / 2 + 1));
}

// The keys of a whole-file read, in one vector.
class VectorKeys {
 public:
  explicit VectorKeys(std::vector<std::uint64_t>* keys) : keys_(keys) {}
  void push_back(std::uint64_t key) { keys_->push_back(key); }
  void first_read(std::uint64_t file_bytes, std::string_view sample) {
    keys_->reserve(expected_key_count(file_bytes, sample));
  }
  bool stopped() const { return false; }
  bool stop_after_interrupted_read() const { return false; }

 private:
  std::vector<std::uint64_t>* keys_;
};

}  // namespace

IoResult<std::vector<std::uint64_t>> read_keys(const std::string& path) {
  IoResult<File> opened = open_key_file(path);
  if (!opened.ok()) return std::move(opened).error();
  const File file = std::move(opened).value();
  if (IoResult<bool> waited = wait_for_writer(file, STOP_POLL_INTERVAL_MS, {}); !waited.ok()) {
    return std::move(waited).error();
  }
  std::vector<std::uint64_t> keys;
  VectorKeys sink(&keys);
  if (IoStatus status = parse_key_file(file, &sink); !status.ok()) return std::move(status).error();
  return keys;
}

}  // namespace tarnwell
