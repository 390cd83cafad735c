// Test support for stores: a directory of shard files written with patterned bytes, and
// the oracle of what a store returns for a request ("the file's bytes at the row, zeros
// past the end"). The oracle derives every offset itself rather than through the
// library's layout arithmetic, so a fault there cannot hide behind a shared helper.
// Single-threaded use; the const members may be read from many threads.
#ifndef TARNWELL_TESTING_STORE_FILES_H_
#define TARNWELL_TESTING_STORE_FILES_H_

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/layout.h"
#include "io/store.h"
#include "testing/files.h"

namespace tarnwell::testing {

// Writes into `out` (width bytes) what a store returns for the row at `row_in_shard` of a
// shard file holding `file`, when that file seems to end at `end`: the file's bytes from
// row_in_shard × width on, zeros where it has none. A row whose offset does not fit in 64
// bits lies past every end.
inline void expected_row(std::string_view file, std::uint64_t row_in_shard, std::uint64_t width,
                         std::uint8_t* out, std::uint64_t end = UINT64_MAX) {
  end = std::min<std::uint64_t>(end, file.size());
  std::memset(out, 0, width);
  std::uint64_t offset;
  if (__builtin_mul_overflow(row_in_shard, width, &offset) || offset >= end) return;
  std::memcpy(out, file.data() + offset, std::min(width, end - offset));
}

// A store directory of layout.shards files "shard_NNN.bin", shard s holding patterned
// bytes seeded by s, so a row read from the wrong shard, row or offset shows. Each holds
// rows_per_shard × width bytes; the last one at most `last_shard_bytes`.
class StoreFiles {
 public:
  explicit StoreFiles(const Layout& layout, std::uint64_t last_shard_bytes = UINT64_MAX)
      : layout_(layout) {
    for (std::uint64_t s = 0; s < layout.shards; ++s) {
      std::uint64_t length = layout.rows_per_shard * layout.width;
      if (s + 1 == layout.shards) length = std::min(length, last_shard_bytes);
      contents_.push_back(patterned_bytes(length, static_cast<std::uint32_t>(s * 37 + 11)));
      paths_.push_back(dir_.write(shard_file_name("shard_", s), contents_.back()));
    }
  }

  const std::string& dir() const { return dir_.path(); }
  const Layout& layout() const { return layout_; }
  std::uint64_t total_rows() const { return layout_.shards * layout_.rows_per_shard; }
  const std::string& content(std::uint64_t s) const { return contents_[s]; }
  const std::string& path(std::uint64_t s) const { return paths_[s]; }

  // Cuts (or extends) shard s to `length` bytes; its content up to there is kept. Throws
  // when the file cannot be cut, which fails the test that asked.
  void resize(std::uint64_t s, std::uint64_t length) {
    if (::truncate(paths_[s].c_str(), static_cast<off_t>(length)) != 0) {
      throw std::runtime_error("cannot resize " + paths_[s]);
    }
    if (length > contents_[s].size()) {
      const std::string more = patterned_bytes(length, static_cast<std::uint32_t>(s));
      std::fstream file(paths_[s], std::ios::in | std::ios::out | std::ios::binary);
      file.seekp(static_cast<std::streamoff>(contents_[s].size()));
      file.write(more.data() + contents_[s].size(),
                 static_cast<std::streamsize>(length - contents_[s].size()));
      contents_[s] += more.substr(contents_[s].size());
    } else {
      contents_[s].resize(length);
    }
  }

  // What a fetch of `row_ids` returns, each row by expected_row; `ends` gives the end a
  // shard seems to have (a reader that meets an early end of file), its real end otherwise.
  std::vector<std::uint8_t> expected(const std::vector<std::uint64_t>& row_ids,
                                     const std::map<std::uint64_t, std::uint64_t>& ends = {}) const {
    const std::uint64_t width = layout_.width;
    std::vector<std::uint8_t> out(row_ids.size() * width);
    for (std::size_t k = 0; k < row_ids.size(); ++k) {
      const std::uint64_t shard = row_ids[k] / layout_.rows_per_shard;
      const auto seen = ends.find(shard);
      expected_row(contents_[shard], row_ids[k] % layout_.rows_per_shard, width,
                   out.data() + k * width, seen == ends.end() ? UINT64_MAX : seen->second);
    }
    return out;
  }

 private:
  TempDir dir_;
  Layout layout_;
  std::vector<std::string> contents_;
  std::vector<std::string> paths_;
};

}  // namespace tarnwell::testing

#endif  // TARNWELL_TESTING_STORE_FILES_H_
