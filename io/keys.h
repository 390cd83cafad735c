// read_keys: the unsigned integers of a key list file, one per line, in file order.
// Thread safety: every call reads through its own handle and buffer; any number of
// threads may read at once. read_keys_in_batches starts a helper thread of its own for a
// large file and has ended it before it returns.
#ifndef TARNWELL_IO_KEYS_H_
#define TARNWELL_IO_KEYS_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "io/io_error.h"
#include "io/pool.h"

namespace tarnwell {

// The messages of a key line that is not a number.
inline constexpr const char* kInvalidDigit = "invalid digit found in string";
inline constexpr const char* kNumberTooLarge = "number too large to fit in target type";

// Promise: the keys of the file at `path`, in file order, read once and sequentially
// (pipes too; a FIFO is waited on until a writer has opened it, as a blocking open()
// would). Lines end at "\n" (a "\r" alone ends nothing; the last line needs no ending);
// each line is trimmed of Unicode White_Space at both ends and skipped when nothing is
// left. Any other line must be an optional "+" and ASCII digits worth at most 2^64 - 1,
// leading zeros allowed.
// Fails, returning no keys, with:
//   - the system's error of the open (a directory fails with EISDIR) or of a read;
//   - for the first bad line, the first fault from the left in it, found as soon as the
//     bytes read so far decide it (a line that never ends fails all the same):
//     kInvalidDigit or kNumberTooLarge (kind kOther), or
//     "read_keys: line {n} is not valid UTF-8" (kind kOther) at a byte that is not
//     well-formed UTF-8: invalid UTF-8 is refused, never decoded with replacements.
// The memory it takes beyond the keys is one read buffer, however long a line.
// Requires: nothing.
IoResult<std::vector<std::uint64_t>> read_keys(const std::string& path);

// Takes the next keys of a batched read, in file order; returns false to stop the read.
using KeyBatchSink = std::function<bool(std::span<const std::uint64_t> keys)>;

// Promise: reads the file at `path` by the rules of read_keys and hands its keys to
// `sink` in file order, in batches. Returns the error read_keys would return, after which
// the keys already handed over are void; success otherwise. When `sink` returns false,
// reading stops and success is returned: the sink knows why it stopped. An exception
// thrown by the parsing (std::bad_alloc) is rethrown on the calling thread.
// While the calling thread waits for the file, it asks `should_stop` (when given): every
// STOP_POLL_INTERVAL_MS while the next batch is not parsed yet, between its own reads, and
// while a FIFO waits for its writer; at once whenever a signal interrupted a read or wait
// of its own (a pipe or a slow file system, waiting for data). When it says stop, reading
// stops as when the sink refuses; a read in flight on the helper thread is waited for.
// When `should_stop` or `sink` comes back in a child process forked meanwhile (by a signal
// handler it ran), the call fails there at once with FORKED_DURING_READ (kind kOther,
// io/fork_generation.h), touching neither the helper thread, which the child does not
// have, nor what it shares with it; they are left, never freed.
// Requires: nothing of `sink` and `should_stop` but that they may be called on the calling
// thread.
// Thread safety: `sink` runs on the calling thread only. A large regular file is parsed
// on a helper thread meanwhile, so parsing overlaps whatever the sink does with the keys.
// Whatever the outcome, the helper thread has ended and the file is closed on return.
IoStatus read_keys_in_batches(const std::string& path, const KeyBatchSink& sink,
                              const StopPoll& should_stop = {});

// The tuning of read_keys_in_batches, open to tests so that small files can take the
// threaded path. Nothing outside io/ and its tests uses it.
namespace keys_internal {

struct BatchOptions {
  // Files of at least this many bytes are parsed on a helper thread; smaller files, pipes
  // (whose size reads as 0) and a failed thread start are parsed on the calling thread.
  std::uint64_t threaded_min_bytes;
  std::size_t batch_keys;  // keys per batch, at least 1
  std::size_t batches;     // batches parsed ahead of the sink at most, at least 1
  // How long the calling thread waits for a batch before it asks should_stop.
  std::int64_t poll_interval_ms = STOP_POLL_INTERVAL_MS;
};

inline constexpr BatchOptions kDefaultBatchOptions = {
    /*threaded_min_bytes=*/std::uint64_t{1} << 18,
    /*batch_keys=*/16384,
    /*batches=*/4,
};

IoStatus read_keys_in_batches(const std::string& path, const KeyBatchSink& sink,
                              const BatchOptions& options, const StopPoll& should_stop = {});

}  // namespace keys_internal

}  // namespace tarnwell

#endif  // TARNWELL_IO_KEYS_H_
