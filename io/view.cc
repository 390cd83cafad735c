// View opening, the manifest beside a view's data file, and record reads.
#include "io/view.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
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

// Reads the two members of a manifest as the reader parses it, without building the
// JSON value: destroying a built value allocates, and may not fail, so a refusal there
// would end the process. A member value counts only when the number was written as a
// plain non-negative integer that fits in 64 bits: the reader reports exactly those as
// unsigned. A larger integer comes as a float, a negative one as signed, so neither
// passes. For a repeated key the last occurrence decides, accepted or not.
class ManifestReader {
 public:
  using Json = nlohmann::json;

  // The members read, or the defaults when the value read was not an object.
  Manifest manifest() const { return is_object_ ? manifest_ : Manifest{}; }

  bool null() { return other_value(); }
  bool boolean(bool) { return other_value(); }
  bool number_integer(Json::number_integer_t) { return other_value(); }
  bool number_unsigned(Json::number_unsigned_t value) {
    if (depth_ == 1 && member_ != nullptr) manifest_.*member_ = value;
    member_ = nullptr;
    return true;
  }
  bool number_float(Json::number_float_t, const Json::string_t&) { return other_value(); }
  bool string(Json::string_t&) { return other_value(); }
  bool binary(Json::binary_t&) { return other_value(); }
  bool start_object(std::size_t) {
    if (depth_ == 0) is_object_ = true;
    return open();
  }
  bool key(Json::string_t& name) {
    if (depth_ == 1) {
      member_ = name == "slot_bytes" ? &Manifest::slot_bytes
                : name == "grans"    ? &Manifest::grans
                                     : nullptr;
    }
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return false;
  }

 private:
  // A value of a member that is not accepted: the member takes its default.
  bool other_value() {
    if (depth_ == 1 && member_ != nullptr) manifest_.*member_ = Manifest{}.*member_;
    member_ = nullptr;
    return true;
  }
  bool open() {
    other_value();
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }

  std::size_t depth_ = 0;  // 1 inside the top-level object
  bool is_object_ = false;
  std::uint64_t Manifest::*member_ = nullptr;  // the member whose value comes next
  Manifest manifest_;
};

// Lookup errors that say no entry lies at a path, rather than that one cannot be read:
// none by that name, a component of the directory part that is not a directory, or a
// name longer than any entry can have (a manifest's name is longer than its data file's).
bool names_no_entry(int code) {
  return code == ENOENT || code == ENOTDIR || code == ENAMETOOLONG;
}

// The error for an entry of kind `mode` that is not a regular file: EISDIR for a
// directory, EINVAL for any other kind, as the system's own calls that need a regular
// file answer (copy_file_range).
IoError not_a_regular_file(mode_t mode) {
  return IoError::from_os(S_ISDIR(mode) ? EISDIR : EINVAL);
}

// The whole content of the regular file `file` (`status` is its status): read until the
// end of the file, so that one that grew meanwhile is read whole too.
IoResult<std::string> read_whole(const File& file, const struct stat& status) {
  std::string text;
  std::size_t filled = 0;
  text.resize(static_cast<std::size_t>(status.st_size) + 1);
  for (;;) {
    if (filled == text.size()) text.resize(text.size() * 2);
    auto got = read_at(file, {reinterpret_cast<std::uint8_t*>(text.data()) + filled,
                              text.size() - filled},
                       filled);
    if (!got.ok()) return std::move(got).error();
    if (got.value() == 0) break;
    filled += got.value();
  }
  text.resize(filled);
  return text;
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
  // The reader skips a leading byte-order mark and stops at a NUL byte as if the text
  // ended there; neither may turn an unusable manifest into a usable one. JSON never
  // holds a raw NUL (not even inside a string), so any NUL makes the text invalid.
  if (text.starts_with(kByteOrderMark) || text.find('\0') != std::string_view::npos ||
      !is_valid_utf8(text)) {
    return Manifest{};
  }
  ManifestReader reader;
  // Strict: text after the value is an error. A parse error gives the defaults.
  if (!nlohmann::json::sax_parse(text.begin(), text.end(), &reader,
                                 nlohmann::json::input_format_t::json, /*strict=*/true,
                                 /*ignore_comments=*/false)) {
    return Manifest{};
  }
  return reader.manifest();
}

IoResult<Manifest> read_manifest(const std::string& data_path) {
  const std::string path = manifest_path(data_path);
  // A path holding a NUL byte names no entry (the system would see a shorter path); the
  // data file's open refuses it.
  if (path.find('\0') != std::string::npos) return Manifest{};
  // The kind is checked before opening: opening a FIFO or a device can block or act on it.
  struct stat status;
  if (::stat(path.c_str(), &status) != 0) {
    if (names_no_entry(errno)) return Manifest{};
    return IoError::from_os(errno);
  }
  if (!S_ISREG(status.st_mode)) return not_a_regular_file(status.st_mode);
  // Non-blocking, so that an entry swapped for a FIFO after the check cannot stall the
  // open; for a regular file the flag changes nothing.
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (names_no_entry(errno)) return Manifest{};  // removed since the check
    return IoError::from_os(errno);
  }
  const File file = File::adopt(fd);
  if (::fstat(file.fd(), &status) != 0) return IoError::from_os(errno);
  if (!S_ISREG(status.st_mode)) return not_a_regular_file(status.st_mode);

  try {
    IoResult<std::string> text = read_whole(file, status);
    if (!text.ok()) return std::move(text).error();
    return parse_manifest(text.value());
  } catch (const std::bad_alloc&) {
    return IoError::from_os(ENOMEM);
  } catch (const std::length_error&) {  // a size no string can hold
    return IoError::from_os(ENOMEM);
  }
}

IoResult<View> View::open(const std::string& path) {
  IoResult<Manifest> manifest = read_manifest(path);
  IoResult<File> opened = File::open_read_only(path);
  if (!opened.ok()) return std::move(opened).error();
  File file = std::move(opened).value();
  // Opening a directory read-only succeeds on Linux; a view of one must fail.
  if (IoStatus regular = file.require_not_directory(); !regular.ok()) {
    return std::move(regular).error();
  }
  if (!manifest.ok()) return std::move(manifest).error();
  const std::uint64_t slot_bytes = manifest.value().slot_bytes;
  const std::uint64_t grans = manifest.value().grans;
  IoResult<std::uint64_t> size = file.size();
  if (!size.ok()) return std::move(size).error();

  std::uint64_t count = slot_bytes == 0 ? 0 : size.value() / slot_bytes;
  if (grans != 0 && grans < count) count = grans;
  FileMapping mapping = FileMapping::map(file);
  const bool regular = file.is_regular();
  return View(SourceFile{std::move(file), std::move(mapping), regular}, slot_bytes, count);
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
  // One positional read, not a copy from the mapping: a mapped read must also ask the
  // file's status twice (to tell a record past a cut from one of zeros), which costs more
  // than the one system call. A valid index lies below the count, and count × slot_bytes
  // fits in the file's size.
  IoStatus read = read_exact_at(source_.file, out.first(length), index * slot_bytes_);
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
