// Store: opening the shard files, and the batched fetch, whose request is checked on the
// calling thread and then read by the read engine over the shard files.
#include "io/store.h"

#include <cstdio>
#include <string>

#include "io/read_engine.h"

namespace tarnwell {

std::string shard_file_name(std::string_view prefix, std::uint64_t index) {
  char digits[32];
  std::snprintf(digits, sizeof digits, "%03llu", static_cast<unsigned long long>(index));
  std::string name(prefix);
  name += digits;
  name += ".bin";
  return name;
}

std::string join_path(std::string_view dir, std::string_view name) {
  std::string path(dir);
  if (!path.empty() && path.back() != '/') path += '/';
  path += name;
  return path;
}

namespace {

// The open files of a store's shards, and the name each was found under.
struct OpenShards {
  std::vector<SourceFile> files;
  std::vector<std::string> names;
};

IoResult<OpenShards> open_shards(std::string_view dir, const Layout& layout, bool map_files) {
  OpenShards shards;
  // Reserve only what the process could plausibly hold open: `shards` is caller input,
  // and a huge value must fail at its first missing shard, not in the allocator.
  const std::uint64_t expected = layout.shards < 4096 ? layout.shards : 4096;
  shards.files.reserve(expected);
  shards.names.reserve(expected);
  for (std::uint64_t i = 0; i < layout.shards; ++i) {
    std::string name = shard_file_name("shard_", i);
    if (!path_exists(join_path(dir, name))) name = shard_file_name("badge_", i);
    IoResult<File> file = File::open_read_only(join_path(dir, name));
    if (!file.ok()) {
      for (SourceFile& opened : shards.files) opened.close();
      return std::move(file).error();
    }
    SourceFile source{std::move(file).value(), FileMapping()};
    source.regular = source.file.is_regular();
    if (map_files) source.mapping = FileMapping::map(source.file);
    shards.files.push_back(std::move(source));
    shards.names.push_back(std::move(name));
  }
  return shards;
}

IoError out_of_range(std::uint64_t row_id, std::uint64_t total_rows) {
  return IoError::core(IoErrorKind::kInvalidInput,
                       "row id " + std::to_string(row_id) + " out of range (total rows " +
                           std::to_string(total_rows) + ")");
}

}  // namespace

IoResult<Store> Store::open(std::string_view dir, std::uint64_t shards,
                            std::uint64_t rows_per_shard, std::uint64_t width,
                            std::uint64_t threads) {
  const Layout layout{shards, rows_per_shard, width};
  IoResult<OpenShards> opened = open_shards(dir, layout, /*map_files=*/true);
  if (!opened.ok()) return std::move(opened).error();
  OpenShards& files = opened.value();
  return Store(std::string(dir), layout, std::move(files.files), std::move(files.names),
               std::make_shared<SystemReader>(), threads);
}

IoResult<Store> Store::open(std::string_view dir, const Layout& layout, std::uint64_t threads,
                            std::shared_ptr<const PositionalReader> reader) {
  IoResult<OpenShards> opened = open_shards(dir, layout, /*map_files=*/false);
  if (!opened.ok()) return std::move(opened).error();
  OpenShards& files = opened.value();
  return Store(std::string(dir), layout, std::move(files.files), std::move(files.names),
               std::move(reader), threads);
}

IoStatus Store::fetch_into(std::span<const std::uint64_t> row_ids, std::span<std::uint8_t> out,
                           std::uint64_t max_jobs, const StopPoll& should_stop) const {
  const std::uint64_t n = row_ids.size();
  if (n == 0) return {};
  const std::uint64_t width = layout_.width;
  if (width != 0 && (n > UINT64_MAX / width || out.size() < n * width)) {
    return IoError::core(IoErrorKind::kInvalidInput, "fetch_into: output buffer too small");
  }
  // Every row id is checked before any read: a bad one fails the whole request.
  if (const std::size_t bad = layout_.first_row_outside(row_ids); bad != n) {
    return out_of_range(row_ids[bad], layout_.total_rows());
  }
  const SlotSources sources{layout_, files_, reader_.get(), PastEndOfFile::kZeros};
  return read_slots(sources, row_ids, out.data(), max_jobs, should_stop);
}

}  // namespace tarnwell
