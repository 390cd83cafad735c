// View: an open flat file of fixed-size records, sized by an optional JSON manifest
// beside it, and the reads of records by index.
// Thread safety: an open View is immutable; any number of threads may read through one
// at once, since its data file is used only with positional reads and mapped copies. The
// manifest functions are pure apart from reading the manifest file.
#ifndef TARNWELL_IO_VIEW_H_
#define TARNWELL_IO_VIEW_H_

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "io/file.h"
#include "io/io_error.h"
#include "io/read_engine.h"

namespace tarnwell {

// Record size of a view whose manifest gives none.
inline constexpr std::uint64_t DEFAULT_SLOT_BYTES = 2560;
// The job limit of a many-record read made for Python.
inline constexpr std::uint64_t READ_RECORDS_MAX_JOBS = 32;

// The two members of a manifest that a view uses, with their defaults.
struct Manifest {
  std::uint64_t slot_bytes = DEFAULT_SLOT_BYTES;
  std::uint64_t grans = 0;  // declared record count; 0 declares none

  friend bool operator==(const Manifest&, const Manifest&) = default;
};

// The manifest path of data file `data_path`: the extension of the last path component
// (the text after its last dot, unless that dot is the component's first character)
// replaced by "manifest.json", or ".manifest.json" appended when there is none. A path
// whose last component is empty, "." or ".." names no data file and is returned as is.
std::string manifest_path(std::string_view data_path);

// The members of manifest text `text`: one JSON object, optionally surrounded by JSON
// whitespace. "slot_bytes" and "grans" are taken only when written as plain integers
// from 0 to 2^64 - 1; for a repeated key the last occurrence counts. Anything else, text
// that is not valid UTF-8, or a leading byte-order mark yields the defaults. Throws
// std::bad_alloc when memory is refused while parsing; no other failure.
Manifest parse_manifest(std::string_view text);

// The manifest of data file `data_path`. When no entry lies at the manifest path (the
// lookup fails with ENOENT, ENOTDIR, or ENAMETOOLONG: a name no entry can have), there
// is no manifest and the defaults hold. An entry that is there is read whole and its
// text decides, usable or not (parse_manifest). When it cannot be read, the system's
// error is returned rather than the defaults, which could size the records wrongly: the
// lookup's or open's error (EACCES, ELOOP, ...), EISDIR for a directory, EINVAL for any
// other entry that is not a regular file (a FIFO, a socket, a device: none is opened, so
// nothing blocks), the read's error (EIO, ...), or ENOMEM when the text or its parse
// cannot be held.
IoResult<Manifest> read_manifest(const std::string& data_path);

class View {
 public:
  // Promise: reads the manifest of `path`, then opens `path` read-only and fixes the
  // record count: file size ÷ slot_bytes, capped by a non-zero "grans"; 0 when
  // slot_bytes is 0. The file's contents are not read. The file is also mapped when the
  // system allows it; a refused mapping never fails the open. Returns an error and
  // nothing open:
  //   - the data file's error when it cannot be opened (EISDIR for a directory),
  //     whatever the manifest;
  //   - else read_manifest's error when a manifest is there but cannot be read: an
  //     unreadable manifest never sizes the records with the defaults.
  // Requires: nothing.
  static IoResult<View> open(const std::string& path);

  View(View&&) noexcept = default;
  View& operator=(View&&) noexcept = default;

  std::uint64_t slot_bytes() const { return slot_bytes_; }
  std::uint64_t len() const { return count_; }  // count × slot_bytes ≤ size at open
  const FileMapping& mapping() const { return source_.mapping; }

  // Promise: success when `index` is below the count, else kInvalidInput "view record
  // index {index} out of range (count {count})".
  IoStatus check_index(std::uint64_t index) const;
  // Promise: check_index for every entry, in order; the first failure is returned.
  IoStatus check_indices(std::span<const std::uint64_t> indices) const;

  // Promise: reads record `index` into the front of `out` and returns the bytes written,
  // min(out.size(), slot_bytes). Returns an error and nothing read for an index out of
  // range; the read's error for a failed read, never zeros: "read_exact_at: eof inside
  // buffer" (kUnexpectedEof) when the file no longer holds the record whole. Only a cut
  // that lands inside the system's read of the record itself can leave zeros past the
  // cut, as the system's own read of the file does: the cut zeroes the rest of the
  // file's last page while the read copies it.
  // Requires: nothing.
  IoResult<std::size_t> read_record_into(std::uint64_t index, std::span<std::uint8_t> out) const;

  // Promise: reads record indices[k] into out[k × slot_bytes, (k + 1) × slot_bytes) for
  // every k, in request order, repeats included; bytes of `out` after those are
  // untouched. Returns success, or:
  //   - "read_records: output buffer too small" or the first index out of range
  //     (kInvalidInput), before anything is read;
  //   - the first error any read met, and `out` then holds partial data: the system's
  //     error of a failed read, or "read_exact_at: eof inside buffer" for a record the
  //     file no longer holds whole (never zeros, but for a cut inside a system read,
  //     as for read_record_into);
  //   - READ_STOPPED (kInterrupted) once `should_stop` answers true (see run_all).
  // Throws std::bad_alloc when memory is refused; otherwise only what run_all throws.
  // Requires: nothing beyond the above.
  // Reads through read_slots (io/read_engine.h) with at most max(max_jobs, 1) pool jobs.
  IoStatus read_records_into(std::span<const std::uint64_t> indices, std::span<std::uint8_t> out,
                             std::uint64_t max_jobs, const StopPoll& should_stop = {}) const;

 private:
  View(SourceFile source, std::uint64_t slot_bytes, std::uint64_t count)
      : source_(std::move(source)), slot_bytes_(slot_bytes), count_(count) {}

  // The view as the read engine sees it: one file of count slots of slot_bytes.
  SlotSources sources() const;

  SourceFile source_;
  std::uint64_t slot_bytes_;
  std::uint64_t count_;
};

}  // namespace tarnwell

#endif  // TARNWELL_IO_VIEW_H_
