// Store: an open sharded row store, one read-only handle (and, where the system allows,
// one mapping) per shard file.
// Thread safety: immutable after open; any number of threads may read through one Store at
// once, since its shard files are used only with positional reads and mapped copies.
#ifndef TARNWELL_IO_STORE_H_
#define TARNWELL_IO_STORE_H_

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/layout.h"
#include "io/file.h"
#include "io/io_error.h"
#include "io/positional_reader.h"
#include "io/read_engine.h"

namespace tarnwell {

// The file name of shard `index` with the given prefix ("shard_" or "badge_"): the index
// in decimal, zero-padded to at least three digits, then ".bin".
std::string shard_file_name(std::string_view prefix, std::uint64_t index);

// Joins `name` to `dir`, adding a '/' unless `dir` is empty or already ends with one.
std::string join_path(std::string_view dir, std::string_view name);

class Store {
 public:
  // Promise: opens shards 0 .. shards-1 of `dir`, in order. Shard i is "shard_iii.bin"
  // when an entry of that name exists (file or not), else "badge_iii.bin". Nothing is
  // validated and nothing is read (find_shard_size_mismatch in io/shard_sizes.h checks
  // the sizes on request). The store keeps `dir` as given and each shard's file name.
  // Each regular shard file is also mapped, when the system allows it
  // (io/file_mapping.h); a refused mapping never fails the open. On failure returns the
  // open error of the lowest failing shard, after closing every handle opened so far in
  // index order.
  // Requires: nothing; any layout opens (a huge `shards` fails at its first missing file).
  static IoResult<Store> open(std::string_view dir, std::uint64_t shards,
                              std::uint64_t rows_per_shard, std::uint64_t width,
                              std::uint64_t threads);

  // Promise: as above, but nothing is mapped and every row is read through `reader` (a
  // test seam).
  static IoResult<Store> open(std::string_view dir, const Layout& layout, std::uint64_t threads,
                              std::shared_ptr<const PositionalReader> reader);

  Store(Store&&) noexcept = default;
  Store& operator=(Store&&) noexcept = default;
  ~Store() { close_all(); }

  // The directory text the store was opened with, unchanged.
  const std::string& dir() const { return dir_; }
  const Layout& layout() const { return layout_; }
  std::uint64_t width() const { return layout_.width; }
  // Wraps for layouts of 2^64 rows or more (see Layout::total_rows).
  std::uint64_t total_rows() const { return layout_.total_rows(); }
  std::uint64_t threads() const { return threads_; }
  const File& shard_file(std::uint64_t shard) const { return files_[shard].file; }
  const FileMapping& shard_mapping(std::uint64_t shard) const { return files_[shard].mapping; }
  // The name shard `shard` was opened under in dir(): "shard_iii.bin" or "badge_iii.bin".
  const std::string& shard_name(std::uint64_t shard) const { return names_[shard]; }

  // Promise: fills bytes k × width .. (k + 1) × width of `out` with the row of
  // row_ids[k], for every k, in request order, repeats included. Bytes past the end of a
  // shard file read as zeros (a short last shard), also for a row whose byte offset does
  // not fit in 64 bits. Returns success, or an error and nothing read:
  //   - "row id R out of range (total rows T)" (kInvalidInput) for the first row id, in
  //     request order, that lies in no shard, checked before any read; a store with
  //     rows_per_shard 0 has no valid row id;
  //   - the system's error of a failed read (the other reads then stop early, and `out`
  //     holds no settled content): a read failure is never reported as zeros;
  //   - READ_STOPPED (kInterrupted) once `should_stop` answers true (see run_all).
  // Throws std::bad_alloc when it, or any of its pool jobs, is refused memory; otherwise
  // only what run_all throws.
  // Requires: `out` holds row_ids.size() × width bytes (else kInvalidInput "fetch_into:
  // output buffer too small"); its prior content does not matter.
  // Reads through read_slots (io/read_engine.h) with at most max(max_jobs, 1) pool jobs.
  // Thread safety: any number of threads may fetch from one Store at once.
  IoStatus fetch_into(std::span<const std::uint64_t> row_ids, std::span<std::uint8_t> out,
                      std::uint64_t max_jobs, const StopPoll& should_stop = {}) const;

 private:
  Store(std::string dir, Layout layout, std::vector<SourceFile> files,
        std::vector<std::string> names, std::shared_ptr<const PositionalReader> reader,
        std::uint64_t threads)
      : dir_(std::move(dir)), layout_(layout), files_(std::move(files)),
        names_(std::move(names)), reader_(std::move(reader)), threads_(threads) {}

  // Unmaps and closes the shard files in index order (vector destruction leaves the
  // order open).
  void close_all() {
    for (SourceFile& source : files_) source.close();
  }

  std::string dir_;
  Layout layout_;
  std::vector<SourceFile> files_;   // element i is shard i
  std::vector<std::string> names_;  // element i is shard i's file name
  std::shared_ptr<const PositionalReader> reader_;
  std::uint64_t threads_;  // job limit of one fetch
};
}  // namespace tarnwell

#endif  // TARNWELL_IO_STORE_H_
