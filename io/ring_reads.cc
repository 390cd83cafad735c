// Reads through a ring. The sorted rows are cut into pieces, each one read: a row on its
// own, straight into its slot, or the rows that start inside one page and end there,
// through a window of that page (a read of several rows costs about what one costs). Up
// to the ring's depth of pieces are in flight; each completion settles its piece or
// submits the rest of a short read.
#include "io/ring_reads.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include <sys/types.h>

#include "io/fork_generation.h"
#include "io/page_size.h"
#include "io/positional_reader.h"

namespace tarnwell {
namespace {

// Linux transfers at most this many bytes in one read.
constexpr std::uint64_t kMaxSingleRead = 0x7ffff000;
// No file holds a byte at or past the largest off_t; a read reaching there is cut to end
// before it, and one starting there delivers nothing, as positional reads do.
constexpr auto kOffsetLimit = static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());

// Reads handed to the kernel by a batch's first submission. Submitting a buffered read
// starts the read of its page, and a file system may make that wait for a free request
// slot of its own (FUSE does, past a dozen requests by default): a submission of the
// whole queue could then wait for seconds, deaf to Ctrl-C. So submissions are timed, and
// grow from this many reads, doubling after each fast one up to the queue's depth, as
// long as none waited; one as slow as kSlowSubmission makes the batch hand its reads over
// one at a time from then on, asking the StopPoll between them. A request this small goes
// in one submission.
constexpr unsigned kFirstSubmission = 32;
// Far above what handing over a full queue takes when the disk does not hold it up
// (about 6 µs a read here), and above a scheduler's time slice.
constexpr auto kSlowSubmission = std::chrono::milliseconds(10);


// Times in a row the kernel may cancel a piece's read before the batch reports it. The
// kernel cancels a read that nobody cancelled when it cannot start a worker thread to
// wait for it, as when a signal is pending at that moment: a process under a fast timer
// reading a FUSE file had one batch in three fail with ECANCELED. The read never began,
// so it is submitted again; a read cancelled this often is the system refusing it.
constexpr unsigned kCancelledRetries = 100;

// A piece in flight, the bytes of it delivered so far, and how many times in a row the
// kernel has cancelled its read.
struct InFlight {
  ReadPiece piece;
  std::uint64_t delivered;
  unsigned cancelled;
};

class RingBatch {
 public:
  RingBatch(ReadRing& ring, const SlotSources& sources, std::span<const PendingRow> rows,
            std::uint8_t* out)
      : ring_(ring),
        sources_(sources),
        rows_(rows),
        out_(out),
        width_(sources.layout.width),
        zeros_past_end_(sources.past_end == PastEndOfFile::kZeros),
        page_bytes_(system_page_bytes()),
        hold_(ring),
        in_flight_(ring.depth()) {
    free_.reserve(ring.depth());
    for (unsigned i = ring.depth(); i > 0; --i) free_.push_back(i - 1);
  }

  // However the batch ends (an error, a stop, an exception), no read of it outlives it:
  // the kernel would write into the output, and into the windows, which go with the batch.
  ~RingBatch() { ring_.abandon(); }
  RingBatch(const RingBatch&) = delete;
  RingBatch& operator=(const RingBatch&) = delete;

  // Puts up to `limit` more pieces in flight, as long as the ring has room and rows are
  // left. Returns an error of a piece settled without a read.
  IoStatus fill(unsigned limit) {
    for (unsigned queued = 0; queued < limit && next_ < rows_.size() && !free_.empty(); ++queued) {
      const ReadPiece piece = next_read_piece(rows_, next_, width_, page_bytes_);
      next_ = piece.end;
      const unsigned slot = free_.back();
      free_.pop_back();
      in_flight_[slot] = {piece, 0, 0};
      if (IoStatus status = submit(slot); !status.ok()) return status;
    }
    return {};
  }

  bool done() const { return next_ == rows_.size() && ring_.in_flight() == 0; }

  // Settles one finished read.
  IoStatus complete(const RingCompletion& completion) {
    const unsigned slot = static_cast<unsigned>(completion.tag);
    InFlight& read = in_flight_[slot];
    // Every failure is the read's, EINTR too: a positional read returns it as it is, and
    // a file system that answers a read with it would otherwise be asked for ever.
    if (completion.result == -ECANCELED && read.cancelled < kCancelledRetries) {
      ++read.cancelled;
      return submit(slot);
    }
    if (completion.result < 0) {
      free_.push_back(slot);
      return IoError::from_os(-completion.result);
    }
    read.cancelled = 0;
    read.delivered += static_cast<std::uint64_t>(completion.result);
    // A short read is the end of the file only once a read delivers nothing.
    if (completion.result > 0 && read.delivered < read.piece.length) return submit(slot);
    return settle(slot);
  }

 private:
  std::uint8_t* buffer_of(unsigned slot) {
    const ReadPiece& piece = in_flight_[slot].piece;
    if (piece.end - piece.first == 1) return out_ + rows_[piece.first].position * width_;
    if (!windows_) {
      windows_ = std::make_unique_for_overwrite<std::uint8_t[]>(
          static_cast<std::size_t>(ring_.depth() * page_bytes_));
    }
    return windows_.get() + slot * page_bytes_;
  }

  // Submits the part of the piece not delivered yet, or settles a piece that starts
  // where no file holds a byte. A piece of a file that is not a regular one is read here
  // and now, positionally, as the other reads of the engine read it.
  IoStatus submit(unsigned slot) {
    InFlight& read = in_flight_[slot];
    const SourceFile& source = sources_.files[rows_[read.piece.first].file];
    if (!source.regular) return read_positionally(slot, source.file);
    const std::uint64_t at = read.piece.offset + read.delivered;
    if (at >= kOffsetLimit) return settle(slot);
    const std::uint64_t want =
        std::min({read.piece.length - read.delivered, kMaxSingleRead, kOffsetLimit - at});
    ring_.queue_read(source.file.fd(), buffer_of(slot) + read.delivered,
                     static_cast<std::uint32_t>(want), at, slot);
    return {};
  }

  IoStatus read_positionally(unsigned slot, const File& file) {
    InFlight& read = in_flight_[slot];
    std::uint8_t* buffer = buffer_of(slot);
    while (read.delivered < read.piece.length) {
      IoResult<std::size_t> got = sources_.reader->read_at(
          file, {buffer + read.delivered, static_cast<std::size_t>(read.piece.length - read.delivered)},
          read.piece.offset + read.delivered);
      if (!got.ok()) {
        free_.push_back(slot);
        return std::move(got).error();
      }
      if (got.value() == 0) break;
      read.delivered += got.value();
    }
    return settle(slot);
  }

  // Fills the slots of a piece from what its reads delivered, and frees its place.
  IoStatus settle(unsigned slot) {
    const InFlight read = in_flight_[slot];
    free_.push_back(slot);
    const ReadPiece& piece = read.piece;
    if (piece.end - piece.first == 1) {
      if (read.delivered < width_) {
        if (!zeros_past_end_) return end_of_file();
        std::memset(out_ + rows_[piece.first].position * width_ + read.delivered, 0,
                    static_cast<std::size_t>(width_ - read.delivered));
      }
      return {};
    }
    const std::uint8_t* window = windows_.get() + slot * page_bytes_;
    for (std::size_t i = piece.first; i < piece.end; ++i) {
      const std::uint64_t in_window = rows_[i].offset - piece.offset;
      const std::uint64_t present =
          read.delivered > in_window ? std::min(width_, read.delivered - in_window) : 0;
      if (present < width_ && !zeros_past_end_) return end_of_file();
      std::uint8_t* row_slot = out_ + rows_[i].position * width_;
      std::memcpy(row_slot, window + in_window, static_cast<std::size_t>(present));
      std::memset(row_slot + present, 0, static_cast<std::size_t>(width_ - present));
    }
    return {};
  }

  static IoError end_of_file() {
    return IoError::core(IoErrorKind::kUnexpectedEof, kEofInsideBuffer);
  }

  ReadRing& ring_;
  const SlotSources& sources_;
  std::span<const PendingRow> rows_;
  std::uint8_t* out_;
  const std::uint64_t width_;
  const bool zeros_past_end_;
  const std::uint64_t page_bytes_;  // the size of a window, and of the pages pieces group by
  ReadRing::Hold hold_;  // released after ~RingBatch has abandoned the batch's reads
  std::vector<InFlight> in_flight_;  // by slot, the ring tag of its reads
  std::vector<unsigned> free_;       // slots with no piece in flight
  std::unique_ptr<std::uint8_t[]> windows_;  // a page for each slot, made when first needed
  std::size_t next_ = 0;                     // the first row not yet in flight
};

}  // namespace

ReadPiece next_read_piece(std::span<const PendingRow> rows, std::size_t next,
                          std::uint64_t width, std::uint64_t page_bytes) {
  const std::uint64_t page_mask = ~(page_bytes - 1);
  const PendingRow& head = rows[next];
  const std::uint64_t base = head.offset & page_mask;
  if (head.offset - base + width > page_bytes) return {next, next + 1, head.offset, width};
  std::size_t end = next + 1;
  std::uint64_t last_end = head.offset + width;
  while (end < rows.size() && rows[end].file == head.file &&
         (rows[end].offset & page_mask) == base && rows[end].offset - base + width <= page_bytes) {
    last_end = rows[end].offset + width;
    ++end;
  }
  return {next, end, head.offset, last_end - head.offset};
}

IoStatus read_through_ring(ReadRing& ring, const SlotSources& sources,
                           std::span<const PendingRow> rows, std::uint8_t* out,
                           const StopPoll& should_stop) {
  using Clock = std::chrono::steady_clock;
  constexpr auto kPollInterval = std::chrono::milliseconds(STOP_POLL_INTERVAL_MS);
  if (rows.empty()) return {};
  const ForkWatch fork_watch;
  RingBatch batch(ring, sources, rows, out);
  std::array<RingCompletion, 64> finished;
  Clock::time_point polled = Clock::now();
  unsigned limit = kFirstSubmission;
  bool slow = false;  // a submission has waited in the kernel
  while (true) {
    if (IoStatus status = batch.fill(limit); !status.ok()) return status;
    if (batch.done()) return {};
    if (ring.queued() > 0) {
      // Submitted on their own and timed (see kFirstSubmission).
      const Clock::time_point start = Clock::now();
      const int submitted = ring.submit();
      if (submitted < 0 && submitted != -EINTR && submitted != -EAGAIN && submitted != -EBUSY) {
        return IoError::from_os(-submitted);
      }
      if (Clock::now() - start >= kSlowSubmission) {
        slow = true;
      }
      limit = slow ? 1 : std::min(2 * limit, ring.depth());
    }
    const auto until_poll =
        std::chrono::duration_cast<std::chrono::milliseconds>(polled + kPollInterval - Clock::now());
    const int got = ring.wait(finished, static_cast<int>(std::clamp<std::int64_t>(
                                            until_poll.count(), 1, STOP_POLL_INTERVAL_MS)));
    if (got < 0) return IoError::from_os(-got);
    for (int i = 0; i < got; ++i) {
      if (IoStatus status = batch.complete(finished[static_cast<std::size_t>(i)]); !status.ok()) {
        return status;
      }
    }
    // Asked on time, and at once after a wait that a signal (or the time) ended, so that
    // an interrupt is seen as soon as the caller can see it.
    if (should_stop && (got == 0 || Clock::now() - polled >= kPollInterval)) {
      polled = Clock::now();
      const bool stop = should_stop();
      // A handler it ran may have forked: in the child these reads are the parent's.
      if (fork_watch.forked()) return IoError::core(IoErrorKind::kOther, FORKED_DURING_READ);
      if (stop) return IoError::core(IoErrorKind::kInterrupted, READ_STOPPED);
    }
  }
}

}  // namespace tarnwell
