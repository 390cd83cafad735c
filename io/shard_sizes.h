// Checking the sizes of a store's shard files against its layout, on request: opening a
// store reads nothing, so a store opened with the wrong width or rows_per_shard serves
// rows from the wrong offsets, or zeros, without a word. Reads only the sizes of the
// files the store holds open; safe beside any number of fetches.
#ifndef TARNWELL_IO_SHARD_SIZES_H_
#define TARNWELL_IO_SHARD_SIZES_H_

#include <cstdint>
#include <optional>
#include <string>

#include "io/io_error.h"
#include "io/store.h"

namespace tarnwell {

// A shard file whose size does not fit the store's layout.
struct ShardSizeMismatch {
  std::uint64_t shard;
  std::uint64_t size;  // bytes the open file holds
  // Names the file, its size and the size expected: "shard file shard_001.bin holds 24
  // bytes, expected 32 (4 rows of 8 bytes)".
  std::string message;
};

// Promise: the first shard, in index order, whose open file does not hold exactly
// rows_per_shard × width bytes; the last shard (index shards - 1, whatever the sizes of
// the others) may instead hold fewer whole rows, down to none. nullopt when every file
// fits, and for a store without shards. The sizes are those of the files the store
// opened and serves: a file replaced in the directory since is not looked at, a file cut
// or grown since is. Returns the system's error when a file's size cannot be had.
IoResult<std::optional<ShardSizeMismatch>> find_shard_size_mismatch(const Store& store);

}  // namespace tarnwell

#endif  // TARNWELL_IO_SHARD_SIZES_H_
