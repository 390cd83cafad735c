// Reads through the thread's read ring: rows exact for every width and kind of end, the
// system's errors, and no read left writing into the output once a read has returned,
// however it returned.
#include "io/ring_reads.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <set>
#include <sstream>
#include <random>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "io/positional_reader.h"
#include "io/read_ring.h"
#include "testing/store_files.h"

namespace tarnwell {
namespace {

using Clock = std::chrono::steady_clock;

ReadRing& ring_or_skip() {
  ReadRing* ring = ReadRing::of_this_thread();
  if (ring == nullptr) throw std::runtime_error("no read ring");
  return *ring;
}

#define SKIP_WITHOUT_RING()                                                      \
  if (ReadRing::of_this_thread() == nullptr) {                                    \
    GTEST_SKIP() << "this process reads without a ring (no liburing, or refused)"; \
  }

// The open files of a store directory, as the engine's sources.
struct OpenFiles {
  explicit OpenFiles(const testing::StoreFiles& store) {
    for (std::uint64_t s = 0; s < store.layout().shards; ++s) {
      IoResult<File> file = File::open_read_only(store.path(s));
      if (!file.ok()) throw std::runtime_error("cannot open " + store.path(s));
      files.push_back(SourceFile{std::move(file).value(), FileMapping(), true});
    }
  }
  SlotSources sources(const Layout& layout, PastEndOfFile past_end) const {
    return SlotSources{layout, files, &reader, past_end};
  }
  std::vector<SourceFile> files;
  SystemReader reader;
};

// The rows of `ids` as the engine hands them over: located, then sorted by file and offset.
std::vector<PendingRow> pending_rows(const Layout& layout, const std::vector<std::uint64_t>& ids) {
  std::vector<PendingRow> rows;
  for (std::size_t k = 0; k < ids.size(); ++k) {
    const RowLocation at = layout.locate(ids[k]);
    rows.push_back({at.shard, at.byte_offset, k});
  }
  std::sort(rows.begin(), rows.end(), [](const PendingRow& a, const PendingRow& b) {
    return a.file != b.file ? a.file < b.file : a.offset < b.offset;
  });
  return rows;
}

// Random ids, with neighbours and repeats among them so that rows share pages.
std::vector<std::uint64_t> mixed_ids(std::mt19937_64& random, std::size_t n, std::uint64_t total) {
  std::vector<std::uint64_t> ids;
  while (ids.size() < n) {
    const std::uint64_t id = random() % total;
    ids.push_back(id);
    if (random() % 4 == 0 && ids.size() < n) ids.push_back(std::min(id + 1, total - 1));
    if (random() % 8 == 0 && ids.size() < n) ids.push_back(id);
  }
  return ids;
}

// How sorted rows are cut into reads, on 4 KiB pages and on the 64 KiB pages of some
// aarch64 kernels: the rows that start and end in one page together, from the first's
// start to the last's end; a row crossing its page's end alone. The page size is the
// system's; the arithmetic takes it as a parameter, so both are tried here.
TEST(RingReadsTest, RowsArePiecedByThePagesTheyLieIn) {
  struct Case {
    std::uint64_t page_bytes;
    std::uint64_t width;
    std::vector<PendingRow> rows;  // sorted
    std::vector<ReadPiece> pieces;
  };
  const std::vector<Case> cases = {
      // Rows 0 and 1 share the first 4 KiB page, row 2 crosses into the next one, and
      // rows 3 and 4 lie in that next page; file 1's row stands alone.
      {4096, 1000,
       {{0, 0, 0}, {0, 1000, 1}, {0, 3500, 2}, {0, 5000, 3}, {0, 7000, 4}, {1, 6000, 5}},
       {{0, 2, 0, 2000}, {2, 3, 3500, 1000}, {3, 5, 5000, 3000}, {5, 6, 6000, 1000}}},
      // The same rows on 64 KiB pages: those of file 0 all lie in its first page.
      {65536, 1000,
       {{0, 0, 0}, {0, 1000, 1}, {0, 3500, 2}, {0, 5000, 3}, {0, 7000, 4}, {1, 6000, 5}},
       {{0, 5, 0, 8000}, {5, 6, 6000, 1000}}},
      // Rows at the end of a 64 KiB page: the last one crosses into the next page.
      {65536, 2560,
       {{0, 60000, 0}, {0, 62560, 1}, {0, 65120, 2}, {0, 65536, 3}},
       {{0, 2, 60000, 5120}, {2, 3, 65120, 2560}, {3, 4, 65536, 2560}}},
      // A row wider than a page is always alone; a repeated row shares its read.
      {4096, 5000, {{0, 0, 0}, {0, 0, 1}}, {{0, 1, 0, 5000}, {1, 2, 0, 5000}}},
      {4096, 100, {{0, 200, 0}, {0, 200, 1}, {0, 4000, 2}}, {{0, 2, 200, 100}, {2, 3, 4000, 100}}},
  };
  for (const Case& c : cases) {
    std::vector<ReadPiece> pieces;
    for (std::size_t next = 0; next < c.rows.size(); next = pieces.back().end) {
      pieces.push_back(next_read_piece(c.rows, next, c.width, c.page_bytes));
    }
    ASSERT_EQ(pieces.size(), c.pieces.size()) << "page " << c.page_bytes << ", width " << c.width;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      EXPECT_EQ(pieces[i].first, c.pieces[i].first) << "piece " << i << ", page " << c.page_bytes;
      EXPECT_EQ(pieces[i].end, c.pieces[i].end) << "piece " << i << ", page " << c.page_bytes;
      EXPECT_EQ(pieces[i].offset, c.pieces[i].offset) << "piece " << i << ", page " << c.page_bytes;
      EXPECT_EQ(pieces[i].length, c.pieces[i].length) << "piece " << i << ", page " << c.page_bytes;
    }
  }
}

class RingReadsByWidth : public ::testing::TestWithParam<std::uint64_t> {};

// Every row exact, through single reads and shared page windows, with the last shard
// cut inside a row: its rows read as zeros past the cut.
TEST_P(RingReadsByWidth, RowsAreTheFilesBytesWithZerosPastTheEnd) {
  SKIP_WITHOUT_RING();
  const std::uint64_t width = GetParam();
  const Layout layout{3, 700, width};
  const testing::StoreFiles store(layout, 500 * width + width / 2 + 1);
  const OpenFiles open(store);
  std::mt19937_64 random(width);
  for (const std::size_t n : {1, 2, 300, 3000}) {
    const std::vector<std::uint64_t> ids = mixed_ids(random, n, store.total_rows());
    std::vector<std::uint8_t> out(ids.size() * width, 0xEE);
    const IoStatus status =
        read_through_ring(ring_or_skip(), open.sources(layout, PastEndOfFile::kZeros),
                          pending_rows(layout, ids), out.data(), {});
    ASSERT_TRUE(status.ok()) << status.error().message();
    EXPECT_EQ(out, store.expected(ids)) << "width " << width << ", n " << n;
  }
  EXPECT_EQ(ring_or_skip().in_flight(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Widths, RingReadsByWidth,
                         ::testing::Values(1, 7, 100, 128, 1000, 2560, 4096, 5000));

// A view's read fails for a record its file does not hold whole, with the positional
// read's error, and succeeds for every record it holds.
TEST(RingReadsTest, PastTheEndFailsWhereTheFileMustHoldTheRow) {
  SKIP_WITHOUT_RING();
  const Layout layout{1, 100, 48};
  const testing::StoreFiles store(layout, 90 * 48 + 20);
  const OpenFiles open(store);
  const SlotSources sources = open.sources(layout, PastEndOfFile::kFail);
  const std::vector<std::uint64_t> whole = {0, 1, 89, 85, 3};  // 85 shares a page with 89
  std::vector<std::uint8_t> out(whole.size() * 48);
  ASSERT_TRUE(read_through_ring(ring_or_skip(), sources, pending_rows(layout, whole), out.data(), {})
                  .ok());
  EXPECT_EQ(out, store.expected(whole));
  for (const std::vector<std::uint64_t>& ids :
       std::vector<std::vector<std::uint64_t>>{{90}, {85, 90}, {99}, {3, 95, 1}}) {
    std::vector<std::uint8_t> more(ids.size() * 48);
    const IoStatus status =
        read_through_ring(ring_or_skip(), sources, pending_rows(layout, ids), more.data(), {});
    ASSERT_FALSE(status.ok());
    EXPECT_FALSE(status.error().is_os());
    EXPECT_EQ(status.error().kind(), IoErrorKind::kUnexpectedEof);
    EXPECT_EQ(status.error().message(), kEofInsideBuffer);
  }
  EXPECT_EQ(ring_or_skip().in_flight(), 0u);
}

// Offsets past the largest off_t lie past every end: zeros, as positional reads give.
TEST(RingReadsTest, OffsetsNoFileReachesReadAsZeros) {
  SKIP_WITHOUT_RING();
  const Layout layout{1, 10, 64};
  const testing::StoreFiles store(layout);
  const OpenFiles open(store);
  const std::vector<PendingRow> rows = {{0, 64, 0},
                                        {0, std::uint64_t{INT64_MAX} - 10, 1},
                                        {0, std::uint64_t{INT64_MAX} + 100, 2}};
  std::vector<std::uint8_t> out(3 * 64, 0xEE);
  ASSERT_TRUE(read_through_ring(ring_or_skip(), open.sources(layout, PastEndOfFile::kZeros), rows,
                                out.data(), {})
                  .ok());
  std::vector<std::uint8_t> expected = store.expected({1});
  expected.resize(3 * 64, 0);
  EXPECT_EQ(out, expected);
}

// A read the system fails comes back with the system's code: a descriptor open for
// writing only refuses reads (EBADF).
TEST(RingReadsTest, TheSystemsErrorIsTheReadsError) {
  SKIP_WITHOUT_RING();
  const Layout layout{1, 100, 64};
  const testing::StoreFiles store(layout);
  std::vector<SourceFile> files;
  files.push_back(SourceFile{File::adopt(::open(store.path(0).c_str(), O_WRONLY)), FileMapping(), true});
  ASSERT_GE(files[0].file.fd(), 0);
  const SystemReader reader;
  const SlotSources sources{layout, files, &reader, PastEndOfFile::kZeros};
  const std::vector<std::uint64_t> ids = {1, 50, 2, 99};
  std::vector<std::uint8_t> out(ids.size() * 64);
  const IoStatus status =
      read_through_ring(ring_or_skip(), sources, pending_rows(layout, ids), out.data(), {});
  ASSERT_FALSE(status.ok());
  EXPECT_TRUE(status.error().is_os());
  EXPECT_EQ(status.error().os_code(), EBADF);
  EXPECT_EQ(ring_or_skip().in_flight(), 0u);
}

// A FIFO is no regular file: its rows are read positionally, which fails with ESPIPE
// rather than wait for a writer as a queued read of it would.
TEST(RingReadsTest, AFileThatIsNoRegularFileIsReadPositionally) {
  SKIP_WITHOUT_RING();
  const testing::TempDir dir;
  const std::string path = dir.path() + "/fifo";
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  IoResult<File> fifo = File::open_read_only(path);
  ASSERT_TRUE(fifo.ok());
  const int writer = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);  // the read would wait
  ASSERT_GE(writer, 0);
  std::vector<SourceFile> files;
  files.push_back(SourceFile{std::move(fifo).value(), FileMapping()});
  files[0].regular = files[0].file.is_regular();
  EXPECT_FALSE(files[0].regular);
  const Layout layout{1, 100, 64};
  const SystemReader reader;
  const SlotSources sources{layout, files, &reader, PastEndOfFile::kZeros};
  std::vector<std::uint8_t> out(2 * 64);
  const IoStatus status = read_through_ring(ring_or_skip(), sources,
                                            pending_rows(layout, {3, 70}), out.data(), {});
  ::close(writer);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().os_code(), ESPIPE);
}

// A pipe whose reads the ring queues as if it were a file (regular forced): its reads
// stay in flight until someone writes, as reads waiting for a slow disk do.
struct StalledSource {
  StalledSource() {
    if (::pipe(ends) != 0) throw std::runtime_error("pipe failed");
    files.push_back(SourceFile{File::adopt(ends[0]), FileMapping(), true});
  }
  ~StalledSource() {
    if (ends[1] >= 0) ::close(ends[1]);
  }
  // Writes enough for every read that is still waiting; false when nothing could be.
  bool release() {
    const std::vector<std::uint8_t> bytes(1 << 16, 0x55);
    return ::write(ends[1], bytes.data(), bytes.size()) > 0;
  }
  int ends[2];
  std::vector<SourceFile> files;
  SystemReader reader;
};

// Whatever ends a read early, it returns only once no read of its own can write into
// `out`: after it, bytes written into the pipe reach no slot, and the ring has nothing in
// flight.
TEST(RingReadsTest, AReadEndedEarlyLeavesNoReadWritingIntoItsOutput) {
  SKIP_WITHOUT_RING();
  enum class Ending { kStopped, kStopPollThrows };
  for (const Ending ending : {Ending::kStopped, Ending::kStopPollThrows}) {
    StalledSource stalled;
    const Layout layout{1, 1000, 64};
    const SlotSources sources{layout, stalled.files, &stalled.reader, PastEndOfFile::kZeros};
    std::vector<std::uint64_t> ids;
    for (std::uint64_t id = 0; id < 1000; id += 70) ids.push_back(id);  // a page each
    std::vector<std::uint8_t> out(ids.size() * 64, 0xEE);
    int polls = 0;
    const StopPoll poll = [&] {
      ++polls;
      if (ending == Ending::kStopPollThrows) throw std::runtime_error("leaving");
      return true;
    };
    const Clock::time_point start = Clock::now();
    if (ending == Ending::kStopped) {
      const IoStatus status =
          read_through_ring(ring_or_skip(), sources, pending_rows(layout, ids), out.data(), poll);
      ASSERT_FALSE(status.ok());
      EXPECT_EQ(status.error().kind(), IoErrorKind::kInterrupted);
      EXPECT_EQ(status.error().message(), READ_STOPPED);
    } else {
      EXPECT_THROW(
          read_through_ring(ring_or_skip(), sources, pending_rows(layout, ids), out.data(), poll),
          std::runtime_error);
    }
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(polls, 1);
    EXPECT_EQ(ring_or_skip().in_flight(), 0u);
    ASSERT_TRUE(stalled.release());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(out, std::vector<std::uint8_t>(ids.size() * 64, 0xEE));
  }
}

// A read that delivers part of its bytes is continued where it stopped, and one that
// delivers nothing ends the file: a pipe fed in pieces and then closed inside the row
// stands in for a file system whose reads come back short.
TEST(RingReadsTest, AShortReadIsContinuedAndAnEndInsideARowIsTheEndOfTheFile) {
  SKIP_WITHOUT_RING();
  for (const PastEndOfFile past_end : {PastEndOfFile::kZeros, PastEndOfFile::kFail}) {
    StalledSource piped;
    const Layout layout{1, 10, 1000};
    const SlotSources sources{layout, piped.files, &piped.reader, past_end};
    std::vector<std::uint8_t> sent;
    for (int i = 0; i < 700; ++i) sent.push_back(static_cast<std::uint8_t>(i * 7 + 1));
    std::thread writer([&] {
      for (std::size_t at = 0; at < sent.size(); at += 100) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (::write(piped.ends[1], sent.data() + at, 100) != 100) return;
      }
      ::close(piped.ends[1]);
      piped.ends[1] = -1;
    });
    std::vector<std::uint8_t> out(1000, 0xEE);
    const IoStatus status =
        read_through_ring(ring_or_skip(), sources, pending_rows(layout, {4}), out.data(), {});
    writer.join();
    if (past_end == PastEndOfFile::kZeros) {
      ASSERT_TRUE(status.ok()) << status.error().message();
      std::vector<std::uint8_t> expected = sent;
      expected.resize(1000, 0);
      EXPECT_EQ(out, expected);
    } else {
      ASSERT_FALSE(status.ok());
      EXPECT_EQ(status.error().kind(), IoErrorKind::kUnexpectedEof);
    }
  }
}

// The read rings of this process: the io_uring instances it has mapped (each maps its
// queues more than once, under one inode), since a ring keeps no descriptor.
int rings_mapped() {
  std::ifstream maps("/proc/self/maps");
  if (!maps) throw std::runtime_error("cannot read /proc/self/maps");
  std::set<std::string> inodes;
  for (std::string line; std::getline(maps, line);) {
    if (line.find("anon_inode:[io_uring]") == std::string::npos) continue;
    std::istringstream fields(line);
    std::string range, mode, offset, device, inode;
    fields >> range >> mode >> offset >> device >> inode;
    inodes.insert(inode);
  }
  return static_cast<int>(inodes.size());
}

// Each thread reads through a ring of its own, closed when the thread ends.
TEST(RingReadsTest, EveryThreadHasItsOwnRingClosedWhenItEnds) {
  SKIP_WITHOUT_RING();
  const Layout layout{2, 500, 100};
  const testing::StoreFiles store(layout);
  const OpenFiles open(store);
  const int before = rings_mapped();
  std::vector<std::uint8_t> out(4 * 100);
  const std::vector<std::uint64_t> ids = {7, 900, 8, 3};
  ReadRing* theirs = nullptr;
  bool read_ok = false;
  std::thread reader([&] {
    theirs = ReadRing::of_this_thread();
    read_ok = read_through_ring(*theirs, open.sources(layout, PastEndOfFile::kZeros),
                                pending_rows(layout, ids), out.data(), {})
                  .ok();
    EXPECT_EQ(rings_mapped(), before + 1);
  });
  reader.join();
  EXPECT_TRUE(read_ok);
  EXPECT_EQ(out, store.expected(ids));
  EXPECT_NE(theirs, &ring_or_skip());
  EXPECT_EQ(rings_mapped(), before);
}

// A forked child never uses its parent's ring (whose queues the parent keeps using): it
// sets up its own and reads exact rows, and so does the parent afterwards.
TEST(RingReadsTest, AForkedChildReadsThroughARingOfItsOwn) {
  SKIP_WITHOUT_RING();
  const Layout layout{2, 800, 128};
  const testing::StoreFiles store(layout);
  const OpenFiles open(store);
  const SlotSources sources = open.sources(layout, PastEndOfFile::kZeros);
  std::mt19937_64 random(3);
  const std::vector<std::uint64_t> ids = mixed_ids(random, 500, store.total_rows());
  ReadRing* parents = &ring_or_skip();
  std::vector<std::uint8_t> out(ids.size() * 128);
  ASSERT_TRUE(read_through_ring(*parents, sources, pending_rows(layout, ids), out.data(), {}).ok());

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int failed = 0;
    for (int round = 0; round < 3; ++round) {
      ReadRing* own = ReadRing::of_this_thread();
      std::vector<std::uint8_t> theirs(ids.size() * 128, 0);
      if (own == nullptr ||
          !read_through_ring(*own, sources, pending_rows(layout, ids), theirs.data(), {}).ok() ||
          theirs != store.expected(ids)) {
        failed = 1;
      }
    }
    ::_exit(failed);
  }
  std::vector<std::uint8_t> again(ids.size() * 128, 0);
  EXPECT_TRUE(read_through_ring(ring_or_skip(), sources, pending_rows(layout, ids), again.data(), {})
                  .ok());
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  EXPECT_EQ(&ring_or_skip(), parents);
  EXPECT_EQ(again, store.expected(ids));
}

// A ring keeps no descriptor that other code could close under it: a child that closes
// every descriptor but its files' (as a program that detaches does) reads on through the
// ring it had, and a read it could not finish would end rather than wait for ever.
TEST(RingReadsTest, ClosingEveryOtherDescriptorLeavesTheRingReading) {
  SKIP_WITHOUT_RING();
  const Layout layout{2, 800, 100};
  const testing::StoreFiles store(layout);
  const OpenFiles open(store);
  const SlotSources sources = open.sources(layout, PastEndOfFile::kZeros);
  std::mt19937_64 random(17);
  const std::vector<std::uint64_t> ids = mixed_ids(random, 300, store.total_rows());
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::alarm(20);  // a read that waits for ever ends the child, and fails the test
    int failed = 0;
    std::vector<std::uint8_t> first(ids.size() * 100, 0);
    ReadRing* own = ReadRing::of_this_thread();
    if (own == nullptr ||
        !read_through_ring(*own, sources, pending_rows(layout, ids), first.data(), {}).ok() ||
        first != store.expected(ids)) {
      failed |= 1;
    }
    for (int fd = 3; fd < 1024; ++fd) {
      if (fd != open.files[0].file.fd() && fd != open.files[1].file.fd()) ::close(fd);
    }
    std::vector<std::uint8_t> again(ids.size() * 100, 0);
    if (ReadRing::of_this_thread() != own ||
        !read_through_ring(*own, sources, pending_rows(layout, ids), again.data(), {}).ok() ||
        again != store.expected(ids)) {
      failed |= 2;
    }
    ::_exit(failed);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
}

}  // namespace
}  // namespace tarnwell
