// Fuzz target: store opening and Store::fetch_into over random geometry, against a
// reference reader over the bytes the shard files were written with. A small store of six
// shard files (empty, shorter than a page, exactly a page, several pages; one under its
// "badge_" name, one beside an ignored "badge_" twin) is written once per process. Each
// input picks shards (opening fails past the sixth file), rows_per_shard and width
// (including 0 and values whose products wrap), a job limit, optionally a reader that
// delivers at most a few bytes per call, and row ids (any value, or near total_rows).
// The result is the out-of-range error for the first row id, in request order, whose
// shard does not exist, else every row's bytes: the file's bytes at (row id mod
// rows_per_shard) × width, zeros past the end of the file. Single-threaded; the fetch
// itself runs on the read pool.
#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "io/store.h"
#include "io/positional_reader.h"
#include "testing/files.h"
#include "testing/store_files.h"

namespace tarnwell::fuzz {
namespace {

constexpr std::uint64_t kShardFiles = 6;
constexpr std::uint64_t kMaxWidth = 65536;
constexpr std::size_t kMaxRequest = 64;

// The shard files, written when first needed and removed with the directory at exit.
struct Fixture {
  Fixture() {
    const std::size_t sizes[kShardFiles] = {0, 5000, 4096, 12289, 1, 70000};
    for (std::uint64_t i = 0; i < kShardFiles; ++i) {
      const auto seed = static_cast<std::uint32_t>(i * 37 + 1);
      contents.push_back(testing::patterned_bytes(sizes[i], seed));
      dir.write(shard_file_name(i == 3 ? "badge_" : "shard_", i), contents.back());
    }
    dir.write(shard_file_name("badge_", 4), "ignored twin of shard 4");
  }

  testing::TempDir dir;
  std::vector<std::string> contents;  // element i: the bytes of shard i as served
};

const Fixture& fixture() {
  static const Fixture made;
  return made;
}

// Delivers at most `chunk` bytes per read: every short-read path of the fetch must still
// give the same bytes.
class ChunkedReader final : public PositionalReader {
 public:
  explicit ChunkedReader(std::size_t chunk) : chunk_(chunk) {}

  IoStatus read_exact_at(const File& file, std::span<std::uint8_t> buffer,
                         std::uint64_t offset) const override {
    return fill_exactly(buffer, offset, [&](std::span<std::uint8_t> rest, std::uint64_t at) {
      return read_at(file, rest, at);
    });
  }

  IoResult<std::size_t> read_at(const File& file, std::span<std::uint8_t> buffer,
                                std::uint64_t offset) const override {
    return tarnwell::read_at(file, buffer.first(std::min(buffer.size(), chunk_)), offset);
  }

 private:
  std::size_t chunk_;
};

std::string os_message(int code) {
  return std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")";
}

// The job split of `count` positions: every job but the last holds ceil(count / limit)
// with limit = min(count, max(max_jobs, 1)), and together they hold every position.
void check_job_split(std::uint64_t count, std::uint64_t max_jobs) {
  const JobPlan plan = plan_jobs(count, max_jobs);
  const std::uint64_t limit = std::min(count, std::max<std::uint64_t>(max_jobs, 1));
  const std::uint64_t chunk = (count + limit - 1) / limit;
  FUZZ_CHECK(plan.per_job == chunk, "jobs of " + std::to_string(plan.per_job));
  FUZZ_CHECK(plan.jobs == (count + chunk - 1) / chunk, std::to_string(plan.jobs) + " jobs");
  FUZZ_CHECK(plan.jobs <= limit, std::to_string(plan.jobs) + " jobs for a limit of " +
                                     std::to_string(limit));
}

}  // namespace
}  // namespace tarnwell::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarnwell;
  using namespace tarnwell::fuzz;
  InputReader input(data, size);
  const Fixture& files = fixture();

  const std::uint8_t flags = input.byte();
  const std::uint8_t shard_selector = input.byte();
  const std::uint64_t shards = shard_selector < 224   ? shard_selector % (kShardFiles + 1)
                               : shard_selector < 240 ? kShardFiles + 1
                                                      : input.u64();
  const std::uint64_t rows_per_shard = input.u64();
  std::uint64_t width = input.u64();
  if (width > kMaxWidth) width %= kMaxWidth + 1;  // the output must be allocated
  const std::uint64_t max_jobs = input.u64();
  const Layout layout{shards, rows_per_shard, width};
  const std::uint64_t total_rows = shards * rows_per_shard;

  std::vector<std::uint64_t> row_ids;
  while (input.remaining() > 0 && row_ids.size() < kMaxRequest) {
    const std::uint8_t kind = input.byte();
    if (kind < 0x80) {
      row_ids.push_back(input.u64());
    } else {  // around total_rows, and so around the end of the last shard
      row_ids.push_back(total_rows + (kind & 0x0F) - 8);
    }
  }
  check_job_split(row_ids.size() + 1, max_jobs);

  std::string dir = files.dir.path();
  if (flags & 1) dir += '/';
  // Mapped files, or positional reads through the system's reads or a chunking reader.
  IoResult<Store> opened =
      (flags & 6) == 4
          ? Store::open(dir, shards, rows_per_shard, width, max_jobs)
          : Store::open(dir, layout, max_jobs,
                        (flags & 2) ? std::shared_ptr<const PositionalReader>(
                                          std::make_shared<ChunkedReader>(
                                              std::size_t{1} + (flags >> 2) * 67))
                                    : std::make_shared<SystemReader>());
  if (shards > kShardFiles) {
    FUZZ_CHECK(!opened.ok(), "opened " + std::to_string(shards) + " shards of 6 files");
    FUZZ_CHECK(opened.error().message() == os_message(ENOENT), opened.error().message());
    return 0;
  }
  FUZZ_CHECK(opened.ok(), "open failed: " + opened.error().message());
  const Store& store = opened.value();
  FUZZ_CHECK(store.total_rows() == total_rows && store.width() == width, "geometry");
  if (row_ids.empty()) return 0;

  // The first row id, in request order, that lies in no shard.
  std::string expected_error;
  for (const std::uint64_t row_id : row_ids) {
    if (rows_per_shard == 0 || row_id / rows_per_shard >= shards) {
      expected_error = "row id " + std::to_string(row_id) + " out of range (total rows " +
                       std::to_string(total_rows) + ")";
      break;
    }
  }

  const std::size_t out_bytes = row_ids.size() * width;
  std::vector<std::uint8_t> out(out_bytes, 0xA5);  // prior content must not matter
  const IoStatus status = store.fetch_into(row_ids, out, max_jobs);
  if (!expected_error.empty()) {
    FUZZ_CHECK(!status.ok(), "expected \"" + expected_error + "\", got success");
    FUZZ_CHECK(status.error().message() == expected_error,
               "expected \"" + expected_error + "\", got \"" + status.error().message() + "\"");
    return 0;
  }
  FUZZ_CHECK(status.ok(), "fetch failed: " + status.error().message());
  if (width == 0) return 0;
  std::vector<std::uint8_t> expected(width);
  for (std::size_t k = 0; k < row_ids.size(); ++k) {
    const std::uint64_t shard = row_ids[k] / rows_per_shard;
    testing::expected_row(fixture().contents[shard], row_ids[k] % rows_per_shard, width,
                          expected.data());
    FUZZ_CHECK(std::memcmp(out.data() + k * width, expected.data(), width) == 0,
               "row " + std::to_string(k) + " (row id " + std::to_string(row_ids[k]) +
                   ", shard " + std::to_string(shard) + ", width " + std::to_string(width) +
                   ") differs");
  }
  return 0;
}
