// The size check of a store's shard files.
#include "io/shard_sizes.h"

#include <utility>

namespace tarnwell {
namespace {

// rows_per_shard × width may pass 2^64; the message shows it exactly all the same.
using ByteCount = unsigned __int128;

// Builds the digits from the low end, putting each in front of those before it: 32 gives "2", then
// "32". The loop body runs before the test, so zero comes out as "0" and not as an empty string.
std::string decimal(ByteCount value) {
  std::string digits;
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(value % 10)));
    value /= 10;
  } while (value != 0);
  return digits;
}

// With 8-byte rows and 32 expected, a last shard of 24 bytes fits and one of 31 does not. Width 0
// is tested first because the remainder would divide by zero; expected is then 0, so just an empty
// file passes.
bool fits(ByteCount size, ByteCount expected, std::uint64_t width, bool is_last) {
  if (!is_last) return size == expected;
  return size <= expected && (width == 0 || size % width == 0);
}

std::string describe(const Store& store, std::uint64_t shard, std::uint64_t size,
                     ByteCount expected, bool is_last) {
  const Layout& layout = store.layout();
  std::string text = "shard file " + store.shard_name(shard) + " holds " +
                     std::to_string(size) + " bytes, expected ";
  if (is_last && layout.width != 0) {
    text += "at most " + decimal(expected) + " (the last shard: up to " +
            std::to_string(layout.rows_per_shard) + " whole rows of " +
            std::to_string(layout.width) + " bytes)";
  } else {
    text += decimal(expected) + " (" + std::to_string(layout.rows_per_shard) + " rows of " +
            std::to_string(layout.width) + " bytes)";
  }
  return text;
}

}  // namespace

IoResult<std::optional<ShardSizeMismatch>> find_shard_size_mismatch(const Store& store) {
  const Layout& layout = store.layout();
  // One factor is widened before multiplying; a 64-bit product of 2^63 rows × 4 bytes would wrap
  // to 0 and let empty files pass.
  const ByteCount expected = ByteCount{layout.rows_per_shard} * layout.width;
  for (std::uint64_t shard = 0; shard < layout.shards; ++shard) {
    IoResult<std::uint64_t> size = store.shard_file(shard).size();
    if (!size.ok()) return std::move(size).error();
    const bool is_last = shard + 1 == layout.shards;
    if (fits(size.value(), expected, layout.width, is_last)) continue;
    return std::optional<ShardSizeMismatch>(ShardSizeMismatch{
        shard, size.value(), describe(store, shard, size.value(), expected, is_last)});
  }
  return std::optional<ShardSizeMismatch>();
}

}  // namespace tarnwell
