// Store::fetch_into: the request is checked on the calling thread, then read by the read
// engine over the store's shard files.
#include <string>

#include "io/batch.h"
#include "io/read_engine.h"

namespace tarnwell {
namespace {

IoError out_of_range(std::uint64_t row_id, std::uint64_t total_rows) {
  return IoError::core(IoErrorKind::kInvalidInput,
                       "row id " + std::to_string(row_id) + " out of range (total rows " +
                           std::to_string(total_rows) + ")");
}

// The first row id, in request order, that lies in no shard; a store with rows_per_shard
// 0 has none that does. A row id is valid when its shard (row id ÷ rows_per_shard)
// exists, a test that also holds for layouts whose total_rows() wraps.
IoStatus check_row_ids(const Layout& layout, std::span<const std::uint64_t> row_ids) {
  if (layout.rows_per_shard == 0) return out_of_range(row_ids[0], layout.total_rows());
  std::uint64_t total;
  if (!__builtin_mul_overflow(layout.shards, layout.rows_per_shard, &total)) {
    for (const std::uint64_t row_id : row_ids) {
      if (row_id >= total) return out_of_range(row_id, total);
    }
    return {};
  }
  for (const std::uint64_t row_id : row_ids) {
    if (row_id / layout.rows_per_shard >= layout.shards) {
      return out_of_range(row_id, layout.total_rows());
    }
  }
  return {};
}

}  // namespace

IoStatus Store::fetch_into(std::span<const std::uint64_t> row_ids, std::span<std::uint8_t> out,
                           std::uint64_t max_jobs, const StopPoll& should_stop) const {
  const std::uint64_t n = row_ids.size();
  if (n == 0) return {};
  const std::uint64_t width = layout_.width;
  if (width != 0 && (n > UINT64_MAX / width || out.size() < n * width)) {
    return IoError::core(IoErrorKind::kInvalidInput, "fetch_into: output buffer too small");
  }
  if (IoStatus valid = check_row_ids(layout_, row_ids); !valid.ok()) return valid;
  const SlotSources sources{layout_, files_, reader_.get(), PastEndOfFile::kZeros};
  return read_slots(sources, row_ids, out.data(), max_jobs, should_stop);
}

}  // namespace tarnwell
