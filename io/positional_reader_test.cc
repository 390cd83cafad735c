// Tests of positional reads and IoError display text.
#include "io/positional_reader.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "testing/files.h"

namespace tarnwell {
namespace {

using testing::patterned_bytes;
using testing::TempDir;

class PositionalReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    contents_ = patterned_bytes(10000);
    auto file = File::open_read_only(dir_.write("data.bin", contents_));
    ASSERT_TRUE(file.ok());
    file_ = std::move(file).value();
  }

  std::string expected(std::size_t offset, std::size_t length) const {
    return contents_.substr(offset, length);
  }

  TempDir dir_;
  std::string contents_;
  File file_;
};

std::string as_string(const std::vector<std::uint8_t>& bytes, std::size_t length) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), length);
}

TEST_F(PositionalReaderTest, ReadExactAtFillsAWholeBufferInsideTheFile) {
  std::vector<std::uint8_t> buffer(4096);
  ASSERT_TRUE(read_exact_at(file_, buffer, 0).ok());
  EXPECT_EQ(as_string(buffer, 4096), expected(0, 4096));
}

TEST_F(PositionalReaderTest, ReadExactAtPastTheEndKeepsWhatArrivedAndReportsEof) {
  std::vector<std::uint8_t> buffer(4096, 0xAA);
  IoStatus status = read_exact_at(file_, buffer, 8192);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().kind(), IoErrorKind::kUnexpectedEof);
  EXPECT_EQ(status.error().message(), "read_exact_at: eof inside buffer");
  EXPECT_EQ(as_string(buffer, 1808), expected(8192, 1808));
  EXPECT_EQ(buffer[1808], 0xAA) << "bytes past the end of the file must stay untouched";
  EXPECT_EQ(buffer[4095], 0xAA);
}

// A system read that stops short inside the file is not its end: read_exact_at reads on.
// Here the destination's second page cannot be written, so the system's read stops at
// the page boundary; the read that follows fails with the system's own error.
TEST_F(PositionalReaderTest, ReadExactAtReadsOnAfterAShortReadInsideTheFile) {
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  void* mapped = ::mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                        -1, 0);
  ASSERT_NE(mapped, MAP_FAILED);
  std::uint8_t* const pages = static_cast<std::uint8_t*>(mapped);
  ASSERT_EQ(::mprotect(pages + page, page, PROT_NONE), 0);
  std::uint8_t* const buffer = pages + page - 100;  // 100 writable bytes, then the locked page
  // qemu's user-mode emulation checks a read's whole destination before it reads, and
  // fails it with EFAULT and nothing read: there the system never stops short here.
  if (::pread(file_.fd(), buffer, 200, 0) < 0 && errno == EFAULT) {
    ASSERT_EQ(::munmap(mapped, 2 * page), 0);
    GTEST_SKIP() << "the system fails this read whole instead of stopping at the locked page";
  }
  std::fill(buffer, buffer + 100, std::uint8_t{0});
  const IoStatus status = read_exact_at(file_, {buffer, 200}, 0);
  const std::string arrived(reinterpret_cast<const char*>(buffer), 100);
  ASSERT_EQ(::munmap(mapped, 2 * page), 0);
  ASSERT_FALSE(status.ok());
  EXPECT_TRUE(status.error().is_os()) << status.error().message();
  EXPECT_EQ(status.error().os_code(), EFAULT) << status.error().message();
  EXPECT_EQ(arrived, expected(0, 100));
}

TEST_F(PositionalReaderTest, ReadExactAtTheEndFailsButAnEmptyBufferAlwaysSucceeds) {
  std::vector<std::uint8_t> buffer(1);
  EXPECT_FALSE(read_exact_at(file_, buffer, 10000).ok());
  std::vector<std::uint8_t> empty;
  EXPECT_TRUE(read_exact_at(file_, empty, 10000).ok());
  EXPECT_TRUE(read_exact_at(file_, empty, ~std::uint64_t{0}).ok());
}

TEST_F(PositionalReaderTest, ReadAtDeliversShortCountsAndZeroPastTheEnd) {
  std::vector<std::uint8_t> buffer(4096);
  auto got = read_at(file_, buffer, 8192);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got.value(), 1808u);
  EXPECT_EQ(as_string(buffer, 1808), expected(8192, 1808));

  got = read_at(file_, buffer, 20000);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got.value(), 0u);

  got = read_at(file_, buffer, ~std::uint64_t{0});
  ASSERT_TRUE(got.ok()) << "an offset beyond any file size reads nothing";
  EXPECT_EQ(got.value(), 0u);
}

// The system refuses a read whose end passes the largest off_t; such a read lies beyond
// the end of any file and must read as one, not fail.
TEST_F(PositionalReaderTest, ReadsEndingPastTheLargestOffsetFindTheEndOfTheFile) {
  const std::uint64_t last_page = (std::uint64_t{1} << 63) - 4096;
  std::vector<std::uint8_t> buffer(4096);
  for (const std::uint64_t offset : {last_page, last_page + 4000, (std::uint64_t{1} << 63) - 1}) {
    auto got = read_at(file_, buffer, offset);
    ASSERT_TRUE(got.ok()) << offset << ": " << got.error().message();
    EXPECT_EQ(got.value(), 0u);
    IoStatus exact = read_exact_at(file_, buffer, offset);
    ASSERT_FALSE(exact.ok());
    EXPECT_EQ(exact.error().message(), kEofInsideBuffer) << offset;
  }
}

TEST_F(PositionalReaderTest, ReadManyAtStopsAtTheFirstFailingRequest) {
  std::vector<std::uint8_t> first(16, 0xAA), second(16, 0xAA), third(16, 0xAA);
  const ReadRequest requests[] = {
      {100, first.data(), 0},
      {200, second.data(), 16},
      {20000, third.data(), 16},
  };
  SystemReader reader;
  IoStatus status = reader.read_many_at(file_, requests);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message(), kEofInsideBuffer);
  EXPECT_EQ(first, std::vector<std::uint8_t>(16, 0xAA)) << "a request of length 0 reads nothing";
  EXPECT_EQ(as_string(second, 16), expected(200, 16));
}

TEST_F(PositionalReaderTest, ReadsOnAClosedHandleReturnTheSystemError) {
  File closed;
  std::vector<std::uint8_t> buffer(8);
  auto got = read_at(closed, buffer, 0);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().os_code(), EBADF);
  EXPECT_EQ(got.error().message(), "Bad file descriptor (os error 9)");
  IoStatus exact = read_exact_at(closed, buffer, 0);
  ASSERT_FALSE(exact.ok());
  EXPECT_EQ(exact.error().os_code(), EBADF);
}

// Many threads read one handle at interleaved offsets; each must get exactly its own
// ranges. The threads start together so that their reads overlap in time.
TEST_F(PositionalReaderTest, ManyThreadsReadOneHandleAtInterleavedOffsets) {
  constexpr int kThreads = 8;
  constexpr std::size_t kChunk = 97;  // odd sized, so ranges straddle pages
  std::mutex mutex;
  std::condition_variable start;
  bool started = false;
  std::vector<int> mismatches(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      {
        std::unique_lock lock(mutex);
        start.wait(lock, [&] { return started; });
      }
      std::vector<std::uint8_t> buffer(kChunk);
      for (int round = 0; round < 200; ++round) {
        for (std::size_t offset = t * kChunk; offset + kChunk <= contents_.size();
             offset += kThreads * kChunk) {
          if (!read_exact_at(file_, buffer, offset).ok() ||
              as_string(buffer, kChunk) != expected(offset, kChunk)) {
            ++mismatches[t];
          }
        }
      }
    });
  }
  {
    std::lock_guard lock(mutex);
    started = true;
  }
  start.notify_all();
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(mismatches[t], 0) << "thread " << t;
}

TEST(IoErrorTest, DisplayTextOfSystemAndCoreErrors) {
  EXPECT_EQ(IoError::from_os(ENOENT).message(), "No such file or directory (os error 2)");
  EXPECT_EQ(IoError::from_os(ENOENT).kind(), IoErrorKind::kNotFound);
  IoError core = IoError::core(IoErrorKind::kInvalidInput, "read_records: output buffer too small");
  EXPECT_FALSE(core.is_os());
  EXPECT_EQ(core.kind(), IoErrorKind::kInvalidInput);
  EXPECT_EQ(core.message(), "read_records: output buffer too small");
}

}  // namespace
}  // namespace tarnwell
