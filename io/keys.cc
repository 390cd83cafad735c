// The key list reader: one sequential pass through an 8 KiB buffer, each line parsed as
// soon as it is complete. Lines of plain ASCII digits take a short path; anything else
// is checked for UTF-8, trimmed of Unicode White_Space and parsed digit by digit so that
// the first fault decides the message. A batched read of a large file parses on a helper
// thread into a small ring of batches that the calling thread drains; the ring's mutex
// guards every hand-over, and each batch belongs to one side at a time.
#include "io/keys.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <iterator>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "core/fault.h"
#include "io/file.h"
#include "io/threads.h"
#include "io/utf8.h"

namespace tarnwell {
namespace {

constexpr std::size_t kReadBufferBytes = 8192;
// Nineteen decimal digits never exceed 2^64 - 1, so they need no overflow checks.
constexpr std::size_t kDigitsWithoutOverflow = 19;

// Tab, line feed, vertical tab, form feed, carriage return and space.
inline bool is_ascii_white_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The Unicode White_Space property.
bool is_white_space(char32_t c) {
  if (c < 0x80) return is_ascii_white_space(static_cast<unsigned char>(c));
  return c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// `text` without leading and trailing White_Space; `text` is well-formed UTF-8.
std::string_view trim_white_space(std::string_view text) {
  std::size_t length;
  while (!text.empty() && is_white_space(decode_first(text, &length))) text.remove_prefix(length);
  while (!text.empty() && is_white_space(decode_last(text, &length))) text.remove_suffix(length);
  return text;
}

enum class LineFault { kNone, kInvalidDigit, kTooLarge, kNotUtf8 };

// Parses trimmed, non-empty key text, scanning from the left to the first fault.
LineFault parse_key(std::string_view text, std::uint64_t* value) {
  if (text == "+" || text == "-") return LineFault::kInvalidDigit;
  if (text.front() == '+') text.remove_prefix(1);
  std::uint64_t result = 0;
  for (const char c : text) {
    const unsigned digit = static_cast<unsigned char>(c) - static_cast<unsigned>('0');
    if (digit > 9) return LineFault::kInvalidDigit;
    if (__builtin_mul_overflow(result, 10u, &result) ||
        __builtin_add_overflow(result, digit, &result)) {
      return LineFault::kTooLarge;
    }
  }
  *value = result;
  return LineFault::kNone;
}

// The error of a line with `fault` (not kNone) at 1-based `line_number`.
IoError line_error(LineFault fault, std::uint64_t line_number) {
  if (fault == LineFault::kInvalidDigit) return IoError::core(IoErrorKind::kOther, kInvalidDigit);
  if (fault == LineFault::kTooLarge) return IoError::core(IoErrorKind::kOther, kNumberTooLarge);
  return IoError::core(IoErrorKind::kOther,
                       "read_keys: line " + std::to_string(line_number) + " is not valid UTF-8");
}

// Handles one whole line (without its "\n"): appends its key, skips it when blank, or
// returns its fault. `Keys` is one of the key sinks below.
template <typename Keys>
LineFault take_line(std::string_view line, Keys* keys) {
  // Short path: ASCII white space around an optional '+' and up to 19 digits. Every byte
  // it accepts is ASCII, so the line is valid UTF-8.
  const char* begin = line.data();
  const char* end = begin + line.size();
  while (begin < end && is_ascii_white_space(static_cast<unsigned char>(*begin))) ++begin;
  while (end > begin && is_ascii_white_space(static_cast<unsigned char>(end[-1]))) --end;
  if (begin == end) return LineFault::kNone;
  const char* digits = *begin == '+' ? begin + 1 : begin;
  if (digits < end && static_cast<std::size_t>(end - digits) <= kDigitsWithoutOverflow) {
    std::uint64_t value = 0;
    const char* p = digits;
    for (; p < end; ++p) {
      const unsigned digit = static_cast<unsigned char>(*p) - static_cast<unsigned>('0');
      if (digit > 9) break;
      value = value * 10 + digit;
    }
    if (p == end) {
      keys->push_back(value);
      return LineFault::kNone;
    }
  }

  if (!is_ascii(line) && !is_valid_utf8(line)) return LineFault::kNotUtf8;
  const std::string_view text = trim_white_space(line);
  if (text.empty()) return LineFault::kNone;
  std::uint64_t value;
  const LineFault fault = parse_key(text, &value);
  if (fault == LineFault::kNone) keys->push_back(value);
  return fault;
}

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

 private:
  std::vector<std::uint64_t>* keys_;
};

// Opens `path` for a key read: a directory fails with the system's EISDIR error, since
// opening one read-only succeeds on Linux.
IoResult<File> open_key_file(const std::string& path) {
  IoResult<File> opened = File::open_read_only(path);
  if (!opened.ok()) return opened;
  if (IoStatus regular = opened.value().require_not_directory(); !regular.ok()) {
    return std::move(regular).error();
  }
  return opened;
}

// Reads the open key file once through an 8 KiB buffer and hands each key to `keys`, in
// file order: push_back(key) per key, first_read(file size, first read) once, and
// stopped() after every read, which ends the read early with success when true. Returns
// the error of the first bad line or failed read.
template <typename Keys>
IoStatus parse_key_file(const File& file, Keys* keys) {
  // Zero for a pipe, which is read all the same.
  const IoResult<std::uint64_t> file_bytes = file.size();

  std::string partial;  // the start of a line that continues in the next read
  std::uint64_t line_number = 0;
  char buffer[kReadBufferBytes];
  for (bool first_read = true;; first_read = false) {
    if (keys->stopped()) return {};
    // Sequential reads of a handle this call owns, so pipes work as well as files.
    ssize_t got;
    do {
      got = ::read(file.fd(), buffer, sizeof buffer);
    } while (got < 0 && errno == EINTR);
    if (got < 0) return IoError::from_os(errno);
    if (got == 0) break;
    if (first_read && file_bytes.ok()) {
      keys->first_read(file_bytes.value(), {buffer, static_cast<std::size_t>(got)});
    }

    const char* p = buffer;
    const char* const end = buffer + got;
    if (!partial.empty()) {
      const char* newline = static_cast<const char*>(std::memchr(p, '\n', end - p));
      if (newline == nullptr) {
        partial.append(p, end);
        continue;
      }
      partial.append(p, newline);
      ++line_number;
      const LineFault fault = take_line(partial, keys);
      if (fault != LineFault::kNone) return line_error(fault, line_number);
      partial.clear();
      p = newline + 1;
    }
    while (p < end) {
      // Quick scan for the usual line: 1 to 19 digits ended at once by "\n" or "\r\n".
      std::uint64_t value = 0;
      const char* q = p;
      for (; q < end; ++q) {
        const unsigned digit = static_cast<unsigned char>(*q) - static_cast<unsigned>('0');
        if (digit > 9) break;
        value = value * 10 + digit;
      }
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
      // take it on the general path.
      const char* newline = static_cast<const char*>(std::memchr(q, '\n', end - q));
      if (newline == nullptr) {
        partial.assign(p, end);
        break;
      }
      ++line_number;
      const LineFault fault = take_line({p, newline}, keys);
      if (fault != LineFault::kNone) return line_error(fault, line_number);
      p = newline + 1;
    }
  }
  // The last line needs no line ending.
  if (!partial.empty()) {
    const LineFault fault = take_line(partial, keys);
    if (fault != LineFault::kNone) return line_error(fault, line_number + 1);
  }
  return {};
}

// The keys of a batched read parsed on the calling thread: gathered into one reused batch
// and handed to the sink whenever it is full, and once more at the end.
class InlineBatchKeys {
 public:
  InlineBatchKeys(const KeyBatchSink& sink, std::size_t batch_keys)
      : sink_(sink), batch_(batch_keys), fill_(batch_.data()) {}

  void push_back(std::uint64_t key) {
    if (fill_ == batch_.data() + batch_.size()) [[unlikely]] flush();
    *fill_++ = key;
  }
  void first_read(std::uint64_t, std::string_view) {}
  bool stopped() const { return stopped_; }

  // Hands over the keys gathered since the last flush. After the sink has refused,
  // later keys are dropped.
  void flush() {
    const auto count = static_cast<std::size_t>(fill_ - batch_.data());
    fill_ = batch_.data();
    if (count != 0 && !stopped_ && !sink_({batch_.data(), count})) stopped_ = true;
  }

 private:
  const KeyBatchSink& sink_;
  std::vector<std::uint64_t> batch_;
  std::uint64_t* fill_;  // the next free place in batch_
  bool stopped_ = false;
};

// The hand-over of a threaded batched read: a ring of `slots` batches of `batch_keys`
// keys each. The parsing thread fills the slots in turn and publishes each one; the
// calling thread takes them in the same order and releases each after use. A slot's keys
// are written only between begin_fill and end_fill and read only between take_batch and
// release_batch, so they need no lock; the counters that pass a slot from one side to the
// other are guarded by mutex_.
class BatchRing {
 public:
  BatchRing(std::size_t batch_keys, std::size_t slots)
      : batch_keys_(batch_keys), slots_(slots), keys_(batch_keys * slots), counts_(slots) {}

  std::size_t batch_keys() const { return batch_keys_; }

  // Parsing thread: the next slot to fill, once the calling thread has released it; null
  // when the read has been stopped.
  std::uint64_t* begin_fill() {
    std::unique_lock<std::mutex> lock(mutex_);
    slot_free_.wait(lock, [&] { return stopped_ || published_ - released_ < slots_; });
    if (stopped_) return nullptr;
    return keys_.data() + slot_of(published_) * batch_keys_;
  }

  // Parsing thread: publishes the slot of the last begin_fill with `count` keys in it.
  void end_fill(std::size_t count) {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      counts_[slot_of(published_)] = count;
      ++published_;
    }
    batch_ready_.notify_one();
  }

  // Parsing thread, last call: the outcome of the parse.
  void finish(IoStatus status, std::exception_ptr thrown) {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      finished_ = true;
      status_ = std::move(status);
      thrown_ = std::move(thrown);
    }
    batch_ready_.notify_one();
  }

  // Calling thread: the next batch in file order, waiting for it if need be; nothing at
  // the end of the keys, and at once when the parse has failed, since the batches still
  // queued are void then.
  std::optional<std::span<const std::uint64_t>> take_batch() {
    std::unique_lock<std::mutex> lock(mutex_);
    batch_ready_.wait(lock, [&] { return finished_ || released_ < published_; });
    if (finished_ && (!status_.ok() || thrown_)) return std::nullopt;
    if (released_ == published_) return std::nullopt;
    const std::size_t slot = slot_of(released_);
    return std::span<const std::uint64_t>(keys_.data() + slot * batch_keys_, counts_[slot]);
  }

  // Calling thread: gives the batch of the last take_batch back to the parsing thread.
  void release_batch() {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      ++released_;
    }
    slot_free_.notify_one();
  }

  // Calling thread: no more batches are wanted; the parsing thread stops at its next
  // hand-over or read.
  void stop() {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      stopped_ = true;
    }
    slot_free_.notify_one();
  }
  bool stopped() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return stopped_;
  }

  // Calling thread, once the parsing thread has ended: its outcome. Rethrows what it
  // threw.
  IoStatus outcome() {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (thrown_) std::rethrow_exception(thrown_);
    return std::move(status_);
  }

 private:
  std::size_t slot_of(std::uint64_t batch_number) const {
    return static_cast<std::size_t>(batch_number % slots_);
  }

  const std::size_t batch_keys_;
  const std::size_t slots_;
  std::vector<std::uint64_t> keys_;   // slot i holds keys [i × batch_keys_, (i + 1) × batch_keys_)
  mutable std::mutex mutex_;
  std::condition_variable slot_free_;    // the parsing thread waits here
  std::condition_variable batch_ready_;  // the calling thread waits here
  std::vector<std::size_t> counts_;  // keys in each published slot; guarded by mutex_
  std::uint64_t published_ = 0;      // slots published so far; guarded by mutex_
  std::uint64_t released_ = 0;       // slots released so far; guarded by mutex_
  bool stopped_ = false;             // guarded by mutex_
  bool finished_ = false;            // guarded by mutex_
  IoStatus status_;                  // guarded by mutex_
  std::exception_ptr thrown_;        // guarded by mutex_
};

// The keys of a threaded batched read, as the parsing thread writes them into the ring.
class RingKeys {
 public:
  explicit RingKeys(BatchRing* ring) : ring_(ring) { take_slot(); }

  void push_back(std::uint64_t key) {
    if (fill_ == end_) [[unlikely]] next_slot();
    *fill_++ = key;
  }
  void first_read(std::uint64_t, std::string_view) {}
  bool stopped() const { return stopped_ || ring_->stopped(); }

  // Publishes the slot being filled unless it is empty.
  void flush() {
    if (stopped_) return;
    const auto count = static_cast<std::size_t>(fill_ - start_);
    if (count != 0) ring_->end_fill(count);
    start_ = fill_ = end_ = nullptr;
  }

 private:
  void next_slot() {
    if (stopped_) {
      fill_ = start_;  // the scratch area again
      return;
    }
    ring_->end_fill(static_cast<std::size_t>(fill_ - start_));
    take_slot();
  }
  void take_slot() {
    start_ = fill_ = ring_->begin_fill();
    if (start_ == nullptr) {
      // Stopped: the keys still to come are dropped into a scratch area until the parse
      // notices at its next read.
      stopped_ = true;
      start_ = fill_ = discarded_;
      end_ = discarded_ + std::size(discarded_);
      return;
    }
    end_ = start_ + ring_->batch_keys();
  }

  BatchRing* ring_;
  std::uint64_t* start_ = nullptr;  // the slot being filled
  std::uint64_t* fill_ = nullptr;   // its next free place
  std::uint64_t* end_ = nullptr;
  bool stopped_ = false;
  std::uint64_t discarded_[64];
};

// Parses the open file on the calling thread, handing batches to `sink` as they fill.
IoStatus read_batches_inline(const File& file, const KeyBatchSink& sink,
                             std::size_t batch_keys) {
  InlineBatchKeys keys(sink, batch_keys);
  IoStatus status = parse_key_file(file, &keys);
  if (!status.ok()) return status;
  keys.flush();
  return {};
}

// Stops the parsing thread and waits for it, on every way out of the calling thread's
// loop, including an exception thrown by the sink.
class ParserThread {
 public:
  ParserThread(BatchRing* ring, std::thread thread) : ring_(ring), thread_(std::move(thread)) {}
  ParserThread(const ParserThread&) = delete;
  ParserThread& operator=(const ParserThread&) = delete;
  ~ParserThread() {
    ring_->stop();
    join();
  }
  void join() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  BatchRing* ring_;
  std::thread thread_;
};

}  // namespace

IoResult<std::vector<std::uint64_t>> read_keys(const std::string& path) {
  IoResult<File> opened = open_key_file(path);
  if (!opened.ok()) return std::move(opened).error();
  const File file = std::move(opened).value();
  std::vector<std::uint64_t> keys;
  VectorKeys sink(&keys);
  if (IoStatus status = parse_key_file(file, &sink); !status.ok()) return std::move(status).error();
  return keys;
}

IoStatus read_keys_in_batches(const std::string& path, const KeyBatchSink& sink) {
  return keys_internal::read_keys_in_batches(path, sink, keys_internal::kDefaultBatchOptions);
}

namespace keys_internal {

IoStatus read_keys_in_batches(const std::string& path, const KeyBatchSink& sink,
                              const BatchOptions& options) {
  IoResult<File> opened = open_key_file(path);
  if (!opened.ok()) return std::move(opened).error();
  const File file = std::move(opened).value();
  const std::size_t batch_keys = std::max<std::size_t>(options.batch_keys, 1);
  const IoResult<std::uint64_t> file_bytes = file.size();
  if (!file_bytes.ok() || file_bytes.value() == 0 ||
      file_bytes.value() < options.threaded_min_bytes) {
    return read_batches_inline(file, sink, batch_keys);
  }

  BatchRing ring(batch_keys, std::max<std::size_t>(options.batches, 1));
  std::thread thread;
  try {
    thread = start_io_thread([&file, &ring] {
      // Nothing may escape a thread: what the parse throws goes back to the caller. Only
      // the unwind of a thread being ended (pthread_exit) passes, as it must.
      try {
        RingKeys keys(&ring);
        IoStatus status = parse_key_file(file, &keys);
        if (status.ok()) keys.flush();
        ring.finish(std::move(status), nullptr);
      } catch (...) {
        if (handling_foreign_exception()) throw;
        ring.finish({}, std::current_exception());
      }
    });
  } catch (const std::system_error&) {
    return read_batches_inline(file, sink, batch_keys);  // no thread to be had
  }
  pthread_setname_np(thread.native_handle(), "tarnwell-keys");
  ParserThread parser(&ring, std::move(thread));

  while (const std::optional<std::span<const std::uint64_t>> batch = ring.take_batch()) {
    if (!sink(*batch)) return {};  // `parser` stops and joins the thread
    ring.release_batch();
  }
  parser.join();
  return ring.outcome();
}

}  // namespace keys_internal
}  // namespace tarnwell
