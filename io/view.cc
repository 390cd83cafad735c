// View opening, the manifest beside a view's data file, and record reads.
#include "io/view.h"

#include <algorithm>
#include <cerrno>
#include <exception>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <optional>
#include <sys/stat.h>
#include <vector>

#include <nlohmann/json.hpp>

#include "io/positional_reader.h"
#include "io/utf8.h"

namespace tarnwell {
namespace {

constexpr std::string_view kManifestExtension = "manifest.json";
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
constexpr const char* kOutputTooSmall = "read_records: output buffer too small";

// A member value counts only when the number was written as a plain non-negative integer
// that fits in 64 bits: the reader types exactly those as unsigned. A larger integer
// comes back as a float, a negative one as signed, so neither passes.
void take_unsigned(const nlohmann::json& object, const char* key, std::uint64_t* out) {
  const auto member = object.find(key);
  if (member != object.end() && member->is_number_unsigned()) {
    *out = member->get<std::uint64_t>();
  }
}

// The whole content of the regular file at `path`, or nothing when it is missing, not a
// regular file, unreadable, or too large to hold.
std::optional<std::string> read_regular_file(const std::string& path) {
  if (path.find('\0') != std::string::npos) return std::nullopt;
  struct stat status;
  if (::stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
  // Non-blocking, so that an entry swapped for a pipe after the check cannot stall the
  // open; for a regular file the flag changes nothing.
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::nullopt;
  const File file = File::adopt(fd);
  if (::fstat(file.fd(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;

  try {
    std::string text;
    std::size_t filled = 0;
    text.resize(static_cast<std::size_t>(status.st_size) + 1);
    for (;;) {
      if (filled == text.size()) text.resize(text.size() * 2);
      auto got = read_at(file, {reinterpret_cast<std::uint8_t*>(text.data()) + filled,
                                text.size() - filled},
                         filled);
      if (!got.ok()) return std::nullopt;
      if (got.value() == 0) break;
      filled += got.value();
    }
    text.resize(filled);
    return text;
  } catch (const std::exception&) {  // bad_alloc, or length_error for an absurd size
    return std::nullopt;
  }
}

}  // namespace

std::string manifest_path(std::string_view data_path) {
  const std::size_t slash = data_path.rfind('/');
  const std::size_t name_start = slash == std::string_view::npos ? 0 : slash + 1;
  const std::string_view name = data_path.substr(name_start);
  if (name.empty() || name == "." || name == "..") return std::string(data_path);
  const std::size_t dot = name.rfind('.');
  const std::string_view stem =
      dot == std::string_view::npos || dot == 0 ? name : name.substr(0, dot);
  std::string path(data_path.substr(0, name_start));
  path += stem;
  path += '.';
  path += kManifestExtension;
  return path;
}

Manifest parse_manifest(std::string_view text) {
  Manifest manifest;
  // The reader skips a leading byte-order mark and stops at a NUL byte as if the text
  // ended there; neither may turn an unusable manifest into a usable one. JSON never
  // holds a raw NUL (not even inside a string), so any NUL makes the text invalid.
  if (text.starts_with(kByteOrderMark) || text.find('\0') != std::string_view::npos ||
      !is_valid_utf8(text)) {
    return manifest;
  }
  try {
    const nlohmann::json value = nlohmann::json::parse(text.begin(), text.end(), nullptr,
                                                       /*allow_exceptions=*/false,
                                                       /*ignore_comments=*/false);
    // A failed parse gives a discarded value, which is not an object. For a repeated key
    // the reader keeps the last occurrence.
    if (value.is_object()) {
      take_unsigned(value, "slot_bytes", &manifest.slot_bytes);
      take_unsigned(value, "grans", &manifest.grans);
    }
  } catch (const std::exception&) {
    return Manifest{};  // out of memory while building the value: no manifest
  }
  return manifest;
}

Manifest read_manifest(const std::string& data_path) {
  const std::optional<std::string> text = read_regular_file(manifest_path(data_path));
  if (!text) return Manifest{};
  return parse_manifest(*text);
}

IoResult<View> View::open(const std::string& path) {
  const Manifest manifest = read_manifest(path);
  IoResult<File> opened = File::open_read_only(path);
  if (!opened.ok()) return std::move(opened).error();
  File file = std::move(opened).value();
  // Opening a directory read-only succeeds on Linux; a view of one must fail.
  if (IoStatus regular = file.require_not_directory(); !regular.ok()) {
    return std::move(regular).error();
  }
  IoResult<std::uint64_t> size = file.size();
  if (!size.ok()) return std::move(size).error();

  std::uint64_t count = manifest.slot_bytes == 0 ? 0 : size.value() / manifest.slot_bytes;
  if (manifest.grans != 0 && manifest.grans < count) count = manifest.grans;
  FileMapping mapping = FileMapping::map(file);
  return View(SourceFile{std::move(file), std::move(mapping)}, manifest.slot_bytes, count);
}

IoStatus View::check_index(std::uint64_t index) const {
  if (index < count_) return {};
  return IoError::core(IoErrorKind::kInvalidInput,
                       "view record index " + std::to_string(index) + " out of range (count " +
                           std::to_string(count_) + ")");
}

IoStatus View::check_indices(std::span<const std::uint64_t> indices) const {
  for (const std::uint64_t index : indices) {
    if (index >= count_) return check_index(index);
  }
  return {};
}

SlotSources View::sources() const {
  static const SystemReader kSystemReader;
  return SlotSources{Layout{1, count_, slot_bytes_}, {&source_, 1}, &kSystemReader,
                     PastEndOfFile::kFail};
}

IoResult<std::size_t> View::read_record_into(std::uint64_t index,
                                             std::span<std::uint8_t> out) const {
  if (IoStatus valid = check_index(index); !valid.ok()) return std::move(valid).error();
  const std::size_t length =
      static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), slot_bytes_));
  if (length == 0) return std::size_t{0};
  if (length < slot_bytes_) {
    // A part of a record: read it alone. A valid index lies below the count, and
    // count × slot_bytes fits in the file's size.
    IoStatus read = read_exact_at(source_.file, out.first(length), index * slot_bytes_);
    if (!read.ok()) return std::move(read).error();
    return length;
  }
  IoStatus read = read_slots(sources(), {&index, 1}, out.data(), 1);
  if (!read.ok()) return std::move(read).error();
  return length;
}

IoStatus View::read_records_into(std::span<const std::uint64_t> indices,
                                 std::span<std::uint8_t> out, std::uint64_t max_jobs,
                                 const StopPoll& should_stop) const {
  const std::uint64_t n = indices.size();
  std::uint64_t needed;
  if (__builtin_mul_overflow(n, slot_bytes_, &needed) || out.size() < needed) {
    return IoError::core(IoErrorKind::kInvalidInput, kOutputTooSmall);
  }
  if (IoStatus valid = check_indices(indices); !valid.ok()) return valid;
  return read_slots(sources(), indices, out.data(), max_jobs, should_stop);
}

}  // namespace tarnwell
