// read_keys_in_batches: the keys of a key list file handed to a sink in batches. A large
// file is parsed on a helper thread into a small ring of batches that the calling thread
// drains; the ring's mutex guards every hand-over, and each batch belongs to one side at a
// time. A small file, a pipe, or a failed thread start is parsed on the calling thread.
// The calling thread asks the caller's stop check while it waits and between its own reads;
// that check runs the caller's code (signal handlers), which may fork, and a call that
// comes back from it in the child ends there, leaving alone what it shares with threads
// the child does not have.
#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <iterator>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "core/fault.h"
#include "core/thread_annotations.h"
#include "io/fork_generation.h"
#include "io/key_file.h"
#include "io/keys.h"
#include "io/threads.h"

namespace tarnwell {
namespace {

using keys_internal::open_key_file;
using keys_internal::parse_key_file;
using keys_internal::wait_for_writer;

IoError forked_during_read() { return IoError::core(IoErrorKind::kOther, FORKED_DURING_READ); }

// The caller's stop check and its sink, as the calling thread runs them: either may run
// signal handlers, and a handler may fork. Remembers whether the call has come back in a
// child forked since it started; from then on it only says stop.
class CallerCode {
 public:
  CallerCode(const KeyBatchSink& sink, const StopPoll& should_stop)
      : sink_(sink), should_stop_(should_stop) {}

  bool has_stop_check() const { return static_cast<bool>(should_stop_); }

  // Whether to stop: the stop check said so, or the call now runs in a forked child.
  bool should_stop() {
    const bool stop = should_stop_ && should_stop_();
    return note_fork() || stop;
  }

  // Hands `keys` to the sink; whether to go on (it accepted them, and no fork came back).
  bool sink(std::span<const std::uint64_t> keys) {
    const bool go_on = sink_(keys);
    return !note_fork() && go_on;
  }

  bool forked() const { return forked_; }

 private:
  bool note_fork() {
    forked_ = forked_ || fork_watch_.forked();
    return forked_;
  }

  const KeyBatchSink& sink_;
  const StopPoll& should_stop_;
  const ForkWatch fork_watch_;
  bool forked_ = false;
};

// The keys of a batched read parsed on the calling thread: gathered into one reused batch
// and handed to the sink whenever it is full, and once more at the end. Between reads it
// asks the stop check every `poll_interval_ms` (a device or a file read without waiting
// gives no signal a chance to interrupt it), and at once when a signal interrupted a read.
class InlineBatchKeys {
 public:
  InlineBatchKeys(CallerCode* caller, std::size_t batch_keys, std::int64_t poll_interval_ms)
      : caller_(caller),
        batch_(batch_keys),
        fill_(batch_.data()),
        poll_interval_(std::chrono::milliseconds(poll_interval_ms)),
        next_poll_(std::chrono::steady_clock::now() + poll_interval_) {}

  void push_back(std::uint64_t key) {
    if (fill_ == batch_.data() + batch_.size()) [[unlikely]] flush();
    *fill_++ = key;
  }
  void first_read(std::uint64_t, std::string_view) {}
  bool stopped() {
    if (stopped_ || !caller_->has_stop_check()) return stopped_;
    if (const auto now = std::chrono::steady_clock::now(); now >= next_poll_) {
      next_poll_ = now + poll_interval_;
      stopped_ = caller_->should_stop();
    }
    return stopped_;
  }
  bool stop_after_interrupted_read() {
    if (caller_->should_stop()) stopped_ = true;
    return stopped_;
  }

  // Hands over the keys gathered since the last flush. After the sink has refused,
  // later keys are dropped.
  void flush() {
    const auto count = static_cast<std::size_t>(fill_ - batch_.data());
    fill_ = batch_.data();
    if (count != 0 && !stopped_ && !caller_->sink({batch_.data(), count})) stopped_ = true;
  }

 private:
  CallerCode* caller_;
  std::vector<std::uint64_t> batch_;
  std::uint64_t* fill_;  // the next free place in batch_
  const std::chrono::steady_clock::duration poll_interval_;
  std::chrono::steady_clock::time_point next_poll_;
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
    MutexLock lock(mutex_);
    wait_on(slot_free_, mutex_,
            [&]() REQUIRES(mutex_) { return stopped_ || published_ - released_ < slots_; });
    if (stopped_) return nullptr;
    return keys_.data() + slot_of(published_) * batch_keys_;
  }

  // Parsing thread: publishes the slot of the last begin_fill with `count` keys in it.
  void end_fill(std::size_t count) {
    {
      const MutexLock lock(mutex_);
      counts_[slot_of(published_)] = count;
      ++published_;
    }
    batch_ready_.notify_one();
  }

  // Parsing thread, last call: the outcome of the parse.
  void finish(IoStatus status, std::exception_ptr thrown) {
    {
      const MutexLock lock(mutex_);
      finished_ = true;
      status_ = std::move(status);
      thrown_ = std::move(thrown);
    }
    batch_ready_.notify_one();
  }

  enum class Taken {
    kBatch,   // the next batch in file order
    kEnd,     // the end of the keys, or a failed parse (the batches still queued are void)
    kNotYet,  // nothing yet within the patience given
  };

  // Calling thread: the next batch, waiting for it if need be, but no longer than
  // `patience` when one is given.
  Taken take_batch(const std::optional<std::chrono::milliseconds>& patience,
                   std::span<const std::uint64_t>* batch) {
    MutexLock lock(mutex_);
    const auto ready = [&]() REQUIRES(mutex_) { return finished_ || released_ < published_; };
    if (!patience) {
      wait_on(batch_ready_, mutex_, ready);
    } else if (!wait_on_for(batch_ready_, mutex_, *patience, ready)) {
      return Taken::kNotYet;
    }
    if (finished_ && (!status_.ok() || thrown_)) return Taken::kEnd;
    if (released_ == published_) return Taken::kEnd;
    const std::size_t slot = slot_of(released_);
    *batch = {keys_.data() + slot * batch_keys_, counts_[slot]};
    return Taken::kBatch;
  }

  // Calling thread: gives the batch of the last take_batch back to the parsing thread.
  void release_batch() {
    {
      const MutexLock lock(mutex_);
      ++released_;
    }
    slot_free_.notify_one();
  }

  // Calling thread: no more batches are wanted; the parsing thread stops at its next
  // hand-over or read.
  void stop() {
    {
      const MutexLock lock(mutex_);
      stopped_ = true;
    }
    slot_free_.notify_one();
  }
  bool stopped() const {
    const MutexLock lock(mutex_);
    return stopped_;
  }

  // Calling thread, once the parsing thread has ended: its outcome. Rethrows what it
  // threw.
  IoStatus outcome() {
    const MutexLock lock(mutex_);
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
  mutable Mutex mutex_;
  std::condition_variable slot_free_;    // the parsing thread waits here
  std::condition_variable batch_ready_;  // the calling thread waits here
  std::vector<std::size_t> counts_ GUARDED_BY(mutex_);  // keys in each published slot
  std::uint64_t published_ GUARDED_BY(mutex_) = 0;     // slots published so far
  std::uint64_t released_ GUARDED_BY(mutex_) = 0;      // slots released so far
  bool stopped_ GUARDED_BY(mutex_) = false;
  bool finished_ GUARDED_BY(mutex_) = false;
  IoStatus status_ GUARDED_BY(mutex_);
  std::exception_ptr thrown_ GUARDED_BY(mutex_);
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
  // Signals are blocked on the parsing thread; a read interrupted all the same is made
  // again unless the calling thread has stopped the read.
  bool stop_after_interrupted_read() const { return stopped(); }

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

// Parses the open file on the calling thread, handing batches to the sink as they fill.
IoStatus read_batches_inline(const File& file, CallerCode* caller, std::size_t batch_keys,
                             std::int64_t poll_interval_ms) {
  InlineBatchKeys keys(caller, batch_keys, poll_interval_ms);
  IoStatus status = parse_key_file(file, &keys);
  if (caller->forked()) return forked_during_read();
  if (!status.ok()) return status;
  keys.flush();
  if (caller->forked()) return forked_during_read();
  return {};
}

// The ring of a threaded read and the thread that parses into it. On the heap, so that a
// call that finds itself in a forked child can leave both as they are: the child has no
// parsing thread, and its copy of the ring's mutex and condition variables may be held or
// waited on by that thread as it was at the fork.
struct ThreadedRead {
  ThreadedRead(std::size_t batch_keys, std::size_t slots) : ring(batch_keys, slots) {}
  BatchRing ring;
  std::thread thread;
};

// Stops the parsing thread and waits for it, on every way out of the calling thread's
// loop, including an exception thrown by the sink; unless abandoned in a forked child.
class ParserThread {
 public:
  explicit ParserThread(std::unique_ptr<ThreadedRead> read) : read_(std::move(read)) {}
  ParserThread(const ParserThread&) = delete;
  ParserThread& operator=(const ParserThread&) = delete;
  ~ParserThread() {
    if (!read_) return;
    read_->ring.stop();
    join();
  }
  void join() {
    if (read_->thread.joinable()) read_->thread.join();
  }

  // In a child forked while the read ran: there is no thread to stop or join. The ring and
  // the thread object are never freed: destroying a std::thread that was started and not
  // joined ends the process, and the ring's locks must not be touched.
  IoError abandon_in_child() {
    static_cast<void>(read_.release());
    return forked_during_read();
  }

 private:
  std::unique_ptr<ThreadedRead> read_;
};

}  // namespace

IoStatus read_keys_in_batches(const std::string& path, const KeyBatchSink& sink,
                              const StopPoll& should_stop) {
  return keys_internal::read_keys_in_batches(path, sink, keys_internal::kDefaultBatchOptions,
                                             should_stop);
}

namespace keys_internal {

IoStatus read_keys_in_batches(const std::string& path, const KeyBatchSink& sink,
                              const BatchOptions& options, const StopPoll& should_stop) {
  CallerCode caller(sink, should_stop);  // made first, so that it sees every fork
  IoResult<File> opened = open_key_file(path);
  if (!opened.ok()) return std::move(opened).error();
  const File file = std::move(opened).value();
  std::function<bool()> stop_waiting;
  if (caller.has_stop_check()) stop_waiting = [&caller] { return caller.should_stop(); };
  const IoResult<bool> waited = wait_for_writer(file, options.poll_interval_ms, stop_waiting);
  if (caller.forked()) return forked_during_read();
  if (!waited.ok()) return waited.error();
  if (!waited.value()) return {};  // stopped while no writer had come

  const std::size_t batch_keys = std::max<std::size_t>(options.batch_keys, 1);
  const IoResult<std::uint64_t> file_bytes = file.size();
  if (!file_bytes.ok() || file_bytes.value() == 0 ||
      file_bytes.value() < options.threaded_min_bytes) {
    return read_batches_inline(file, &caller, batch_keys, options.poll_interval_ms);
  }

  auto read = std::make_unique<ThreadedRead>(batch_keys, std::max<std::size_t>(options.batches, 1));
  BatchRing& ring = read->ring;
  try {
    read->thread = start_io_thread([&file, &ring] {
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
    // No thread to be had.
    return read_batches_inline(file, &caller, batch_keys, options.poll_interval_ms);
  }
  pthread_setname_np(read->thread.native_handle(), "tarnwell-keys");
  ParserThread parser(std::move(read));

  // Waiting for a batch, the calling thread asks the stop check now and then; when it says
  // stop, or the sink refuses, `parser` stops and joins the thread on the way out.
  std::optional<std::chrono::milliseconds> patience;
  if (caller.has_stop_check()) patience = std::chrono::milliseconds(options.poll_interval_ms);
  for (std::span<const std::uint64_t> batch;;) {
    const BatchRing::Taken taken = ring.take_batch(patience, &batch);
    if (taken == BatchRing::Taken::kEnd) break;
    const bool go_on = taken == BatchRing::Taken::kNotYet ? !caller.should_stop()
                                                          : caller.sink(batch);
    if (caller.forked()) return parser.abandon_in_child();
    if (!go_on) return {};
    if (taken == BatchRing::Taken::kBatch) ring.release_batch();
  }
  parser.join();
  return ring.outcome();
}

}  // namespace keys_internal
}  // namespace tarnwell
