// Rows read from the disk through the calling thread's ring (io/read_ring.h): a deep
// queue of buffered positional reads, each straight into its row's output slot, waited
// for by the one thread that submitted them.
#ifndef TARNWELL_IO_RING_READS_H_
#define TARNWELL_IO_RING_READS_H_

#include <cstddef>
#include <cstdint>
#include <span>

#include "io/io_error.h"
#include "io/pool.h"
#include "io/read_engine.h"
#include "io/read_ring.h"

namespace tarnwell {

// A row to be read positionally: where it lies, and its position in the request.
struct PendingRow {
  std::uint64_t file;
  std::uint64_t offset;
  std::uint64_t position;
};

// One read of a batch: the rows [first, end) of the sorted list, which start at `offset`
// of their file and end `length` bytes later. A piece of one row is read into the row's
// slot; a piece of several, through a window of one page.
struct ReadPiece {
  std::size_t first;
  std::size_t end;
  std::uint64_t offset;
  std::uint64_t length;
};

// The piece that begins at rows[next] (rows sorted as read_through_ring takes them) on a
// system of `page_bytes` pages (a power of two): the rows that start in rows[next]'s page
// and end there, sorted first among that page's rows, or else rows[next] alone, which
// crosses the page's end.
ReadPiece next_read_piece(std::span<const PendingRow> rows, std::size_t next,
                          std::uint64_t width, std::uint64_t page_bytes);

// Promise: reads every row of `rows` into out[position × width, (position + 1) × width),
// as read_slots reads a row positionally: rows that share a page cost one read of that
// page's rows; a short read is continued; bytes past the end of a file read as zeros
// (kZeros) or fail the read (kFail: kUnexpectedEof "read_exact_at: eof inside buffer").
// Returns success, the first I/O error met (with the system's code), or READ_STOPPED
// (kInterrupted) once `should_stop` answered true; it is asked every
// STOP_POLL_INTERVAL_MS while reads are in flight, and whenever a signal interrupts the
// wait. A `should_stop` that forked the process (a signal handler it ran) ends the read in
// the child with kOther FORKED_DURING_READ, the ring's reads left to the parent. On
// failure `out` holds no settled content.
// Whatever way it leaves (an error, a stop, an exception of `should_stop`, memory
// refused), no read it submitted writes into `out` any more: reads in flight are
// cancelled or waited for first.
// The ring is held for the whole read (ReadRing::Hold), so that a read nested in the
// StopPoll's code takes another way.
// Requires: `rows` sorted by file, then offset (duplicates allowed); every file index
// names one of sources.files; `out` holds the slots of every position; `ring` not held.
IoStatus read_through_ring(ReadRing& ring, const SlotSources& sources,
                           std::span<const PendingRow> rows, std::uint8_t* out,
                           const StopPoll& should_stop);

}  // namespace tarnwell

#endif  // TARNWELL_IO_RING_READS_H_
