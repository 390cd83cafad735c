// The read engine behind Store::fetch_into and View::read_records_into: fills one output
// buffer with fixed-size slots, each the bytes of a row named by its row id, out of a set
// of source files. A view is one source file of fixed-size slots, a store one per shard.
// Stateless; any number of threads may run reads over the same sources at once.
#ifndef TARNWELL_IO_READ_ENGINE_H_
#define TARNWELL_IO_READ_ENGINE_H_

#include <cstdint>
#include <span>

#include "core/layout.h"
#include "io/file.h"
#include "io/file_mapping.h"
#include "io/io_error.h"
#include "io/pool.h"
#include "io/positional_reader.h"

namespace tarnwell {

// An open file to read slots from, and its mapping when the system allowed one.
struct SourceFile {
  File file;
  FileMapping mapping;  // empty: every read of this file is positional
  // A regular file, asked once at opening: only those are read through a read ring,
  // whose reads of a FIFO or a device need not fail or wait as positional reads do.
  bool regular = false;

  // Unmaps and closes now, so that callers can release files in the order they choose.
  void close() {
    mapping = FileMapping();
    file.close();
  }
};

// What a slot that runs past the end of its file holds.
enum class PastEndOfFile {
  kZeros,  // the bytes the file has, zeros after: a store's short last shard
  kFail,   // the read fails, kUnexpectedEof "read_exact_at: eof inside buffer"
};

// Where the rows come from. Row id r lies where layout.locate(r) places it (core/layout.h):
// file r ÷ rows_per_shard, byte offset (r mod rows_per_shard) × width, an offset past
// 2^64 - 1 lying past the end of every file. The files and the reader outlive every read.
struct SlotSources {
  Layout layout;
  std::span<const SourceFile> files;  // element i is file i
  const PositionalReader* reader;     // for what no mapping covers
  PastEndOfFile past_end;
};

// Promise: reads the row of ids[k] into out[k × width, (k + 1) × width) for every k.
// Bytes past the end of a file read as zeros (kZeros) or fail the read (kFail). Returns
// success, or:
//   - the first I/O error any read met (the other jobs then stop early, and `out` holds
//     no settled content); a failed read is never reported as zeros;
//   - for kFail, kUnexpectedEof "read_exact_at: eof inside buffer" for a slot the file
//     does not hold whole;
//   - READ_STOPPED (kInterrupted) once `should_stop`, asked while the calling thread
//     waits for pool jobs (see run_all), answers true: the jobs stop after their current
//     row, and `out` holds no settled content;
//   - kOther FORKED_DURING_READ (io/fork_generation.h) in a child that `should_stop`'s
//     code forked: the call ends there at once, leaving the jobs and ring reads it had
//     started to the parent, and `out` holds no settled content.
// A read made by `should_stop`'s code (a signal handler) is a request of its own: it
// never takes this one's ring (see ReadRing::of_this_thread).
// Throws std::bad_alloc when memory is refused, on the calling thread or in a job, and
// otherwise only what run_all throws.
// Requires: every id names an existing file (callers check and report bad ids
// themselves), rows_per_shard ≥ 1 when ids is not empty, and `out` holds
// ids.size() × width bytes.
// Thread safety: any number of threads may read the same sources at once.
//
// How: rows inside a file's mapping are copied from it (a fault there, from a file that
// has shrunk or a page the disk cannot read, is recovered and the row read
// positionally); the rest are read positionally, grouped by file and page, so that rows
// sharing a page cost one read. A small request runs on the calling thread, a larger one
// on about one pool job per processor (never more than max(max_jobs, 1)), of which the
// calling thread runs one unless the request is very large; a read there
// that waited for the disk stops its run. The rows left are then read from the disk:
// through the calling thread's read ring (io/read_ring.h), a deep queue of positional
// reads straight into their slots, where the process has one and `reader` reads as the
// system does; else spread over up to max(max_jobs, 1) jobs, but no more than the pool
// has workers (pool_job_limit), which wait for the disk in parallel. Jobs take
// consecutive positions of the request and run by run_all.
IoStatus read_slots(const SlotSources& sources, std::span<const std::uint64_t> ids,
                    std::uint8_t* out, std::uint64_t max_jobs, const StopPoll& should_stop = {});

inline constexpr const char* READ_STOPPED = "read stopped by its caller";

// How `count` positions are cut into pool jobs under a limit of `max_jobs`: `jobs`
// consecutive runs of `per_job` positions (the last may be shorter).
struct JobPlan {
  std::uint64_t per_job = 0;
  std::uint64_t jobs = 0;
};
JobPlan plan_jobs(std::uint64_t count, std::uint64_t max_jobs);

// Whether a request of `count` slots of `width` bytes starts on the calling thread.
bool runs_on_calling_thread(std::uint64_t count, std::uint64_t width);

// Whether such a request, when it does not start on the calling thread, has the calling
// thread run first-round jobs of its own rather than wait for the pool's workers.
bool caller_runs_pool_jobs(std::uint64_t count, std::uint64_t width);

}  // namespace tarnwell

#endif  // TARNWELL_IO_READ_ENGINE_H_
