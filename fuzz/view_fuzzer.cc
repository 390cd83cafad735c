// Fuzz target: View::open, its geometry and its record reads, against a reference built
// from what the input wrote. Each input writes a data file of its chosen size under one of
// several names (the manifest's name follows from it), and a manifest beside it that is
// absent, a directory, a FIFO, a symbolic link, or JSON whose "slot_bytes" and "grans"
// are written in accepted and refused forms (plain integers of any size, fractions,
// exponents, strings, negatives, repeats); or the data path is a directory. Then it reads
// records one by one and many at once with chosen output sizes and job limits, optionally
// after truncating the data file. Expected: the data directory's EISDIR, else the error
// of a manifest that is no regular file (EISDIR for a directory, EINVAL for a FIFO), else
// the count and slot size the manifest rules give; the out-of-range, buffer-too-small and
// end-of-file errors in their order; else the data file's bytes. Single-threaded;
// many-record reads run on the read pool.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "io/positional_reader.h"
#include "testing/files.h"
#include "io/view.h"

namespace tarnwell::fuzz {
namespace {

constexpr std::uint64_t kMaxDataBytes = 1 << 16;
constexpr std::uint64_t kMaxOutputBytes = 4 << 20;
constexpr std::size_t kMaxIndices = 40;

// Data file names and the manifest name each one has.
struct Naming {
  const char* data;
  const char* manifest;
};
constexpr Naming kNamings[] = {
    {"v.bin", "v.manifest.json"},     {"v", "v.manifest.json"},
    {".v", ".v.manifest.json"},       {"v.old.bin", "v.old.manifest.json"},
    {"v.", "v.manifest.json"},        {".v.bin", ".v.manifest.json"},
};

const testing::TempDir& work_dir() {
  static const testing::TempDir dir;
  return dir;
}

// Removes whatever an earlier input left under `name`.
void remove_entry(const std::string& name) {
  const std::string path = work_dir().file(name);
  if (::unlink(path.c_str()) != 0) ::rmdir(path.c_str());
}

void clear_work_dir() {
  for (const Naming& naming : kNamings) {
    remove_entry(naming.data);
    remove_entry(naming.manifest);
  }
  remove_entry("target.json");
}

// One manifest member written in a form chosen by the input; `accepted` is the value the
// manifest rules take from it, if any.
struct MemberText {
  std::string json;
  std::optional<std::uint64_t> accepted;
};

MemberText member_text(InputReader& input) {
  const std::uint8_t form = input.byte();
  const std::uint64_t value = input.u64();
  const std::string digits = std::to_string(value);
  switch (form % 10) {
    case 0:
    case 1:
    case 2:
      return {digits, value};
    case 3:
      return {digits + ".0", std::nullopt};
    case 4:
      return {digits + "e0", std::nullopt};
    case 5:
      return {"\"" + digits + "\"", std::nullopt};
    case 6:
      return {"-" + digits, std::nullopt};
    case 7:  // an integer above 2^64 - 1
      return {(value == 0 ? std::string("1") : digits) + "0000000000000000000000", std::nullopt};
    case 8:
      return {"null", std::nullopt};
    default:
      return {"[" + digits + "]", std::nullopt};
  }
}

bool write_file(const std::string& path, const std::string& bytes) {
  FILE* out = std::fopen(path.c_str(), "wb");
  if (out == nullptr) return false;
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size();
  return std::fclose(out) == 0 && written;
}

std::string out_of_range(std::uint64_t index, std::uint64_t count) {
  return "view record index " + std::to_string(index) + " out of range (count " +
         std::to_string(count) + ")";
}

// The expected error of reading `indices` after the data file was cut to `size` bytes:
// the end-of-file error when any record ends past it.
bool ends_past(const std::vector<std::uint64_t>& indices, std::uint64_t slot,
               std::uint64_t size) {
  for (const std::uint64_t index : indices) {
    if ((index + 1) * slot > size) return true;
  }
  return false;
}

// The job plan covers every index in at most max(max_jobs, 1) runs of per_job, the last
// one possibly shorter.
void check_job_plan(std::uint64_t count, std::uint64_t max_jobs) {
  const JobPlan plan = plan_jobs(count, max_jobs);
  if (count == 0) {
    FUZZ_CHECK(plan.jobs == 0, "jobs for no index");
    return;
  }
  const std::uint64_t limit = std::min(std::max<std::uint64_t>(max_jobs, 1), count);
  const std::uint64_t per_job = count / limit + (count % limit != 0);
  const std::uint64_t jobs = count / per_job + (count % per_job != 0);
  FUZZ_CHECK(plan.per_job == per_job && plan.jobs == jobs,
             std::to_string(count) + " indices, limit " + std::to_string(max_jobs) + ": " +
                 std::to_string(plan.jobs) + " jobs of " + std::to_string(plan.per_job));
  FUZZ_CHECK(plan.jobs <= limit, "more jobs than the limit");
}

}  // namespace
}  // namespace tarnwell::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarnwell;
  using namespace tarnwell::fuzz;
  InputReader input(data, size);
  clear_work_dir();

  const Naming& naming = kNamings[input.byte() % std::size(kNamings)];
  const std::string data_path = work_dir().file(naming.data);
  const std::string manifest_file = work_dir().file(naming.manifest);
  const std::uint8_t manifest_mode = input.byte();
  const std::uint64_t data_bytes = input.u64() % (kMaxDataBytes + 1);
  const std::string content = testing::patterned_bytes(data_bytes, 5);

  // The manifest, and what its members come to.
  Manifest expected;
  int manifest_error = 0;
  switch (manifest_mode % 8) {
    case 0:
      break;  // none
    case 1:
      ::mkdir(manifest_file.c_str(), 0700);
      manifest_error = EISDIR;
      break;
    case 2:
      ::mkfifo(manifest_file.c_str(), 0600);
      manifest_error = EINVAL;
      break;
    default: {
      const MemberText slot = member_text(input);
      const MemberText grans = member_text(input);
      const std::uint8_t shape = input.byte();
      std::string json = "{";
      if (shape & 1) json += "\"slot_bytes\": \"first of two\", ";
      if (shape & 2) json += "\"grans\": 7, \"grans\": " + grans.json + ", ";
      json += "\"other\": [1, {\"slot_bytes\": 3}], \"slot_bytes\": " + slot.json;
      if (!(shape & 2)) json += ", \"grans\": " + grans.json;
      json += (shape & 4) ? "}" : "} \n";
      if (shape & 8) json += "x";  // text after the value makes the manifest unusable
      if (!(shape & 8)) {
        expected.slot_bytes = slot.accepted.value_or(DEFAULT_SLOT_BYTES);
        expected.grans = grans.accepted.value_or(0);
      }
      if (manifest_mode % 8 == 7) {  // through a symbolic link
        write_file(work_dir().file("target.json"), json);
        if (::symlink("target.json", manifest_file.c_str()) != 0) return 0;
      } else if (!write_file(manifest_file, json)) {
        return 0;
      }
    }
  }

  const bool data_is_directory = (manifest_mode & 0xF8) == 0xF8;
  if (data_is_directory) {
    ::mkdir(data_path.c_str(), 0700);
  } else if (!write_file(data_path, content)) {
    return 0;
  }

  IoResult<View> opened = View::open(data_path);
  if (data_is_directory) {
    FUZZ_CHECK(!opened.ok(), "opened a directory as a view");
    FUZZ_CHECK(opened.error().is_os() && opened.error().os_code() == EISDIR,
               opened.error().message());
    return 0;
  }
  if (manifest_error != 0) {
    FUZZ_CHECK(!opened.ok(), "opened beside a manifest that cannot be read");
    FUZZ_CHECK(opened.error().is_os() && opened.error().os_code() == manifest_error,
               opened.error().message());
    return 0;
  }
  FUZZ_CHECK(opened.ok(), "open failed: " + opened.error().message());
  const View& view = opened.value();
  std::uint64_t count = expected.slot_bytes == 0 ? 0 : data_bytes / expected.slot_bytes;
  if (expected.grans != 0 && expected.grans < count) count = expected.grans;
  FUZZ_CHECK(view.slot_bytes() == expected.slot_bytes && view.len() == count,
             "slot_bytes " + std::to_string(view.slot_bytes()) + ", len " +
                 std::to_string(view.len()) + "; expected " +
                 std::to_string(expected.slot_bytes) + ", " + std::to_string(count));
  const std::uint64_t slot = expected.slot_bytes;

  // Optionally the data file shrinks after the open.
  const std::uint8_t read_flags = input.byte();
  std::uint64_t readable_bytes = data_bytes;
  if (read_flags & 1) {
    readable_bytes = input.u64() % (data_bytes + 1);
    if (::truncate(data_path.c_str(), static_cast<off_t>(readable_bytes)) != 0) return 0;
  }

  // Indices: mostly valid, some at or just past the count, some anywhere.
  std::vector<std::uint64_t> indices;
  const std::size_t wanted = input.byte() % (kMaxIndices + 1);
  while (indices.size() < wanted) {
    const std::uint8_t kind = input.byte();
    if (kind < 0xC0 && count > 0) {
      indices.push_back(input.u64() % count);
    } else if (kind < 0xF0) {
      indices.push_back(count + (kind & 3));
    } else {
      indices.push_back(input.u64());
    }
  }

  // One record at a time, into outputs of the record's size or shorter or longer.
  for (const std::uint64_t index : indices) {
    const std::size_t out_size =
        (read_flags & 2) ? input.byte()
                         : static_cast<std::size_t>(std::min(slot, kMaxDataBytes) + (index & 3));
    std::vector<std::uint8_t> out(out_size + 1, 0xEE);
    IoResult<std::size_t> got = view.read_record_into(index, {out.data(), out_size});
    const std::uint64_t length = std::min<std::uint64_t>(out_size, slot);
    if (index >= count) {
      FUZZ_CHECK(!got.ok() && got.error().message() == out_of_range(index, count),
                 "index " + std::to_string(index) + " of " + std::to_string(count));
      continue;
    }
    if (length > 0 && index * slot + length > readable_bytes) {
      FUZZ_CHECK(!got.ok() && got.error().message() == kEofInsideBuffer,
                 "expected the end-of-file error for index " + std::to_string(index));
      continue;
    }
    FUZZ_CHECK(got.ok() && got.value() == length,
               "index " + std::to_string(index) + ": " +
                   (got.ok() ? std::to_string(got.value()) + " bytes" : got.error().message()));
    FUZZ_CHECK(std::memcmp(out.data(), content.data() + index * slot, length) == 0,
               "record " + std::to_string(index) + " differs");
    FUZZ_CHECK(out[out_size] == 0xEE, "wrote past the output");
  }

  // Many records at once.
  const std::uint64_t max_jobs = input.u64();
  check_job_plan(indices.size(), max_jobs);
  const std::uint64_t other_count = input.u64();
  check_job_plan(other_count, input.u64());
  unsigned __int128 needed = static_cast<unsigned __int128>(indices.size()) * slot;
  std::size_t out_size;
  if (needed > kMaxOutputBytes) {
    out_size = input.byte();
  } else {
    const std::uint8_t slack = input.byte() % 4;
    out_size = static_cast<std::size_t>(needed) + slack;
    if (slack == 3 && needed > 0) out_size = static_cast<std::size_t>(needed) - 1;
  }
  std::vector<std::uint8_t> out(out_size, 0xEE);
  const IoStatus status = view.read_records_into(indices, out, max_jobs);
  std::string expected_error;
  if (needed > out_size) {
    expected_error = "read_records: output buffer too small";
  } else {
    for (const std::uint64_t index : indices) {
      if (index >= count) {
        expected_error = out_of_range(index, count);
        break;
      }
    }
    if (expected_error.empty() && ends_past(indices, slot, readable_bytes)) {
      expected_error = kEofInsideBuffer;
    }
  }
  if (!expected_error.empty()) {
    FUZZ_CHECK(!status.ok(), "expected \"" + expected_error + "\", got success");
    FUZZ_CHECK(status.error().message() == expected_error,
               "expected \"" + expected_error + "\", got \"" + status.error().message() + "\"");
    return 0;
  }
  FUZZ_CHECK(status.ok(), "read_records failed: " + status.error().message());
  for (std::size_t k = 0; k < indices.size(); ++k) {
    FUZZ_CHECK(std::memcmp(out.data() + k * slot, content.data() + indices[k] * slot, slot) == 0,
               "record " + std::to_string(k) + " (index " + std::to_string(indices[k]) +
                   ") differs");
  }
  for (std::size_t i = static_cast<std::size_t>(needed); i < out.size(); ++i) {
    FUZZ_CHECK(out[i] == 0xEE, "wrote past n × slot_bytes");
  }
  return 0;
}
