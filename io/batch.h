// Store: an open sharded row store (one read-only handle per shard file).
// Immutable after open: any number of threads may read through one Store at once, since
// its shard files are used only with positional reads.
#ifndef TARNWELL_IO_BATCH_H_
#define TARNWELL_IO_BATCH_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/layout.h"
#include "io/file.h"
#include "io/io_error.h"
#include "io/positional_reader.h"

namespace tarnwell {

// The file name of shard `index` with the given prefix ("shard_" or "badge_"): the index
// in decimal, zero-padded to at least three digits, then ".bin".
std::string shard_file_name(std::string_view prefix, std::uint64_t index);

// Joins `name` to `dir`, adding a '/' unless `dir` is empty or already ends with one.
std::string join_path(std::string_view dir, std::string_view name);

class Store {
 public:
  // Opens shards 0 .. shards-1 of `dir`, in order. Shard i is "shard_iii.bin" when an
  // entry of that name exists (file or not), else "badge_iii.bin". Nothing is validated
  // and nothing is read. On failure returns the open error of the lowest failing shard,
  // after closing every handle opened so far in index order.
  static IoResult<Store> open(std::string_view dir, std::uint64_t shards,
                              std::uint64_t rows_per_shard, std::uint64_t width,
                              std::uint64_t threads);

  // As above, reading through `reader` instead of the system's reads (a test seam).
  static IoResult<Store> open(std::string_view dir, const Layout& layout, std::uint64_t threads,
                              std::shared_ptr<const PositionalReader> reader);

  Store(Store&&) noexcept = default;
  Store& operator=(Store&&) noexcept = default;
  ~Store() { close_all(); }

  const Layout& layout() const { return layout_; }
  std::uint64_t width() const { return layout_.width; }
  std::uint64_t total_rows() const { return layout_.total_rows(); }
  std::uint64_t threads() const { return threads_; }
  const File& shard_file(std::uint64_t shard) const { return shard_files_[shard]; }
  const PositionalReader& reader() const { return *reader_; }

 private:
  Store(Layout layout, std::vector<File> files, std::shared_ptr<const PositionalReader> reader,
        std::uint64_t threads)
      : layout_(layout), shard_files_(std::move(files)), reader_(std::move(reader)),
        threads_(threads) {}

  // Closes the shard files in index order (vector destruction leaves the order open).
  void close_all() {
    for (File& file : shard_files_) file.close();
  }

  Layout layout_;
  std::vector<File> shard_files_;  // element i is shard i
  std::shared_ptr<const PositionalReader> reader_;
  std::uint64_t threads_;  // job limit of one fetch
};

}  // namespace tarnwell

#endif  // TARNWELL_IO_BATCH_H_
