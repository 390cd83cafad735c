// Tests of the key list reader: one table of file bytes against keys or the error text,
// lines that span the read buffer, and files that cannot be read to their end; the
// batched reader against the whole-file one on its threaded and calling-thread paths,
// stopped early, failing, and run from many threads at once.
#include "io/keys.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <latch>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "io/fork_generation.h"
#include "io/key_file.h"
#include "testing/files.h"
#include "testing/signals.h"
#include "testing/threads.h"

namespace tarnwell {
namespace {

using keys_internal::BatchOptions;
using testing::TempDir;

constexpr std::uint64_t kMax = 18446744073709551615ULL;

struct KeyCase {
  const char* name;
  std::string bytes;
  std::vector<std::uint64_t> keys;  // expected when `message` is empty
  std::string message = "";
};

const std::string kNbsp = "\xC2\xA0";          // U+00A0
const std::string kIdeographic = "\xE3\x80\x80";  // U+3000
const std::string kBom = "\xEF\xBB\xBF";

const KeyCase kKeyCases[] = {
    {"empty file", "", {}},
    {"blank lines only", "\n\n \t\n\r\n\f\v\n", {}},
    {"line endings and spaces", "1\n2\r\n\n  3  ", {1, 2, 3}},
    {"last line ended", "4\n5\n", {4, 5}},
    {"duplicates kept in order", "3\n1\n3\n", {3, 1, 3}},
    {"plus sign", "+7\n", {7}},
    {"leading zeros", "007\n0\n00000000000000000000000000042\n", {7, 0, 42}},
    {"largest value", "18446744073709551615\n", {kMax}},
    {"largest value with zeros", "+00018446744073709551615\n", {kMax}},
    {"unicode spaces trimmed", kNbsp + "12" + kIdeographic + "\n" + kIdeographic + "13" + kNbsp,
     {12, 13}},
    {"every white space", "\t\v\f \xC2\x85\xE1\x9A\x80\xE2\x80\x80\xE2\x80\x8A\xE2\x80\xA8"
                          "\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\x9F" "9 \r\n",
     {9}},
    {"blank unicode line", kNbsp + kIdeographic + "\n5\n", {5}},
    {"one above the largest", "18446744073709551616\n", {}, kNumberTooLarge},
    {"twenty nines", "99999999999999999999", {}, kNumberTooLarge},
    {"overflow before a bad digit", "99999999999999999999x", {}, kNumberTooLarge},
    {"bad digit before overflow", "9x999999999999999999999", {}, kInvalidDigit},
    {"minus zero", "-0\n", {}, kInvalidDigit},
    {"minus one", "-1\n", {}, kInvalidDigit},
    {"lone plus", "+\n", {}, kInvalidDigit},
    {"lone minus", " - \n", {}, kInvalidDigit},
    {"two plus signs", "++1\n", {}, kInvalidDigit},
    {"inner space", "1 2\n", {}, kInvalidDigit},
    {"digit separator", "1_000\n", {}, kInvalidDigit},
    {"hexadecimal", "0x10\n", {}, kInvalidDigit},
    {"carriage returns alone", "1\r2\r3\r", {}, kInvalidDigit},
    {"byte-order mark", kBom + "1\n", {}, kInvalidDigit},
    {"byte-order mark on a blank line", kBom + "\n1\n", {}, kInvalidDigit},
    {"zero-width space is not white space", "\xE2\x80\x8B" "1\n", {}, kInvalidDigit},
    {"NUL byte", std::string("1\0", 2), {}, kInvalidDigit},
    {"fullwidth digit", "\xEF\xBC\x91\n", {}, kInvalidDigit},
    {"bad line after good ones", "1\n2\nthree\n4\n", {}, kInvalidDigit},
    {"invalid UTF-8 on line three", "1\n2\n\xFF\n4\n", {}, "read_keys: line 3 is not valid UTF-8"},
    {"truncated sequence on the last line", "1\n2\n3\xE3\x80", {},
     "read_keys: line 3 is not valid UTF-8"},
    {"encoded surrogate", "\xED\xA0\x80" "1\n", {}, "read_keys: line 1 is not valid UTF-8"},
    {"invalid UTF-8 before a bad digit", "\xFFx\n", {}, "read_keys: line 1 is not valid UTF-8"},
    // The first fault from the left decides, invalid UTF-8 included.
    {"bad digit before invalid UTF-8", "x\xFF\n", {}, kInvalidDigit},
    {"overflow before invalid UTF-8", "99999999999999999999\xFF\n", {}, kNumberTooLarge},
    {"inner space before invalid UTF-8", "1 2\xFF\n", {}, kInvalidDigit},
    {"white space after the plus sign", "+ 1\n", {}, kInvalidDigit},
    {"no-break space after the plus sign", "+" + kNbsp + "\n", {}, kInvalidDigit},
    {"lone plus before invalid UTF-8", "+\xFF\n", {}, "read_keys: line 1 is not valid UTF-8"},
    {"trailing space before invalid UTF-8", "1 \xFF\n", {}, "read_keys: line 1 is not valid UTF-8"},
    {"digits before a truncated sequence", "12\xE3\x80\n3\n", {},
     "read_keys: line 1 is not valid UTF-8"},
    {"sequence cut by the line feed", "1\n\xE3\n2\n", {}, "read_keys: line 2 is not valid UTF-8"},
    {"zeros before the largest value", std::string(5000, '0') + "18446744073709551615\n", {kMax}},
    {"zeros before one above the largest", std::string(5000, '0') + "18446744073709551616\n", {},
     kNumberTooLarge},
    {"blanks then a key, longer than the buffer", std::string(10000, ' ') + "5" +
         std::string(3000, '\t') + kIdeographic + "\n6\n",
     {5, 6}},
};

void PrintTo(const KeyCase& c, std::ostream* os) { *os << c.name; }

class KeyTableTest : public ::testing::TestWithParam<KeyCase> {};

TEST_P(KeyTableTest, GivesKeysOrTheMessage) {
  const KeyCase& c = GetParam();
  TempDir dir;
  IoResult<std::vector<std::uint64_t>> keys = read_keys(dir.write("keys.txt", c.bytes));
  if (c.message.empty()) {
    ASSERT_TRUE(keys.ok()) << keys.error().message();
    EXPECT_EQ(keys.value(), c.keys);
  } else {
    ASSERT_FALSE(keys.ok());
    EXPECT_EQ(keys.error().message(), c.message);
    EXPECT_FALSE(keys.error().is_os());
  }
}

INSTANTIATE_TEST_SUITE_P(Rules, KeyTableTest, ::testing::ValuesIn(kKeyCases),
                         [](const auto& info) {
                           std::string name;
                           for (const char c : std::string(info.param.name)) {
                             name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                           }
                           return name;
                         });

TEST(ReadKeysTest, LinesThatSpanTheReadBuffer) {
  TempDir dir;
  // Lines of every length around the 8 KiB buffer boundary, CRLF pairs split across it,
  // and one line far longer than the buffer.
  std::string bytes;
  std::vector<std::uint64_t> expected;
  for (std::uint64_t k = 0; bytes.size() < 40000; ++k) {
    const std::string number = std::string(k % 23, '0') + std::to_string(k * 104729);
    bytes += (k % 3 == 0 ? " " : "") + number + (k % 2 == 0 ? "\r\n" : "\n");
    expected.push_back(k * 104729);
  }
  bytes += std::string(20000, ' ') + std::string(30000, '0') + "77" + kNbsp + "\n";
  expected.push_back(77);
  IoResult<std::vector<std::uint64_t>> keys = read_keys(dir.write("keys.txt", bytes));
  ASSERT_TRUE(keys.ok()) << keys.error().message();
  EXPECT_EQ(keys.value(), expected);
}

TEST(ReadKeysTest, BadLineAfterAThousandGoodOnesFailsTheWholeCall) {
  TempDir dir;
  std::string bytes;
  for (int k = 0; k < 1000; ++k) bytes += std::to_string(k) + "\n";
  IoResult<std::vector<std::uint64_t>> keys = read_keys(dir.write("k.txt", bytes + "1.5\n"));
  ASSERT_FALSE(keys.ok());
  EXPECT_EQ(keys.error().message(), kInvalidDigit);
  keys = read_keys(dir.write("k.txt", bytes + "1\xC3(\n"));
  ASSERT_FALSE(keys.ok());
  EXPECT_EQ(keys.error().message(), "read_keys: line 1001 is not valid UTF-8");
}

TEST(ReadKeysTest, DirectoryAndMissingFileFailWithTheSystemError) {
  TempDir dir;
  const int before = testing::open_descriptor_count();
  IoResult<std::vector<std::uint64_t>> keys = read_keys(dir.path());
  ASSERT_FALSE(keys.ok());
  EXPECT_EQ(keys.error().os_code(), EISDIR);
  EXPECT_EQ(testing::open_descriptor_count(), before);
  keys = read_keys(dir.file("missing.txt"));
  ASSERT_FALSE(keys.ok());
  EXPECT_EQ(keys.error().os_code(), ENOENT);
}

TEST(ReadKeysTest, ReadErrorIsReportedNotTakenForTheEndOfTheFile) {
  // Reading this process's memory from address 0 fails with EIO on the first read.
  IoResult<std::vector<std::uint64_t>> keys = read_keys("/proc/self/mem");
  ASSERT_FALSE(keys.ok());
  EXPECT_EQ(keys.error().os_code(), EIO);
}


// Ignores SIGPIPE while it lives, for writers of pipes whose reader goes away.
class IgnoreSigpipe {
 public:
  IgnoreSigpipe() { displaced_ = ::signal(SIGPIPE, SIG_IGN); }
  ~IgnoreSigpipe() { ::signal(SIGPIPE, displaced_); }
  IgnoreSigpipe(const IgnoreSigpipe&) = delete;
  IgnoreSigpipe& operator=(const IgnoreSigpipe&) = delete;

 private:
  sighandler_t displaced_;
};

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t wrote = ::write(fd, bytes.data(), bytes.size());
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(wrote));
  }
  return true;
}

// A pipe whose writer sends `head` and then `fill` bytes for as long as anyone reads, a line
// that does not end. It gives up after 256 MiB, and then closes the pipe.
class EndlessLine {
 public:
  EndlessLine(std::string head, char fill) {
    if (::pipe(ends_) != 0) ADD_FAILURE() << "no pipe";
    writer_ = std::thread([this, head = std::move(head), fill] {
      const std::string chunk(1 << 16, fill);
      bool reading = write_all(ends_[1], head);
      for (std::uint64_t sent = 0; reading && sent < (std::uint64_t{256} << 20);
           sent += chunk.size()) {
        reading = write_all(ends_[1], chunk);
      }
      gave_up_ = reading;
      ::close(ends_[1]);
    });
  }
  EndlessLine(const EndlessLine&) = delete;
  EndlessLine& operator=(const EndlessLine&) = delete;
  ~EndlessLine() { static_cast<void>(finish()); }

  std::string path() const { return "/proc/self/fd/" + std::to_string(ends_[0]); }

  // Closes the read end (a writer blocked on the full pipe then fails) and waits for the
  // writer. Returns whether the writer had given up first: the reader read all it sent.
  bool finish() {
    if (ends_[0] >= 0) ::close(ends_[0]);
    ends_[0] = -1;
    if (writer_.joinable()) writer_.join();
    return gave_up_;
  }

 private:
  IgnoreSigpipe ignore_sigpipe_;
  int ends_[2] = {-1, -1};
  std::atomic<bool> gave_up_{false};
  std::thread writer_;
};

// A line that never ends fails at the byte that decides it, holding nothing of it: the
// read returns while the writer still writes. (Holding the line, it would have returned
// only once the writer gave up, with 256 MiB in memory.)
TEST(ReadKeysTest, ALineThatNeverEndsFailsAtTheByteThatDecidesIt) {
  const struct {
    const char* name;
    std::string head;
    char fill;
    std::string message;
  } cases[] = {
      {"NUL bytes", "", '\0', kInvalidDigit},
      {"a letter, then blanks", " \t x", ' ', kInvalidDigit},
      {"digits", "1", '7', kNumberTooLarge},
      {"leading zeros, then digits", std::string(1 << 20, '0') + "1", '0', kNumberTooLarge},
      {"an inner space", "5 ", '6', kInvalidDigit},
      {"invalid UTF-8 after good lines", "1\n2\n ", '\xFF', "read_keys: line 3 is not valid UTF-8"},
      {"a plus sign, then blanks", "+", ' ', kInvalidDigit},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EndlessLine line(c.head, c.fill);
    const IoResult<std::vector<std::uint64_t>> keys = read_keys(line.path());
    EXPECT_FALSE(line.finish()) << "the read returned only once the writer gave up";
    ASSERT_FALSE(keys.ok());
    EXPECT_EQ(keys.error().message(), c.message);
  }
  // A device that never ends its one line.
  const IoResult<std::vector<std::uint64_t>> zeros = read_keys("/dev/zero");
  ASSERT_FALSE(zeros.ok());
  EXPECT_EQ(zeros.error().message(), kInvalidDigit);
}

TEST(ReadKeysTest, FileIsClosedOnEveryPath) {
  TempDir dir;
  const std::string good = dir.write("good.txt", "1\n2\n");
  const std::string bad = dir.write("bad.txt", "1\nx\n");
  const std::string broken = dir.write("broken.txt", "1\n\xFF\n");
  const int before = testing::open_descriptor_count();
  EXPECT_TRUE(read_keys(good).ok());
  EXPECT_FALSE(read_keys(bad).ok());
  EXPECT_FALSE(read_keys(broken).ok());
  EXPECT_EQ(testing::open_descriptor_count(), before);
}


// --- read_keys_in_batches ---------------------------------------------------------------

// The ways a batched read is run in these tests: the threaded path with batches and rings
// small enough that every key file crosses many hand-overs, and the calling-thread path.
const BatchOptions kThreadedOne = {/*threaded_min_bytes=*/1, /*batch_keys=*/1, /*batches=*/1};
const BatchOptions kThreadedSmall = {/*threaded_min_bytes=*/1, /*batch_keys=*/3, /*batches=*/2};
const BatchOptions kInlineSmall = {/*threaded_min_bytes=*/UINT64_MAX, /*batch_keys=*/2,
                                   /*batches=*/1};
const BatchOptions kBatchOptions[] = {kThreadedOne, kThreadedSmall, kInlineSmall,
                                      keys_internal::kDefaultBatchOptions};

// The outcome of a batched read: every key handed over, in order, and the status.
struct Batched {
  std::vector<std::uint64_t> keys;
  std::size_t batches = 0;
  IoStatus status;
};

Batched read_batched(const std::string& path, const BatchOptions& options) {
  Batched result;
  result.status = keys_internal::read_keys_in_batches(
      path,
      [&](std::span<const std::uint64_t> keys) {
        EXPECT_FALSE(keys.empty());
        EXPECT_LE(keys.size(), options.batch_keys);
        result.keys.insert(result.keys.end(), keys.begin(), keys.end());
        ++result.batches;
        return true;
      },
      options);
  return result;
}

// Writes "keys.txt" holding the keys 0 .. count-1, one per line; returns its path.
std::string write_counting_keys(const TempDir& dir, int count) {
  std::string bytes;
  for (int k = 0; k < count; ++k) bytes += std::to_string(k) + "\n";
  return dir.write("keys.txt", bytes);
}

TEST(ReadKeysInBatchesTest, AgreesWithTheWholeFileReaderOnEveryRule) {
  TempDir dir;
  for (const KeyCase& c : kKeyCases) {
    const std::string path = dir.write("keys.txt", c.bytes);
    for (const BatchOptions& options : kBatchOptions) {
      SCOPED_TRACE(std::string(c.name) + ", batches of " + std::to_string(options.batch_keys));
      const Batched batched = read_batched(path, options);
      if (c.message.empty()) {
        ASSERT_TRUE(batched.status.ok()) << batched.status.error().message();
        EXPECT_EQ(batched.keys, c.keys);
      } else {
        ASSERT_FALSE(batched.status.ok());
        EXPECT_EQ(batched.status.error().message(), c.message);
      }
    }
  }
}

// The message of `c` when its lines come after `lines_before` others.
std::string message_after(const KeyCase& c, std::uint64_t lines_before) {
  const std::string prefix = "read_keys: line ";
  if (c.message.rfind(prefix, 0) != 0) return c.message;
  const std::size_t digits_end = c.message.find(' ', prefix.size());
  const std::uint64_t line = std::stoull(c.message.substr(prefix.size(), digits_end));
  return prefix + std::to_string(line + lines_before) + c.message.substr(digits_end);
}

// Every case of the table again, starting 1 to 40 bytes before the first read's end, so that
// the read buffer cuts each of its lines at every place (inside a UTF-8 sequence, between
// "\r" and "\n", inside a number): the same keys, the same message, the same line.
TEST(ReadKeysTest, EveryRuleHoldsWhereverTheReadBufferCutsTheLine) {
  TempDir dir;
  for (const KeyCase& c : kKeyCases) {
    for (std::size_t short_by = 1; short_by <= std::min<std::size_t>(40, c.bytes.size() + 1);
         ++short_by) {
      // Lines "1" (and one blank line first when the length is odd) up to the cut.
      const std::size_t filler_bytes = keys_internal::kReadBufferBytes - short_by;
      std::string bytes = filler_bytes % 2 == 1 ? "\n" : "";
      std::vector<std::uint64_t> expected(filler_bytes / 2, 1);
      const std::uint64_t filler_lines = (filler_bytes + 1) / 2;
      for (std::size_t k = 0; k < filler_bytes / 2; ++k) bytes += "1\n";
      bytes += c.bytes;
      expected.insert(expected.end(), c.keys.begin(), c.keys.end());
      const std::string path = dir.write("keys.txt", bytes);
      SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(short_by) + " bytes before the cut");
      const BatchOptions threaded = {/*threaded_min_bytes=*/1, /*batch_keys=*/1024,
                                     /*batches=*/2};
      for (const std::optional<BatchOptions>& options :
           {std::optional<BatchOptions>(), std::optional(kInlineSmall),
            std::optional(threaded)}) {
        IoStatus status;
        std::vector<std::uint64_t> keys;
        if (!options) {
          IoResult<std::vector<std::uint64_t>> read = read_keys(path);
          if (read.ok()) keys = std::move(read).value();
          else status = std::move(read).error();
        } else {
          Batched batched = read_batched(path, *options);
          keys = std::move(batched.keys);
          status = std::move(batched.status);
        }
        if (c.message.empty()) {
          ASSERT_TRUE(status.ok()) << status.error().message();
          EXPECT_EQ(keys, expected);
        } else {
          ASSERT_FALSE(status.ok());
          EXPECT_EQ(status.error().message(), message_after(c, filler_lines));
        }
      }
    }
  }
}

TEST(ReadKeysInBatchesTest, LargeFileInOrderAndWhole) {
  TempDir dir;
  std::string bytes;
  std::vector<std::uint64_t> expected;
  for (std::uint64_t k = 0; k < 60000; ++k) {
    const std::uint64_t key = k * 0x9E3779B97F4A7C15ULL;
    bytes += (k % 5 == 0 ? "+" : "") + std::to_string(key) + (k % 7 == 0 ? "\r\n" : "\n");
    expected.push_back(key);
  }
  const std::string path = dir.write("keys.txt", bytes);
  const BatchOptions big_batches = {/*threaded_min_bytes=*/1, /*batch_keys=*/4096,
                                    /*batches=*/3};
  for (const BatchOptions& options : {kThreadedOne, kThreadedSmall, kInlineSmall, big_batches}) {
    SCOPED_TRACE("batches of " + std::to_string(options.batch_keys));
    const Batched batched = read_batched(path, options);
    ASSERT_TRUE(batched.status.ok()) << batched.status.error().message();
    EXPECT_EQ(batched.keys, expected);
    EXPECT_EQ(batched.batches,
              (expected.size() + options.batch_keys - 1) / options.batch_keys);
  }
}

TEST(ReadKeysInBatchesTest, FailureAfterManyBatchesReportsTheFirstBadLine) {
  TempDir dir;
  std::string good;
  for (int k = 0; k < 20000; ++k) good += std::to_string(k) + "\n";
  const struct {
    std::string tail;
    std::string message;
  } cases[] = {
      {"1.5\n7\nx\n", kInvalidDigit},
      {"99999999999999999999\n-1\n", kNumberTooLarge},
      {"5\n\xC3(\n1.5\n", "read_keys: line 20002 is not valid UTF-8"},
  };
  for (const auto& c : cases) {
    const std::string path = dir.write("keys.txt", good + c.tail);
    for (const BatchOptions& options : kBatchOptions) {
      SCOPED_TRACE(c.message + ", batches of " + std::to_string(options.batch_keys));
      const Batched batched = read_batched(path, options);
      ASSERT_FALSE(batched.status.ok());
      EXPECT_EQ(batched.status.error().message(), c.message);
    }
  }
}

TEST(ReadKeysInBatchesTest, OpenErrorsAreTheSystemsAndCallNoSink) {
  TempDir dir;
  for (const BatchOptions& options : kBatchOptions) {
    Batched batched = read_batched(dir.path(), options);
    ASSERT_FALSE(batched.status.ok());
    EXPECT_EQ(batched.status.error().os_code(), EISDIR);
    batched = read_batched(dir.file("missing.txt"), options);
    ASSERT_FALSE(batched.status.ok());
    EXPECT_EQ(batched.status.error().os_code(), ENOENT);
    EXPECT_EQ(batched.batches, 0u);
    // A read error on the first read: /proc/self/mem reads as empty in size.
    batched = read_batched("/proc/self/mem", options);
    ASSERT_FALSE(batched.status.ok());
    EXPECT_EQ(batched.status.error().os_code(), EIO);
  }
}

TEST(ReadKeysInBatchesTest, SinkThatStopsEndsTheReadWithNoThreadOrFileLeft) {
  TempDir dir;
  const std::string path = write_counting_keys(dir, 50000);
  const int descriptors = testing::open_descriptor_count();
  const int threads = testing::thread_count();
  for (const BatchOptions& options : kBatchOptions) {
    for (const std::size_t stop_at : {std::size_t{1}, std::size_t{3}}) {
      std::size_t calls = 0;
      std::uint64_t next = 0;
      const IoStatus status = keys_internal::read_keys_in_batches(
          path,
          [&](std::span<const std::uint64_t> keys) {
            for (const std::uint64_t key : keys) EXPECT_EQ(key, next++);
            return ++calls < stop_at;
          },
          options);
      EXPECT_TRUE(status.ok());
      EXPECT_EQ(calls, stop_at);
      EXPECT_EQ(testing::open_descriptor_count(), descriptors);
      EXPECT_EQ(testing::settled_thread_count(threads), threads);
    }
  }
}

TEST(ReadKeysInBatchesTest, ExceptionFromTheSinkPassesThroughAfterTheThreadEnds) {
  TempDir dir;
  const std::string path = write_counting_keys(dir, 50000);
  const int descriptors = testing::open_descriptor_count();
  const int threads = testing::thread_count();
  for (const BatchOptions& options : kBatchOptions) {
    EXPECT_THROW(static_cast<void>(keys_internal::read_keys_in_batches(
                     path,
                     [](std::span<const std::uint64_t>) -> bool {
                       throw std::runtime_error("sink failed");
                     },
                     options)),
                 std::runtime_error);
    EXPECT_EQ(testing::open_descriptor_count(), descriptors);
    EXPECT_EQ(testing::settled_thread_count(threads), threads);
  }
}

// The parsing thread is alive while the sink runs; it blocks asynchronous signals.
TEST(ReadKeysInBatchesTest, TheParsingThreadRunsWithAsynchronousSignalsBlocked) {
  TempDir dir;
  const std::string path = write_counting_keys(dir, 50000);
  const std::vector<int> caller_before = testing::blocked_on_this_thread();
  std::optional<std::vector<int>> parser_mask;
  const IoStatus status = keys_internal::read_keys_in_batches(
      path,
      [&](std::span<const std::uint64_t>) {
        parser_mask = testing::blocked_on_thread_named("tarnwell-keys");
        return false;
      },
      kThreadedSmall);
  ASSERT_TRUE(status.ok());
  ASSERT_TRUE(parser_mask.has_value()) << "no thread named tarnwell-keys while the sink ran";
  testing::expect_io_thread_mask(*parser_mask);
  EXPECT_EQ(testing::blocked_on_this_thread(), caller_before);
}

// With a batch of one key and a ring of one, the calling thread keeps finding the next
// batch not parsed yet; with no patience at all it asks should_stop each time, and the
// first "stop" ends the read: success, a prefix of the keys, the thread ended.
TEST(ReadKeysInBatchesTest, WaitingForTheParsingThreadAsksShouldStop) {
  TempDir dir;
  const std::string path = write_counting_keys(dir, 50000);
  const int descriptors = testing::open_descriptor_count();
  const int threads = testing::thread_count();
  BatchOptions impatient = kThreadedOne;
  impatient.poll_interval_ms = 0;
  int asked = 0;
  std::uint64_t next = 0;
  const IoStatus status = keys_internal::read_keys_in_batches(
      path,
      [&](std::span<const std::uint64_t> keys) {
        for (const std::uint64_t key : keys) EXPECT_EQ(key, next++);
        return true;
      },
      impatient, [&] { return ++asked == 1; });
  EXPECT_TRUE(status.ok());
  EXPECT_EQ(asked, 1);
  EXPECT_LT(next, 50000u);
  EXPECT_EQ(testing::open_descriptor_count(), descriptors);
  EXPECT_EQ(testing::settled_thread_count(threads), threads);
}

void do_nothing(int) {}

// A pipe whose writer has sent one key and then goes quiet: the calling thread's read
// waits. A signal that interrupts it (a handler installed without SA_RESTART, as the
// interpreter installs its own) lets should_stop end the read at once, where making the
// read again would wait until the writer closes the pipe.
TEST(ReadKeysInBatchesTest, AReadInterruptedBySignalAsksShouldStop) {
  struct sigaction quiet = {};
  quiet.sa_handler = do_nothing;
  sigemptyset(&quiet.sa_mask);
  struct sigaction displaced = {};
  ASSERT_EQ(sigaction(SIGUSR1, &quiet, &displaced), 0);

  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  ASSERT_EQ(::write(ends[1], "7\n", 2), 2);
  const std::string path = "/proc/self/fd/" + std::to_string(ends[0]);

  std::atomic<bool> returned{false};
  std::atomic<bool> writer_closed{false};
  const pthread_t reader = pthread_self();
  std::thread interrupter([&] {
    // Signals until the read has returned (one may come before the read waits), and
    // after two seconds closes the pipe so that a read that is made again ends too.
    for (int tick = 0; tick < 40 && !returned.load(); ++tick) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      pthread_kill(reader, SIGUSR1);
    }
    writer_closed = true;
    ::close(ends[1]);
  });
  int asked = 0;
  std::vector<std::uint64_t> handed;
  const IoStatus status = keys_internal::read_keys_in_batches(
      path,
      [&](std::span<const std::uint64_t> keys) {
        handed.insert(handed.end(), keys.begin(), keys.end());
        return true;
      },
      kInlineSmall, [&] { return ++asked >= 1; });
  const bool closed_before_return = writer_closed.load();
  returned = true;
  interrupter.join();
  ::close(ends[0]);
  sigaction(SIGUSR1, &displaced, nullptr);

  EXPECT_TRUE(status.ok());
  EXPECT_GE(asked, 1);
  EXPECT_FALSE(closed_before_return) << "the read waited for the writer to close the pipe";
  EXPECT_TRUE(handed.empty());  // a stopped read hands over nothing more
}

// A file read without waiting (a large file on the calling thread here; a device or a pipe
// that never runs dry likewise) gives no signal the chance to interrupt a read: the calling
// thread asks should_stop between its reads all the same, and stops when told.
TEST(ReadKeysInBatchesTest, TheCallingThreadAsksShouldStopBetweenItsReads) {
  TempDir dir;
  // One blank line of 1 MiB, then keys: nothing to hand over for 128 reads.
  const std::string path = dir.write("keys.txt", std::string(1 << 20, ' ') + "\n1\n2\n");
  BatchOptions eager = kInlineSmall;
  eager.poll_interval_ms = 0;
  int asked = 0;
  std::size_t handed = 0;
  const IoStatus status = keys_internal::read_keys_in_batches(
      path,
      [&](std::span<const std::uint64_t> keys) {
        handed += keys.size();
        return true;
      },
      eager, [&] { return ++asked == 3; });
  EXPECT_TRUE(status.ok());
  EXPECT_EQ(asked, 3);
  EXPECT_EQ(handed, 0u);

  // Asked once an interval has passed, not at every read: not at all within a minute.
  BatchOptions patient = kInlineSmall;
  patient.poll_interval_ms = 60000;
  asked = 0;
  EXPECT_TRUE(keys_internal::read_keys_in_batches(
                  path,
                  [&](std::span<const std::uint64_t> keys) {
                    handed += keys.size();
                    return true;
                  },
                  patient, [&] { return ++asked != 0; })
                  .ok());
  EXPECT_EQ(asked, 0);
  EXPECT_EQ(handed, 2u);
}

// A FIFO's writer, on a thread: it opens the FIFO `delay` after it starts (a reader must have
// it open by then: it gives up after two seconds without one, rather than wait for ever),
// writes `bytes` and closes it.
class LateFifoWriter {
 public:
  LateFifoWriter(std::string path, std::string bytes, std::chrono::milliseconds delay)
      : thread_([this, path = std::move(path), bytes = std::move(bytes), delay] {
          std::this_thread::sleep_for(delay);
          int fd = -1;
          const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
          // Without O_NONBLOCK the open would wait for a reader that may never come.
          while ((fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0 &&
                 errno == ENXIO && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
          }
          if (fd < 0) return;
          ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
          opened_ = true;
          write_all(fd, bytes);
          ::close(fd);
        }) {}
  LateFifoWriter(const LateFifoWriter&) = delete;
  LateFifoWriter& operator=(const LateFifoWriter&) = delete;
  ~LateFifoWriter() { join(); }

  // Waits for the writer; whether it found a reader.
  bool join() {
    if (thread_.joinable()) thread_.join();
    return opened_;
  }

 private:
  IgnoreSigpipe ignore_sigpipe_;
  std::atomic<bool> opened_{false};
  std::thread thread_;
};

// `mkfifo keys; producer > keys &`: the read waits for the writer that comes later, as an
// open() would, and reads what it sends to its end (nothing, when it closes at once).
TEST(ReadKeysInBatchesTest, AFifoIsReadOnceItsWriterComes) {
  const struct {
    const char* name;
    std::string bytes;
    std::vector<std::uint64_t> keys;
    std::string message;
  } cases[] = {
      {"keys", "1\n2\n3", {1, 2, 3}, ""},
      {"nothing", "", {}, ""},
      {"a bad line", "1\nx\n", {}, kInvalidDigit},
  };
  TempDir dir;
  const std::string fifo = dir.file("keys.fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const int descriptors = testing::open_descriptor_count();
  for (const auto& c : cases) {
    for (const std::optional<BatchOptions>& options :
         {std::optional<BatchOptions>(), std::optional(kInlineSmall),
          std::optional(keys_internal::kDefaultBatchOptions)}) {
      SCOPED_TRACE(std::string(c.name) + (options ? ", in batches" : ", whole"));
      LateFifoWriter writer(fifo, c.bytes, std::chrono::milliseconds(100));
      IoStatus status;
      std::vector<std::uint64_t> keys;
      if (!options) {
        IoResult<std::vector<std::uint64_t>> read = read_keys(fifo);
        if (read.ok()) keys = std::move(read).value();
        else status = std::move(read).error();
      } else {
        Batched batched = read_batched(fifo, *options);
        keys = std::move(batched.keys);
        status = std::move(batched.status);
      }
      EXPECT_TRUE(writer.join()) << "the read had ended before the writer came";
      if (c.message.empty()) {
        ASSERT_TRUE(status.ok()) << status.error().message();
        EXPECT_EQ(keys, c.keys);
      } else {
        ASSERT_FALSE(status.ok());
        EXPECT_EQ(status.error().message(), c.message);
      }
      EXPECT_EQ(testing::open_descriptor_count(), descriptors);
    }
  }
}

// While no writer comes, the wait asks should_stop every poll interval and ends when told.
// An unnamed pipe whose writer has gone is not waited on: no writer can join it.
TEST(ReadKeysInBatchesTest, WaitingForAFifoWriterAsksShouldStop) {
  TempDir dir;
  const std::string fifo = dir.file("keys.fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  BatchOptions eager = kInlineSmall;
  eager.poll_interval_ms = 1;
  int asked = 0;
  const IoStatus status = keys_internal::read_keys_in_batches(
      fifo, [](std::span<const std::uint64_t>) { return true; }, eager,
      [&] { return ++asked == 3; });
  EXPECT_TRUE(status.ok());
  EXPECT_EQ(asked, 3);

  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  ::close(ends[1]);
  const IoResult<std::vector<std::uint64_t>> keys =
      read_keys("/proc/self/fd/" + std::to_string(ends[0]));
  ::close(ends[0]);
  ASSERT_TRUE(keys.ok()) << keys.error().message();
  EXPECT_TRUE(keys.value().empty());
}

// A signal handler that the stop check or the sink runs may fork. The child comes back
// into the read with none of its helper thread: its read must fail there at once with
// FORKED_DURING_READ, touching nothing that thread shares (joining it, or taking the ring's
// lock it may have held, would wait for ever); the child's next read works. The parent's
// read goes on to its exact end.
enum class ForkIn { kStopCheck, kSink };

TEST(ReadKeysInBatchesTest, AReadThatComesBackInAForkedChildFailsThere) {
  TempDir dir;
  const std::string file = write_counting_keys(dir, 50000);
  const std::string small = dir.write("small.txt", "4\n5\n");
  const std::string fifo = dir.file("keys.fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::vector<std::uint64_t> counting(50000);
  for (std::uint64_t k = 0; k < counting.size(); ++k) counting[k] = k;
  BatchOptions impatient = kThreadedOne;
  impatient.poll_interval_ms = 0;
  BatchOptions eager_inline = kInlineSmall;
  eager_inline.poll_interval_ms = 0;
  // A fork in the sink must be seen there: these would ask the stop check only after a
  // minute.
  BatchOptions threaded_patient = kThreadedSmall;
  threaded_patient.poll_interval_ms = 60000;
  BatchOptions inline_patient = kInlineSmall;
  inline_patient.poll_interval_ms = 60000;

  enum class Source { kFile, kPipe, kFifo };
  const struct {
    const char* name;
    Source source;
    BatchOptions options;
    ForkIn fork_in;
  } cases[] = {
      {"waiting for the parsing thread", Source::kFile, impatient, ForkIn::kStopCheck},
      {"handing over a batch of the parsing thread", Source::kFile, threaded_patient,
       ForkIn::kSink},
      {"between reads of a pipe", Source::kPipe, eager_inline, ForkIn::kStopCheck},
      {"handing over a batch of the calling thread", Source::kPipe, inline_patient,
       ForkIn::kSink},
      {"waiting for a FIFO's writer", Source::kFifo, kInlineSmall, ForkIn::kStopCheck},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = file;
    std::vector<std::uint64_t> expected = counting;
    std::optional<LateFifoWriter> writer;
    int pipe_end = -1;
    if (c.source == Source::kPipe) {
      int ends[2];
      ASSERT_EQ(::pipe(ends), 0);
      ASSERT_TRUE(write_all(ends[1], "7\n8\n9\n10\n11\n"));
      ::close(ends[1]);
      pipe_end = ends[0];
      path = "/proc/self/fd/" + std::to_string(pipe_end);
      expected = {7, 8, 9, 10, 11};
    } else if (c.source == Source::kFifo) {
      path = fifo;
      expected = {1, 2};
      writer.emplace(fifo, "1\n2\n", std::chrono::milliseconds(100));
    }

    bool forked = false;
    pid_t child = -1;
    const auto fork_once = [&] {
      if (forked) return;
      forked = true;
      child = ::fork();
    };
    std::vector<std::uint64_t> got;
    const IoStatus status = keys_internal::read_keys_in_batches(
        path,
        [&](std::span<const std::uint64_t> keys) {
          got.insert(got.end(), keys.begin(), keys.end());
          if (c.fork_in == ForkIn::kSink) fork_once();
          return true;
        },
        c.options,
        [&] {
          if (c.fork_in == ForkIn::kStopCheck) fork_once();
          return false;
        });
    if (child == 0) {
      // The child: no gtest here, only the exit status.
      int code = 0;
      if (status.ok()) {
        code = 10;
      } else if (status.error().message() != FORKED_DURING_READ || status.error().is_os()) {
        code = 11;
      } else {
        const IoResult<std::vector<std::uint64_t>> later = read_keys(small);
        if (!later.ok() || later.value() != std::vector<std::uint64_t>{4, 5}) code = 12;
      }
      ::_exit(code);
    }
    if (pipe_end >= 0) ::close(pipe_end);
    if (writer) {
      EXPECT_TRUE(writer->join());
    }
    ASSERT_TRUE(forked);
    ASSERT_GT(child, 0) << "fork failed";

    // The child first, ended if it hangs, so that no failure below leaves it behind.
    int child_status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    pid_t ended;
    while ((ended = ::waitpid(child, &child_status, WNOHANG)) == 0 &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (ended == 0) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &child_status, 0);
      ADD_FAILURE() << "the child's read did not end";
    } else {
      EXPECT_TRUE(WIFEXITED(child_status)) << "child ended by signal " << WTERMSIG(child_status);
      EXPECT_EQ(WEXITSTATUS(child_status), 0)
          << "10: the child's read succeeded; 11: another error; 12: its next read failed";
    }
    ASSERT_TRUE(status.ok()) << status.error().message();
    EXPECT_EQ(got, expected);
  }
}

TEST(ReadKeysInBatchesTest, ManyCallersAtOnceEachGetTheirOwnKeys) {
  TempDir dir;
  constexpr int kCallers = 6;
  std::vector<std::string> paths;
  std::vector<std::vector<std::uint64_t>> expected(kCallers);
  for (int c = 0; c < kCallers; ++c) {
    std::string bytes;
    for (std::uint64_t k = 0; k < 4000; ++k) {
      expected[c].push_back(k * 1000003 + static_cast<std::uint64_t>(c));
      bytes += std::to_string(expected[c].back()) + "\n";
    }
    if (c % 3 == 2) bytes += "bad\n";
    paths.push_back(dir.write("keys" + std::to_string(c) + ".txt", bytes));
  }
  std::latch start(kCallers);
  std::vector<std::thread> callers;
  for (int c = 0; c < kCallers; ++c) {
    callers.emplace_back([&, c] {
      start.arrive_and_wait();
      for (int round = 0; round < 10; ++round) {
        const Batched batched = read_batched(paths[c], round % 2 == 0 ? kThreadedOne
                                                                      : kThreadedSmall);
        if (c % 3 == 2) {
          ASSERT_FALSE(batched.status.ok());
          EXPECT_EQ(batched.status.error().message(), kInvalidDigit);
        } else {
          ASSERT_TRUE(batched.status.ok()) << batched.status.error().message();
          EXPECT_EQ(batched.keys, expected[c]);
        }
      }
    });
  }
  for (std::thread& caller : callers) caller.join();
}

}  // namespace
}  // namespace tarnwell
