// Store::fetch_into, the batched row fetch. The calling thread checks the request and
// groups it by shard; jobs on the read pool sort their groups, read each shard through a
// page window and write every row straight into its own slot of the caller's output.
// Jobs share only the read-only store, their disjoint entries and slots, and FetchErrors.
#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <utility>

#include "io/batch.h"
#include "io/huge_pages.h"
#include "io/pool.h"

namespace tarnwell {
namespace {

struct FetchEntry {
  std::uint64_t row;       // row within its shard
  std::uint64_t position;  // request position: the output slot
};

struct ShardGroup {
  std::uint64_t shard;
  std::size_t begin;  // the group's entries are entries[begin, end)
  std::size_t end;
};

// The first I/O error met by any job of one fetch. Once one is recorded the other jobs
// stop early: the fetch fails whatever they read.
class FetchErrors {
 public:
  bool failed() const { return failed_.load(std::memory_order_relaxed); }

  void record(IoError error) {
    std::lock_guard lock(mutex_);
    if (!first_) first_.emplace(std::move(error));
    failed_.store(true, std::memory_order_relaxed);
  }

  // A job could not get the memory it reads with. Carried to the caller as a flag, not
  // as the exception itself: an exception escaping a job on a dedicated thread arrives
  // as a scoped-thread fault, and memory refused must read as memory refused.
  void record_out_of_memory() {
    std::lock_guard lock(mutex_);
    out_of_memory_ = true;
    failed_.store(true, std::memory_order_relaxed);
  }

  // Called after every job has ended.
  bool out_of_memory() {
    std::lock_guard lock(mutex_);
    return out_of_memory_;
  }

  // Called after every job has ended.
  std::optional<IoError> take() {
    std::lock_guard lock(mutex_);
    return std::move(first_);
  }

 private:
  std::atomic<bool> failed_{false};
  std::mutex mutex_;
  std::optional<IoError> first_;  // guarded by mutex_
  bool out_of_memory_ = false;    // guarded by mutex_
};

// Everything the jobs of one fetch read. Lives on the caller's stack: run_all returns
// only after every job has ended.
struct FetchContext {
  const Store* store;
  FetchEntry* entries;       // grouped: each job sorts and reads only its own groups
  const ShardGroup* groups;
  std::uint8_t* out;         // each slot is written by the one job holding its entry
  FetchErrors* errors;
};

IoError out_of_range(std::uint64_t row_id, std::uint64_t total_rows) {
  return IoError::core(IoErrorKind::kInvalidInput,
                       "row id " + std::to_string(row_id) + " out of range (total rows " +
                           std::to_string(total_rows) + ")");
}

// Groups the request by shard, shards ascending, each group's entries in request order.
// Fails, before anything is read, on the first row id (in request order) that lies in no
// shard; a store with rows_per_shard 0 has none that does.
// A row id is valid when its shard (row id ÷ rows_per_shard) exists, a test that also
// holds for layouts whose total_rows() wraps. `entries` holds row_ids.size() elements.
IoStatus group_request(const Layout& layout, std::span<const std::uint64_t> row_ids,
                       FetchEntry* entries, std::vector<ShardGroup>& groups) {
  const std::size_t n = row_ids.size();
  const std::uint64_t rows_per_shard = layout.rows_per_shard;
  if (rows_per_shard == 0) return out_of_range(row_ids[0], layout.total_rows());

  // A counting pass over shard indices when the shard count is small beside the request;
  // otherwise a sort of (shard, position) pairs, which costs nothing per absent shard.
  if (layout.shards <= 4 * static_cast<std::uint64_t>(n) + 256 &&
      layout.shards <= UINT32_MAX) {
    auto shard_of = std::make_unique_for_overwrite<std::uint32_t[]>(n);
    std::vector<std::size_t> next(layout.shards, 0);
    for (std::size_t k = 0; k < n; ++k) {
      const std::uint64_t shard = row_ids[k] / rows_per_shard;
      if (shard >= layout.shards) return out_of_range(row_ids[k], layout.total_rows());
      shard_of[k] = static_cast<std::uint32_t>(shard);
      ++next[shard];
    }
    std::size_t begin = 0;
    for (std::uint64_t shard = 0; shard < layout.shards; ++shard) {
      const std::size_t count = next[shard];
      if (count == 0) continue;
      groups.push_back(ShardGroup{shard, begin, begin + count});
      next[shard] = begin;
      begin += count;
    }
    for (std::size_t k = 0; k < n; ++k) {
      const std::uint64_t shard = shard_of[k];
      entries[next[shard]++] = FetchEntry{row_ids[k] - shard * rows_per_shard, k};
    }
    return {};
  }

  std::vector<std::pair<std::uint64_t, std::uint64_t>> keyed(n);  // (shard, position)
  for (std::size_t k = 0; k < n; ++k) {
    const std::uint64_t shard = row_ids[k] / rows_per_shard;
    if (shard >= layout.shards) return out_of_range(row_ids[k], layout.total_rows());
    keyed[k] = {shard, k};
  }
  std::sort(keyed.begin(), keyed.end());
  for (std::size_t i = 0; i < n; ++i) {
    const auto [shard, k] = keyed[i];
    if (groups.empty() || groups.back().shard != shard) groups.push_back({shard, i, i});
    ++groups.back().end;
    entries[i] = FetchEntry{row_ids[k] - shard * rows_per_shard, k};
  }
  return {};
}

// Groups smaller than this are insertion-sorted; larger ones radix-sorted.
constexpr std::size_t kRadixSortFrom = 64;

// Sorts a group by (row, position). The entries arrive in ascending position order, so a
// stable sort by row alone gives that order. `scratch` holds at least entries.size().
void sort_group(std::span<FetchEntry> entries, FetchEntry* scratch) {
  std::uint64_t max_row = 0;
  bool sorted = true;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    max_row = std::max(max_row, entries[i].row);
    if (i > 0 && entries[i].row < entries[i - 1].row) sorted = false;
  }
  if (sorted) return;

  if (entries.size() < kRadixSortFrom) {
    for (std::size_t i = 1; i < entries.size(); ++i) {
      const FetchEntry moving = entries[i];
      std::size_t j = i;
      for (; j > 0 && entries[j - 1].row > moving.row; --j) entries[j] = entries[j - 1];
      entries[j] = moving;
    }
    return;
  }

  // Least significant digit first; each pass is stable. At most 11 bits per digit, spread
  // evenly over the bits that the largest row needs.
  const unsigned bits = static_cast<unsigned>(std::bit_width(max_row));
  const unsigned passes = (bits + 10) / 11;
  const unsigned digit_bits = (bits + passes - 1) / passes;
  const std::uint64_t mask = (std::uint64_t{1} << digit_bits) - 1;
  std::array<std::size_t, 2048> slots;
  FetchEntry* from = entries.data();
  FetchEntry* to = scratch;
  for (unsigned pass = 0; pass < passes; ++pass) {
    const unsigned shift = pass * digit_bits;
    std::fill_n(slots.begin(), mask + 1, std::size_t{0});
    for (std::size_t i = 0; i < entries.size(); ++i) ++slots[(from[i].row >> shift) & mask];
    std::size_t sum = 0;
    for (std::size_t d = 0; d <= mask; ++d) sum += std::exchange(slots[d], sum);
    for (std::size_t i = 0; i < entries.size(); ++i) {
      to[slots[(from[i].row >> shift) & mask]++] = from[i];
    }
    std::swap(from, to);
  }
  if (from != entries.data()) std::copy_n(from, entries.size(), entries.data());
}

bool is_end_of_file(const IoError& error) {
  return !error.is_os() && error.kind() == IoErrorKind::kUnexpectedEof;
}

// Reads one sorted group into its slots. The rows that lie inside one page are served by
// one read into `window` (PAGE_BYTES bytes) at the page's start that stops at the end of
// the last of them: reading the whole page would cost more, since copying out of the page
// cache, not the call, dominates a read. A row that crosses the end of its page is read
// on its own, straight into its slot. Bytes that no read delivered (past the end of the
// shard file) are zeros.
IoStatus read_group(const Store& store, const ShardGroup& group,
                    std::span<const FetchEntry> entries, std::span<std::uint8_t> window,
                    std::uint8_t* out, const FetchErrors& errors) {
  const File& file = store.shard_file(group.shard);
  const PositionalReader& reader = store.reader();
  const std::uint64_t width = store.width();
  if (width == 0) return {};
  constexpr std::uint64_t kPageMask = ~(PAGE_BYTES - 1);

  std::size_t next = 0;
  while (next < entries.size()) {
    if (errors.failed()) return {};
    // The entries [next, page_end) of the page at `base`, and the end of the last row
    // among them that lies inside the page (0: none does).
    const std::uint64_t base = (entries[next].row * width) & kPageMask;
    std::size_t page_end = next;
    std::uint64_t inside_end = 0;
    for (; page_end < entries.size(); ++page_end) {
      const std::uint64_t offset = entries[page_end].row * width;
      if ((offset & kPageMask) != base) break;
      if (offset - base + width <= PAGE_BYTES) inside_end = offset - base + width;
    }

    // A short read is the end of the file only once a read delivers nothing.
    const std::span<std::uint8_t> wanted = window.first(inside_end);
    std::size_t delivered = 0;  // bytes of the window that hold file content
    while (delivered < wanted.size()) {
      IoResult<std::size_t> got =
          reader.read_at(file, wanted.subspan(delivered), base + delivered);
      if (!got.ok()) return std::move(got).error();
      if (got.value() == 0) break;
      delivered += got.value();
    }

    for (std::size_t i = next; i < page_end; ++i) {
      const std::uint64_t offset = entries[i].row * width;
      const std::uint64_t in_page = offset - base;
      std::uint8_t* slot = out + entries[i].position * width;
      if (in_page + width <= PAGE_BYTES) {
        const std::size_t present =
            delivered > in_page ? std::min<std::size_t>(width, delivered - in_page) : 0;
        std::memcpy(slot, window.data() + in_page, present);
        std::memset(slot + present, 0, width - present);
      } else {
        // Cleared first: an exact read that meets the end of the file leaves the rest
        // of its buffer untouched.
        std::memset(slot, 0, width);
        IoStatus status = reader.read_exact_at(file, {slot, width}, offset);
        if (!status.ok() && !is_end_of_file(status.error())) return status;
      }
    }
    next = page_end;
  }
  return {};
}

// One job: groups [first, last) of the fetch, in order.
void read_groups(const FetchContext& context, std::size_t first, std::size_t last) {
  std::size_t largest = 0;
  for (std::size_t g = first; g < last; ++g) {
    largest = std::max(largest, context.groups[g].end - context.groups[g].begin);
  }
  // Neither buffer needs clearing: the window's bytes are used only as far as a read
  // delivered them, and the scratch is written before it is read.
  auto window = std::make_unique_for_overwrite<std::uint8_t[]>(PAGE_BYTES);
  std::unique_ptr<FetchEntry[]> scratch;
  if (largest >= kRadixSortFrom) scratch = std::make_unique_for_overwrite<FetchEntry[]>(largest);

  for (std::size_t g = first; g < last; ++g) {
    if (context.errors->failed()) return;
    const ShardGroup& group = context.groups[g];
    std::span<FetchEntry> entries(context.entries + group.begin, group.end - group.begin);
    sort_group(entries, scratch.get());
    IoStatus status = read_group(*context.store, group, entries,
                                 {window.get(), PAGE_BYTES}, context.out,
                                 *context.errors);
    if (!status.ok()) {
      context.errors->record(std::move(status).error());
      return;
    }
  }
}

void run_fetch_job(const FetchContext& context, std::size_t first, std::size_t last) {
  try {
    read_groups(context, first, last);
  } catch (const std::bad_alloc&) {
    context.errors->record_out_of_memory();
  }
}

}  // namespace

namespace fetch_internal {

std::vector<std::uint64_t> job_group_counts(std::uint64_t groups, std::uint64_t max_jobs) {
  const std::uint64_t workers = std::min(groups, std::max<std::uint64_t>(max_jobs, 1));
  const std::uint64_t chunk = groups / workers + (groups % workers != 0 ? 1 : 0);
  std::vector<std::uint64_t> counts;
  for (std::uint64_t left = groups; left > 0; left -= std::min(left, chunk)) {
    counts.push_back(std::min(left, chunk));
  }
  return counts;
}

}  // namespace fetch_internal

IoStatus Store::fetch_into(std::span<const std::uint64_t> row_ids, std::span<std::uint8_t> out,
                           std::uint64_t max_jobs) const {
  const std::uint64_t n = row_ids.size();
  if (n == 0) return {};
  const std::uint64_t width = layout_.width;
  if (width != 0 && (n > UINT64_MAX / width || out.size() < n * width)) {
    return IoError::core(IoErrorKind::kInvalidInput, "fetch_into: output buffer too small");
  }

  // Every entry is written by the grouping before it is read.
  auto entries = std::make_unique_for_overwrite<FetchEntry[]>(n);
  std::vector<ShardGroup> groups;
  if (IoStatus grouped = group_request(layout_, row_ids, entries.get(), groups); !grouped.ok()) {
    return grouped;
  }
  // Written in request order scattered over its whole length, often by many threads.
  advise_huge_pages(out.first(n * width));

  FetchErrors errors;
  const FetchContext context{this, entries.get(), groups.data(), out.data(), &errors};
  std::vector<Job> jobs;
  std::size_t first = 0;
  for (std::uint64_t count : fetch_internal::job_group_counts(groups.size(), max_jobs)) {
    const std::size_t last = first + count;
    jobs.push_back([&context, first, last] { run_fetch_job(context, first, last); });
    first = last;
  }
  run_all(std::move(jobs));
  if (errors.out_of_memory()) throw std::bad_alloc();
  if (std::optional<IoError> error = errors.take()) return std::move(*error);
  return {};
}

}  // namespace tarnwell
