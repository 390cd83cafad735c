// Tests of views: the manifest path rule, the manifest acceptance rules (one table of
// manifest text and file size against slot_bytes and count), what stands at the manifest
// path (one table of entry kinds against the defaults or the open's error), and record
// reads on the calling thread and through the read pool, including a file truncated after
// opening.
#include "io/view.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <latch>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "io/positional_reader.h"
#include "testing/files.h"

namespace tarnwell {
namespace {

using testing::TempDir;
using testing::patterned_bytes;

// The largest 64-bit value serves twice: as the greatest slot_bytes a manifest can give, and as an
// index beyond every count.
constexpr std::uint64_t kMax = 18446744073709551615ULL;

View open_view(const std::string& path) {
  IoResult<View> view = View::open(path);
  // GoogleTest evaluates the streamed operands only when the expectation fails, so error() is not
  // asked of a result that holds a value.
  EXPECT_TRUE(view.ok()) << view.error().message();
  return std::move(view).value();
}

// Folds success and failure into one string, so a test can compare a status in one step. A call
// that wrongly succeeds then shows up as "success" against the expected message.
std::string error_text(const IoStatus& status) {
  return status.ok() ? std::string("success") : status.error().message();
}

// Builds the text expected of an error that came from the system: EISDIR, 21 on Linux, gives "Is a
// directory (os error 21)".
std::string system_error_text(int code) {
  return std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")";
}

// The manifest of `data_path`, which must be readable.
Manifest manifest_of(const std::string& data_path) {
  IoResult<Manifest> manifest = read_manifest(data_path);
  EXPECT_TRUE(manifest.ok()) << manifest.error().message();
  // The fallback is {0, 0} rather than the defaults, because several callers expect exactly the
  // defaults and a failed read must not compare equal to them.
  return manifest.ok() ? manifest.value() : Manifest{0, 0};
}

// A test name made of the letters and digits of `text`, other characters as '_'.
std::string test_name(const std::string& text) {
  std::string name;
  // GoogleTest accepts only letters, digits and underscores in a parameter name: "above 2^64 - 1"
  // becomes "above_2_64___1". The cast matters because isalnum is undefined for a negative char.
  // Two row names that differ only in punctuation would collide, and names within a suite must be
  // unique.
  for (const char c : text) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return name;
}

TEST(ManifestPathTest, ReplacesTheExtensionOfTheLastComponent) {
  // The less obvious row is "..emb": its last dot is the second character, not the first, so the
  // stem is "." and the result is "." + "." + "manifest.json". In "data/emb." the dot ends the
  // name, so an empty extension is replaced.
  const struct {
    const char* data;
    const char* manifest;
  } cases[] = {
      {"data/emb.bin", "data/emb.manifest.json"},
      {"data/emb", "data/emb.manifest.json"},
      {"data/.emb", "data/.emb.manifest.json"},
      {"data/emb.old.bin", "data/emb.old.manifest.json"},
      {"emb.bin", "emb.manifest.json"},
      {"/abs/dir.d/emb.bin", "/abs/dir.d/emb.manifest.json"},
      {"data/emb.", "data/emb.manifest.json"},
      {"..emb", "..manifest.json"},
      // No file name: the path itself, which no data file can have.
      {"", ""},
      {"/", "/"},
      {".", "."},
      {"..", ".."},
      {"data/", "data/"},
      {"data/..", "data/.."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(manifest_path(c.data), c.manifest) << "data path '" << c.data << "'";
  }
}

// One row per manifest rule: the manifest's text (nullopt: no manifest) over a data file
// of `file_bytes` bytes gives slot_bytes and count.
struct ManifestCase {
  const char* name;
  std::optional<std::string> manifest;
  std::uint64_t file_bytes;
  std::uint64_t slot_bytes;
  // The file size divided by slot_bytes, rounded down, then capped by a non-zero grans; 0 when
  // slot_bytes is 0.
  std::uint64_t count;
};

// File sizes are picked so that an accepted slot_bytes and the default give different results:
// 10000 bytes hold two records of 4096 but three of 2560, and 1000 bytes hold ten of 100 but none
// of 2560. In the array and object rows, opening the nested value resets the member, and the 100
// inside sits at depth 2, where it is ignored. The rows with a NUL pass an explicit length, since
// a string built from the bare literal would end at the NUL: the object takes 19 bytes, the NUL
// makes 20.
const ManifestCase kManifestCases[] = {
    {"no manifest", std::nullopt, 5120, 2560, 2},
    {"no manifest, partial record", std::nullopt, 5119, 2560, 1},
    {"empty data file", std::nullopt, 0, 2560, 0},
    {"slot_bytes", R"({"slot_bytes": 4096})", 10000, 4096, 2},
    {"fraction part", R"({"slot_bytes": 4096.0})", 10000, 2560, 3},
    {"exponent", R"({"slot_bytes": 4e3})", 10000, 2560, 3},
    {"digits in a string", R"({"slot_bytes": "4096"})", 10000, 2560, 3},
    {"negative", R"({"slot_bytes": -100})", 10000, 2560, 3},
    {"negative zero", R"({"slot_bytes": -0})", 10000, 2560, 3},
    {"largest integer", R"({"slot_bytes": 18446744073709551615})", 10000, kMax, 0},
    {"above 2^64 - 1", R"({"slot_bytes": 18446744073709551616})", 10000, 2560, 3},
    {"true", R"({"slot_bytes": true})", 10000, 2560, 3},
    {"null member", R"({"slot_bytes": null})", 10000, 2560, 3},
    {"array member", R"({"slot_bytes": [100]})", 10000, 2560, 3},
    {"object member", R"({"slot_bytes": {"v": 100}})", 10000, 2560, 3},
    {"grans caps", R"({"slot_bytes": 100, "grans": 3})", 1000, 100, 3},
    {"grans beyond the file", R"({"slot_bytes": 100, "grans": 50})", 1000, 100, 10},
    {"grans 0", R"({"slot_bytes": 100, "grans": 0})", 1000, 100, 10},
    {"grans as a float", R"({"slot_bytes": 100, "grans": 3.0})", 1000, 100, 10},
    {"grans negative", R"({"slot_bytes": 100, "grans": -3})", 1000, 100, 10},
    {"grans alone", R"({"grans": 1})", 5120, 2560, 1},
    {"slot_bytes 0", R"({"slot_bytes": 0, "grans": 5})", 1000, 0, 0},
    {"slot_bytes above the file", R"({"slot_bytes": 2000})", 1000, 2000, 0},
    {"whitespace around", " \t\r\n{\"slot_bytes\": 100}\n\r\t ", 1000, 100, 10},
    {"repeated key: last wins", R"({"slot_bytes": 100, "slot_bytes": 200})", 1000, 200, 5},
    {"repeated key: last is not accepted", R"({"slot_bytes": 100, "slot_bytes": "200"})", 1000,
     2560, 0},
    {"escaped key", R"({"slot\u005fbytes": 100})", 1000, 100, 10},
    {"case matters", R"({"Slot_Bytes": 100})", 1000, 2560, 0},
    {"nested member ignored", R"({"inner": {"slot_bytes": 100}})", 5120, 2560, 2},
    {"other members ignored", R"({"name": "é", "slot_bytes": 100, "x": [1, 2]})", 1000, 100, 10},
    {"array", "[100]", 5120, 2560, 2},
    {"null", "null", 5120, 2560, 2},
    {"empty text", "", 5120, 2560, 2},
    {"byte-order mark", "\xEF\xBB\xBF{\"slot_bytes\": 100}", 1000, 2560, 0},
    {"trailing text", R"({"slot_bytes": 100} x)", 1000, 2560, 0},
    {"second value", R"({"slot_bytes": 100} {})", 1000, 2560, 0},
    {"trailing NUL", std::string("{\"slot_bytes\": 100}\0", 20), 1000, 2560, 0},
    {"NUL then text", std::string("{\"slot_bytes\": 100}\0garbage", 27), 1000, 2560, 0},
    {"comment", "{\"slot_bytes\": 100} // note", 1000, 2560, 0},
    {"leading zero", R"({"slot_bytes": 0100})", 1000, 2560, 0},
    {"invalid UTF-8 in a string", "{\"slot_bytes\": 100, \"n\": \"\xFF\"}", 1000, 2560, 0},
    {"overlong UTF-8", "{\"slot_bytes\": 100, \"n\": \"\xC0\xAF\"}", 1000, 2560, 0},
    {"syntax error", R"({"slot_bytes": 100,})", 1000, 2560, 0},
};

// GoogleTest finds this overload through the argument's namespace and prints the row's name on
// failure; without it the struct would appear as a dump of its bytes.
void PrintTo(const ManifestCase& c, std::ostream* os) { *os << c.name; }

class ManifestTableTest : public ::testing::TestWithParam<ManifestCase> {};

TEST_P(ManifestTableTest, GivesSlotBytesAndCount) {
  const ManifestCase& c = GetParam();
  TempDir dir;
  // The content is arbitrary, since opening a view takes the size of the data file and not its
  // bytes.
  const std::string data = dir.write("emb.bin", std::string(c.file_bytes, 'x'));
  // A row with nullopt leaves the path empty, while a row with empty text creates an empty file.
  // Both end in the defaults, the first through a lookup that finds nothing, the second through a
  // parse that fails.
  if (c.manifest) dir.write("emb.manifest.json", *c.manifest);
  IoResult<View> view = View::open(data);
  ASSERT_TRUE(view.ok()) << view.error().message();
  EXPECT_EQ(view.value().slot_bytes(), c.slot_bytes);
  EXPECT_EQ(view.value().len(), c.count);
}

INSTANTIATE_TEST_SUITE_P(Rules, ManifestTableTest, ::testing::ValuesIn(kManifestCases),
                         [](const auto& info) { return test_name(info.param.name); });

TEST(ManifestTest, IsLookedUpOnlyUnderTheStemOfTheDataFile) {
  TempDir dir;
  const std::string data = dir.write("a.bin", std::string(1000, 'x'));
  dir.write("a.bin.manifest.json", R"({"slot_bytes": 100})");
  dir.write("manifest.json", R"({"slot_bytes": 100})");
  // Both decoys say 100, so picking up either one would give {100, 0} instead of {2560, 0}.
  EXPECT_EQ(manifest_of(data), Manifest{});
  dir.write("a.manifest.json", R"({"slot_bytes": 100, "grans": 7})");
  EXPECT_EQ(manifest_of(data), (Manifest{100, 7}));
}

// What stands at the manifest path: one row per kind of entry. An entry that is not there
// means the defaults; one that is there but cannot be read fails the open with the
// system's error (0: it is read).
struct ManifestEntryCase {
  const char* name;
  // Puts the entry at path `manifest`. It is a plain function pointer, so the lambdas in the table
  // cannot capture and get the directory as an argument.
  void (*make)(const TempDir& dir, const std::string& manifest);
  int error;
  // Compared only when `error` is 0; rows that expect an error leave the defaults here.
  Manifest manifest;
};

void write_manifest(const TempDir&, const std::string& manifest) {
  // The stream is a temporary, destroyed at the end of the statement, so the text is flushed and
  // the file closed before anything reads it.
  std::ofstream(manifest) << R"({"slot_bytes": 100, "grans": 7})";
}

// The lookup follows links, so a link is judged by what it leads to. A link to nothing ends in
// ENOENT and counts as no manifest, but a loop ends in ELOOP, which names_no_entry does not
// accept, and so fails the open.
const ManifestEntryCase kManifestEntryCases[] = {
    {"nothing", [](const TempDir&, const std::string&) {}, 0, Manifest{}},
    {"regular file", write_manifest, 0, Manifest{100, 7}},
    {"link to a regular file",
     [](const TempDir& dir, const std::string& manifest) {
       write_manifest(dir, dir.file("target.json"));
       // A relative target is resolved from the directory that holds the link, so the bare name
       // reaches the file written just above.
       ASSERT_EQ(::symlink("target.json", manifest.c_str()), 0);
     },
     0, Manifest{100, 7}},
    {"link to nothing",
     [](const TempDir&, const std::string& manifest) {
       ASSERT_EQ(::symlink("missing.json", manifest.c_str()), 0);
     },
     0, Manifest{}},
    {"directory",
     [](const TempDir&, const std::string& manifest) {
       ASSERT_EQ(::mkdir(manifest.c_str(), 0700), 0);
     },
     EISDIR, Manifest{}},
    // A pipe with no writer: opening it for reading in the ordinary way would block.
    {"fifo",
     [](const TempDir&, const std::string& manifest) {
       ASSERT_EQ(::mkfifo(manifest.c_str(), 0600), 0);
     },
     EINVAL, Manifest{}},
    {"socket",
     [](const TempDir&, const std::string& manifest) {
       const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
       ASSERT_GE(fd, 0);
       sockaddr_un address{};
       address.sun_family = AF_UNIX;
       // sun_path is a fixed array. The strict comparison leaves room for the terminating NUL,
       // which the copy below includes through size() + 1.
       ASSERT_LT(manifest.size(), sizeof address.sun_path);
       std::memcpy(address.sun_path, manifest.c_str(), manifest.size() + 1);
       // Binding is what creates the entry in the file system. It outlives the descriptor, so the
       // socket can be closed at once and the path still names a socket.
       const int bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
       ::close(fd);
       // Checked after the close, so that a failed bind does not leave the descriptor open.
       ASSERT_EQ(bound, 0);
     },
     EINVAL, Manifest{}},
    {"device",
     [](const TempDir&, const std::string& manifest) {
       // Linking to an existing device avoids creating one, which needs privileges. The lookup
       // follows the link and finds a character device, hence EINVAL.
       ASSERT_EQ(::symlink("/dev/null", manifest.c_str()), 0);
     },
     EINVAL, Manifest{}},
    {"link loop",
     [](const TempDir&, const std::string& manifest) {
       // The link's target is its own name, so resolving it cannot end. This relies on the test
       // placing the entry at "emb.manifest.json".
       ASSERT_EQ(::symlink("emb.manifest.json", manifest.c_str()), 0);
     },
     ELOOP, Manifest{}},
    // A regular file whose every read fails: this process's memory at address 0.
    {"file that fails reads",
     [](const TempDir&, const std::string& manifest) {
       // The lookup reports a regular file, so both kind checks pass and the error has to come out
       // of read_whole's first read.
       ASSERT_EQ(::symlink("/proc/self/mem", manifest.c_str()), 0);
     },
     EIO, Manifest{}},
};

void PrintTo(const ManifestEntryCase& c, std::ostream* os) { *os << c.name; }

class ManifestEntryTest : public ::testing::TestWithParam<ManifestEntryCase> {};

TEST_P(ManifestEntryTest, IsReadOrFailsTheOpen) {
  const ManifestEntryCase& c = GetParam();
  TempDir dir;
  const std::string data = dir.write("emb.bin", std::string(1000, 'x'));
  c.make(dir, dir.file("emb.manifest.json"));
  // A failed ASSERT inside `make` returns from `make` alone. Without this check the test would go
  // on with an entry that was not set up.
  if (::testing::Test::HasFatalFailure()) return;

  // Counted after the entry is made, so that descriptors used while making it do not enter the
  // comparison.
  const int before = testing::open_descriptor_count();
  IoResult<Manifest> manifest = read_manifest(data);
  IoResult<View> view = View::open(data);
  // A view that opened holds one descriptor, that of its data file. The manifest's own descriptor
  // must be closed on every path, including a failed read.
  EXPECT_EQ(testing::open_descriptor_count(), before + (view.ok() ? 1 : 0));
  if (c.error != 0) {
    ASSERT_FALSE(manifest.ok()) << "read as " << manifest.value().slot_bytes;
    EXPECT_EQ(manifest.error().os_code(), c.error) << manifest.error().message();
    ASSERT_FALSE(view.ok()) << "opened with slot_bytes " << view.value().slot_bytes();
    // View::open must hand on the manifest's error unchanged, so its full message is compared here
    // and not just its code.
    EXPECT_EQ(view.error().message(), system_error_text(c.error));
  } else {
    ASSERT_TRUE(manifest.ok()) << manifest.error().message();
    EXPECT_EQ(manifest.value(), c.manifest);
    ASSERT_TRUE(view.ok()) << view.error().message();
    EXPECT_EQ(view.value().slot_bytes(), c.manifest.slot_bytes);
  }
}

INSTANTIATE_TEST_SUITE_P(Entries, ManifestEntryTest, ::testing::ValuesIn(kManifestEntryCases),
                         [](const auto& info) { return test_name(info.param.name); });

TEST(ManifestTest, ALookupThatCanFindNoEntryGivesTheDefaults) {
  TempDir dir;
  // The manifest's name is longer than the longest name an entry can have, though the
  // data file's is not.
  const std::string stem(245, 'e');
  // With ".bin" the name has 249 characters, within the usual limit of 255; with ".manifest.json"
  // it has 259, so the lookup fails with ENAMETOOLONG.
  const std::string data = dir.write(stem + ".bin", std::string(5120, 'x'));
  IoResult<View> view = View::open(data);
  ASSERT_TRUE(view.ok()) << view.error().message();
  EXPECT_EQ(view.value().slot_bytes(), DEFAULT_SLOT_BYTES);
  EXPECT_EQ(view.value().len(), 2u);

  // A directory part that runs through a regular file: the data file cannot be there
  // either, and says so.
  const std::string through_file = dir.write("plain", "") + "/emb.bin";
  // "plain" is a regular file, so the lookup below it fails with ENOTDIR. That counts as no
  // manifest, and the data file's own open is left to report the error.
  EXPECT_EQ(manifest_of(through_file), Manifest{});
  IoResult<View> nowhere = View::open(through_file);
  ASSERT_FALSE(nowhere.ok());
  EXPECT_EQ(nowhere.error().os_code(), ENOTDIR);
}

TEST(ManifestTest, TheDataFilesErrorComesFirst) {
  TempDir dir;
  // A directory at the manifest path makes read_manifest fail with EISDIR. The data file is
  // missing, so ENOENT in the result shows which of the two errors won.
  ASSERT_EQ(::mkdir(dir.file("a.manifest.json").c_str(), 0700), 0);
  IoResult<View> missing = View::open(dir.file("a.bin"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().os_code(), ENOENT);

  ASSERT_EQ(::mkdir(dir.file("d.bin").c_str(), 0700), 0);
  // Again the two errors differ: the FIFO alone would give EINVAL, the data directory gives
  // EISDIR.
  ASSERT_EQ(::mkfifo(dir.file("d.manifest.json").c_str(), 0600), 0);
  IoResult<View> directory = View::open(dir.file("d.bin"));
  ASSERT_FALSE(directory.ok());
  EXPECT_EQ(directory.error().os_code(), EISDIR);
}

// Runs `body` on a thread without effective capabilities, so that file permissions bind it
// even when the tests run as root. Capabilities belong to a thread: the raw system call
// changes the calling thread's alone, and they end with it.
template <typename Body>
void run_without_capabilities(Body body) {
  std::thread thread([&body] {
    // A pid of 0 in the header means the calling thread.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    // The current sets are read first, so that the permitted and inheritable ones are written back
    // as they were and only the effective set changes.
    ASSERT_EQ(::syscall(SYS_capget, &header, data), 0) << std::strerror(errno);
    for (auto& set : data) set.effective = 0;
    // A failed ASSERT returns from the lambda, so `body` does not run with the capabilities still
    // in effect.
    ASSERT_EQ(::syscall(SYS_capset, &header, data), 0) << std::strerror(errno);
    body();
  });
  // Joining before the return keeps `body`, captured by reference, alive for as long as the thread
  // uses it.
  thread.join();
}

TEST(ManifestTest, AManifestThatMayNotBeReadFailsTheOpen) {
  TempDir dir;
  const std::string data = dir.write("emb.bin", std::string(5120, 'x'));
  const std::string manifest = dir.write("emb.manifest.json", R"({"slot_bytes": 64})");
  ASSERT_EQ(::chmod(manifest.c_str(), 0), 0);
  run_without_capabilities([&] {
    // A plain open is tried first to learn whether mode 0 binds this thread at all; where it does
    // not, the expectations below would fail for a reason unrelated to the manifest code.
    const int fd = ::open(manifest.c_str(), O_RDONLY);
    if (fd >= 0) {
      ::close(fd);
      GTEST_SKIP() << "the file system lets this thread read a file of mode 0";
    }
    ASSERT_EQ(errno, EACCES);
    IoResult<Manifest> read = read_manifest(data);
    ASSERT_FALSE(read.ok()) << "read as " << read.value().slot_bytes;
    EXPECT_EQ(read.error().os_code(), EACCES);
    // Falling back to the defaults here would open the file as 2 records of 2560 bytes, although
    // its manifest describes 80 records of 64.
    IoResult<View> view = View::open(data);
    ASSERT_FALSE(view.ok()) << "opened with slot_bytes " << view.value().slot_bytes();
    EXPECT_EQ(view.error().message(), system_error_text(EACCES));
  });
}

TEST(ManifestTest, LargeManifestIsReadWhole) {
  TempDir dir;
  const std::string data = dir.write("a.bin", std::string(1000, 'x'));
  // Larger than any single read buffer, with the member at the very end.
  dir.write("a.manifest.json",
            "{\"pad\": \"" + std::string(1 << 20, 'p') + "\", \"slot_bytes\": 250}");
  // A text cut short anywhere would not parse and would give the defaults, {2560, 0}.
  EXPECT_EQ(manifest_of(data), (Manifest{250, 0}));
}

TEST(ManifestTest, DeeplyNestedMembersAreParsedWithoutExhaustingTheStack) {
  // ManifestReader follows nesting with a counter, not with recursion. The 200000 closing brackets
  // bring the depth back to 1, so a slot_bytes that comes after them still counts as a top-level
  // member.
  const std::string nested = std::string(200000, '[') + std::string(200000, ']');
  EXPECT_EQ(parse_manifest("{\"deep\": " + nested + ", \"slot_bytes\": 64}"), (Manifest{64, 0}));
  // Dropping the first bracket leaves one closing bracket too many. The error comes after
  // slot_bytes was already taken as 64, and the result must still be the defaults.
  EXPECT_EQ(parse_manifest("{\"slot_bytes\": 64, \"deep\": " + nested.substr(1) + "}"),
            Manifest{});
}

TEST(ViewOpenTest, DataPathThatIsADirectoryOrMissingFailsWithTheSystemError) {
  TempDir dir;
  ASSERT_EQ(::mkdir(dir.file("d.bin").c_str(), 0700), 0);
  // The manifest is usable, so the failure can come only from the data path.
  dir.write("d.manifest.json", R"({"slot_bytes": 1})");
  // Opening a directory read-only yields a descriptor on Linux before the view refuses it, so the
  // refusal has something to close.
  const int before = testing::open_descriptor_count();
  IoResult<View> directory = View::open(dir.file("d.bin"));
  ASSERT_FALSE(directory.ok());
  EXPECT_EQ(directory.error().os_code(), EISDIR);
  EXPECT_EQ(directory.error().message(), system_error_text(EISDIR));
  EXPECT_EQ(testing::open_descriptor_count(), before);  // nothing stays open

  IoResult<View> missing = View::open(dir.file("missing.bin"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().os_code(), ENOENT);
  // An empty path is also its own manifest path; that lookup finds nothing, and the open of the
  // data file then fails.
  EXPECT_FALSE(View::open("").ok());
}

TEST(ViewOpenTest, DestroyingTheViewClosesItsFile) {
  TempDir dir;
  const std::string data = dir.write("a.bin", std::string(5120, 'x'));
  const int before = testing::open_descriptor_count();
  {
    // The inner block ends the view's life before the last count is taken.
    View view = open_view(data);
    EXPECT_EQ(testing::open_descriptor_count(), before + 1);
  }
  EXPECT_EQ(testing::open_descriptor_count(), before);
}

// A view of `count` records of `slot` bytes whose content is patterned_bytes.
class ViewReadTest : public ::testing::Test {
 protected:
  // Writes `count` whole records followed by `tail_bytes` bytes of an incomplete one, and a
  // manifest that declares no grans. make(100, 10, 37) gives 1037 bytes, which a view counts as 10
  // records. Call it before record() or records(), which depend on the slot size and content it
  // stores.
  void make(std::uint64_t slot, std::uint64_t count, std::uint64_t tail_bytes = 0) {
    slot_ = slot;
    content_ = patterned_bytes(slot * count + tail_bytes);
    path_ = dir_.write("v.bin", content_);
    dir_.write("v.manifest.json", "{\"slot_bytes\": " + std::to_string(slot) + "}");
  }
  // Taken from the bytes kept in memory, so the expected record stays correct after a test
  // truncates the file.
  std::string record(std::uint64_t index) const { return content_.substr(index * slot_, slot_); }
  std::string records(const std::vector<std::uint64_t>& indices) const {
    std::string out;
    for (const std::uint64_t index : indices) out += record(index);
    return out;
  }

  TempDir dir_;
  std::string path_;
  std::string content_;
  std::uint64_t slot_ = 0;
};

// The span borrows the string's storage: the string must outlive it and not be resized meanwhile.
std::span<std::uint8_t> bytes_of(std::string& s) {
  return {reinterpret_cast<std::uint8_t*>(s.data()), s.size()};
}

TEST_F(ViewReadTest, ReadRecordIntoReadsOneRecordOrItsFront) {
  make(100, 10, 37);
  const View view = open_view(path_);
  std::string out(100, '\0');
  // Index 9 is the last whole record, bytes 900 to 999; the 37 bytes after it belong to no record.
  IoResult<std::size_t> read = view.read_record_into(9, bytes_of(out));
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read.value(), 100u);
  EXPECT_EQ(out, record(9));

  std::string front(30, '\0');
  read = view.read_record_into(3, bytes_of(front));
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read.value(), 30u);
  EXPECT_EQ(front, record(3).substr(0, 30));

  // The buffer is longer than a record, and the '#' filling shows that nothing past the first 100
  // bytes is written.
  std::string longer(150, '#');
  read = view.read_record_into(0, bytes_of(longer));
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read.value(), 100u);
  EXPECT_EQ(longer, record(0) + std::string(50, '#'));

  std::string none;
  // An empty buffer returns 0 without reading, but only after the index has been checked.
  read = view.read_record_into(0, bytes_of(none));
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read.value(), 0u);
}

TEST_F(ViewReadTest, IndexOutOfRangeNamesTheIndexAndTheCount) {
  make(100, 5);
  const View view = open_view(path_);
  std::string out(100, '#');
  IoResult<std::size_t> read = view.read_record_into(7, bytes_of(out));
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().kind(), IoErrorKind::kInvalidInput);
  EXPECT_EQ(read.error().message(), "view record index 7 out of range (count 5)");
  // An index equal to the count is the first one refused.
  read = view.read_record_into(5, bytes_of(out));
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().message(), "view record index 5 out of range (count 5)");
  // The check comes before the index is multiplied by slot_bytes, a product that would overflow
  // here.
  read = view.read_record_into(kMax, bytes_of(out));
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().message(),
            "view record index 18446744073709551615 out of range (count 5)");
  EXPECT_EQ(out, std::string(100, '#'));
}

TEST_F(ViewReadTest, ZeroSlotBytesMakesEveryIndexOutOfRange) {
  // The file has 500 bytes, yet the count is 0: a slot_bytes of 0 is handled before the division.
  make(0, 0, 500);
  const View view = open_view(path_);
  EXPECT_EQ(view.slot_bytes(), 0u);
  EXPECT_EQ(view.len(), 0u);
  std::string out;
  IoResult<std::size_t> read = view.read_record_into(0, bytes_of(out));
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().message(), "view record index 0 out of range (count 0)");
  // One record of 0 bytes needs 0 bytes, so the empty buffer passes the size check and the index
  // check gives the error.
  EXPECT_EQ(error_text(view.read_records_into(std::vector<std::uint64_t>{3}, bytes_of(out), 32)),
            "view record index 3 out of range (count 0)");
  EXPECT_TRUE(view.read_records_into({}, bytes_of(out), 32).ok());
}

TEST_F(ViewReadTest, ReadRecordsIntoKeepsListOrderAndDuplicates) {
  make(64, 10);
  const View view = open_view(path_);
  // The lists run backwards and repeat entries, so output slot k matches only if it follows
  // indices[k] rather than file order.
  for (const std::vector<std::uint64_t>& indices :
       {std::vector<std::uint64_t>{}, {2, 2}, {5, 0}, {9, 0, 9}}) {
    std::string out(indices.size() * 64 + 10, '#');
    ASSERT_TRUE(view.read_records_into(indices, bytes_of(out), 32).ok());
    // Bytes after n × slot_bytes are left as they were.
    EXPECT_EQ(out, records(indices) + std::string(10, '#'));
  }
}

TEST_F(ViewReadTest, EveryIndexIsCheckedBeforeAnyRead) {
  make(64, 10);
  const View view = open_view(path_);
  for (const std::vector<std::uint64_t>& indices :
       {std::vector<std::uint64_t>{0, 1, 999}, {0, 1, 2, 3, 4, 5, 999, 10, 6}}) {
    std::string out(indices.size() * 64, '#');
    // In the second list 10 is out of range as well, but 999 stands earlier and is the one to be
    // named.
    EXPECT_EQ(error_text(view.read_records_into(indices, bytes_of(out), 32)),
              "view record index 999 out of range (count 10)");
    EXPECT_EQ(out, std::string(out.size(), '#')) << "a record was read";
  }
}

TEST_F(ViewReadTest, OutputBufferSizeIsComparedExactly) {
  make(64, 10);
  const View view = open_view(path_);
  const std::vector<std::uint64_t> indices = {1, 2, 3, 4, 5};
  // Five records of 64 bytes need 320 bytes; this buffer has 319.
  std::string short_by_one(5 * 64 - 1, '#');
  EXPECT_EQ(error_text(view.read_records_into(indices, bytes_of(short_by_one), 32)),
            "read_records: output buffer too small");
  EXPECT_EQ(short_by_one, std::string(5 * 64 - 1, '#'));
  std::string exact(5 * 64, '#');
  EXPECT_TRUE(view.read_records_into(indices, bytes_of(exact), 32).ok());
  EXPECT_EQ(exact, records(indices));
}

TEST(ViewReadOverflowTest, ProductBeyond64BitsIsTooSmallForAnyBuffer) {
  TempDir dir;
  const std::string data = dir.write("v.bin", std::string(100, 'x'));
  dir.write("v.manifest.json", R"({"slot_bytes": 9223372036854775808})");  // 2^63
  const View view = open_view(data);
  // A 100-byte file holds no record of 2^63 bytes, so both indices are out of range too. The size
  // message is expected because the buffer is checked before the indices.
  std::string out(64, '#');
  // 2 × 2^63 wraps to 0 in 64 bits; it must not pass as a product of 0.
  EXPECT_EQ(error_text(view.read_records_into(std::vector<std::uint64_t>{0, 0}, bytes_of(out), 32)),
            "read_records: output buffer too small");
}

// The job split of the read engine, for the limit a view read made for Python passes.
TEST(JobPlanTest, FollowsTheJobTable) {
  const struct {
    // With a limit of 32, per_job is n ÷ 32 rounded up and jobs is n ÷ per_job rounded up; n = 0
    // gives no jobs. For 1000 records that is 32 per job in 32 jobs, of which 31 take 992 records
    // and the last takes 8.
    std::uint64_t n, per_job, jobs, last;
  } cases[] = {
      {0, 0, 0, 0},   {1, 1, 1, 1},       {3, 1, 3, 1},       {4, 1, 4, 1},
      {32, 1, 32, 1}, {33, 2, 17, 1},     {64, 2, 32, 2},     {100, 4, 25, 4},
      {1000, 32, 32, 8}, {1025, 33, 32, 2}, {5000, 157, 32, 133},
  };
  for (const auto& c : cases) {
    const JobPlan plan = plan_jobs(c.n, READ_RECORDS_MAX_JOBS);
    EXPECT_EQ(plan.per_job, c.per_job) << "n = " << c.n;
    EXPECT_EQ(plan.jobs, c.jobs) << "n = " << c.n;
    // With no jobs, the unsigned jobs - 1 below would wrap.
    if (plan.jobs > 0) {
      EXPECT_EQ(c.n - (plan.jobs - 1) * plan.per_job, c.last) << "n = " << c.n;
    }
  }
  // The limit is at least 1.
  EXPECT_EQ(plan_jobs(100, 0).jobs, 1u);
  EXPECT_EQ(plan_jobs(100, 1).jobs, 1u);
  EXPECT_EQ(plan_jobs(100, 2).jobs, 2u);
  EXPECT_EQ(plan_jobs(100, 2).per_job, 50u);
  // Ten records under a limit of 4 split as 3, 3, 3 and 1.
  EXPECT_EQ(plan_jobs(10, 4).per_job, 3u);
  EXPECT_EQ(plan_jobs(10, 4).jobs, 4u);
}

TEST_F(ViewReadTest, ParallelReadsFillEveryRunInListOrder) {
  make(100, 257);
  const View view = open_view(path_);
  for (const std::uint64_t n : {3u, 4u, 33u, 64u, 100u, 1000u, 1025u, 5000u}) {
    std::vector<std::uint64_t> indices(n);
    // 257 is prime and does not divide 7919, so the list visits every record once before it
    // repeats. Neighbouring entries lie far apart in the file, so a run written to the wrong place
    // changes the output.
    for (std::uint64_t k = 0; k < n; ++k) indices[k] = (k * 7919 + n) % 257;
    std::string out(n * 100 + 3, '#');
    ASSERT_TRUE(view.read_records_into(indices, bytes_of(out), READ_RECORDS_MAX_JOBS).ok());
    EXPECT_EQ(out, records(indices) + "###") << "n = " << n;
  }
}

TEST_F(ViewReadTest, FileTruncatedAfterOpeningFailsAtTheEndOfTheFile) {
  make(100, 40);
  const View view = open_view(path_);
  // The cut leaves records 0 to 9 whole, bytes 0 to 999, and half of record 10.
  ASSERT_EQ(::truncate(path_.c_str(), 1050), 0);
  EXPECT_EQ(view.len(), 40u);  // fixed at open

  std::string out(100, '\0');
  ASSERT_TRUE(view.read_record_into(9, bytes_of(out)).ok());  // ends at 1000
  EXPECT_EQ(out, record(9));
  IoResult<std::size_t> crossing = view.read_record_into(10, bytes_of(out));  // 1000..1100
  ASSERT_FALSE(crossing.ok());
  EXPECT_EQ(crossing.error().kind(), IoErrorKind::kUnexpectedEof);
  EXPECT_EQ(crossing.error().message(), kEofInsideBuffer);
  // Record 30 starts at byte 3000, wholly past the end, and must fail just as the record the cut
  // runs through does.
  IoResult<std::size_t> beyond = view.read_record_into(30, bytes_of(out));
  ASSERT_FALSE(beyond.ok());
  EXPECT_EQ(beyond.error().message(), kEofInsideBuffer);

  // Calling thread and pool jobs alike; one bad record fails the whole call.
  for (const std::vector<std::uint64_t>& indices :
       {std::vector<std::uint64_t>{0, 35}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 39},
        std::vector<std::uint64_t>(200, 20)}) {
    std::string all(indices.size() * 100, '\0');
    EXPECT_EQ(error_text(view.read_records_into(indices, bytes_of(all), 32)), kEofInsideBuffer);
  }
  // After those failures the same view must still read the ten whole records, here in a list long
  // enough to be split into jobs.
  std::vector<std::uint64_t> before_end(100);
  for (std::uint64_t k = 0; k < before_end.size(); ++k) before_end[k] = k % 10;
  std::string all(before_end.size() * 100, '\0');
  ASSERT_TRUE(view.read_records_into(before_end, bytes_of(all), 32).ok());
  EXPECT_EQ(all, records(before_end));
}

TEST_F(ViewReadTest, ManyThreadsReadOneViewAtOnce) {
  make(128, 300);
  const View view = open_view(path_);
  constexpr int kThreads = 6;
  constexpr int kRounds = 20;
  // Holds each thread until all have started, so that their reads overlap.
  std::latch start(kThreads);
  // Each thread writes only its own element, and the vector is not resized while they run, so no
  // lock is needed. The main thread reads the elements after the joins.
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // `t` is copied because the loop changes it while threads run; what is captured by reference
    // outlives them through the joins below.
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int round = 0; round < kRounds; ++round) {
        std::vector<std::uint64_t> indices(50 + 37 * t + round);
        for (std::size_t k = 0; k < indices.size(); ++k) {
          // Lists differ by thread and round, in length (50 to 254 entries) and in starting index,
          // so bytes that strayed from another call's read would not match.
          indices[k] = (k * 31 + t * 7 + round) % 300;
        }
        std::string out(indices.size() * 128, '\0');
        IoStatus status = view.read_records_into(indices, bytes_of(out), 32);
        if (!status.ok()) {
          failures[t] = status.error().message();
        } else if (out != records(indices)) {
          failures[t] = "wrong bytes in round " + std::to_string(round);
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], "") << "thread " << t;
}

}  // namespace
}  // namespace tarnwell
