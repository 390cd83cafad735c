// Layout: the immutable geometry of a store and the row-id arithmetic.
// A plain value; safe to copy and to read from any thread.
#ifndef TARNWELL_CORE_LAYOUT_H_
#define TARNWELL_CORE_LAYOUT_H_

#include <cstdint>

namespace tarnwell {

// Where one row lives: its shard, its row within the shard, and that row's byte offset.
struct RowLocation {
  std::uint64_t shard;
  std::uint64_t row;
  std::uint64_t byte_offset;
};

struct Layout {
  std::uint64_t shards = 0;
  std::uint64_t rows_per_shard = 0;
  std::uint64_t width = 0;  // bytes per row

  // shards × rows_per_shard; wraps modulo 2^64 for layouts that large.
  std::uint64_t total_rows() const { return shards * rows_per_shard; }

  // Row id r lies in shard r ÷ rows_per_shard at row r mod rows_per_shard, byte offset
  // row × width. Requires rows_per_shard ≥ 1; does not check r against total_rows().
  RowLocation locate(std::uint64_t row_id) const {
    const std::uint64_t row = row_id % rows_per_shard;
    return {row_id / rows_per_shard, row, row * width};
  }
};

}  // namespace tarnwell

#endif  // TARNWELL_CORE_LAYOUT_H_
