// Layout: the immutable geometry of a store and the row-id arithmetic.
// A plain value; safe to copy and to read from any thread.
#ifndef TARNWELL_CORE_LAYOUT_H_
#define TARNWELL_CORE_LAYOUT_H_

#include <cstddef>
#include <cstdint>
#include <span>

namespace tarnwell {

// Where one row lives: its shard, its row within the shard, and that row's byte offset.
struct RowLocation {
  std::uint64_t shard;
  std::uint64_t row;
  std::uint64_t byte_offset;  // UINT64_MAX when row × width does not fit: past every end
};

struct Layout {
  std::uint64_t shards = 0;
  std::uint64_t rows_per_shard = 0;
  std::uint64_t width = 0;  // bytes per row

  // shards × rows_per_shard; wraps modulo 2^64 for layouts that large.
  std::uint64_t total_rows() const { return shards * rows_per_shard; }

  // The position of the first of `row_ids` that lies in no shard (whose shard
  // r ÷ rows_per_shard does not exist), or row_ids.size() when every one lies in a shard.
  // With rows_per_shard 0 no row id lies in a shard. Correct also for layouts whose
  // total_rows() wraps.
  std::size_t first_row_outside(std::span<const std::uint64_t> row_ids) const {
    if (rows_per_shard == 0) return 0;
    std::uint64_t total;
    if (!__builtin_mul_overflow(shards, rows_per_shard, &total)) {
      // Below 2^64 rows a comparison decides without dividing.
      for (std::size_t k = 0; k < row_ids.size(); ++k) {
        if (row_ids[k] >= total) return k;
      }
      return row_ids.size();
    }
    for (std::size_t k = 0; k < row_ids.size(); ++k) {
      if (row_ids[k] / rows_per_shard >= shards) return k;
    }
    return row_ids.size();
  }

  // Row id r lies in shard r ÷ rows_per_shard at row r mod rows_per_shard, byte offset
  // row × width, or UINT64_MAX when that product does not fit in 64 bits (such a row
  // lies past the end of any file).
  // Requires rows_per_shard ≥ 1 and r in a shard that exists (r ÷ rows_per_shard <
  // shards): a one-shard layout places every r in shard 0 without dividing.
  // Inline: the read engine locates every row it reads.
  RowLocation locate(std::uint64_t row_id) const {
    const std::uint64_t shard = shards == 1 ? 0 : row_id / rows_per_shard;
    const std::uint64_t row = row_id - shard * rows_per_shard;
    std::uint64_t byte_offset;
    if (__builtin_mul_overflow(row, width, &byte_offset)) byte_offset = UINT64_MAX;
    return {shard, row, byte_offset};
  }
};

}  // namespace tarnwell

#endif  // TARNWELL_CORE_LAYOUT_H_
