// Tests of the guarded copy and its SIGBUS handler: a mapping of a file cut after it was
// mapped faults, and the copy reports where; faults that are not a guarded copy's pass on
// to the handler before (or end the process with SIGBUS); a handler put in front that
// re-raises, as Python's faulthandler does, still lets the copy recover, and this handler
// is put back in front of it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "io/file.h"
#include "io/file_mapping.h"
#include "io/guarded_copy.h"
#include "io/page_size.h"
#include "testing/files.h"
#include "testing/signals.h"

namespace tarnwell {
namespace {

using testing::TempDir;

// The system's page: a cut file faults from the first whole page past its end, and a
// handler maps over a fault page by page.
const std::size_t kPage = system_page_bytes();

// A file of `pages` patterned pages, mapped, then cut to `cut` bytes.
struct CutFile {
  CutFile(std::size_t pages, std::size_t cut)
      : content(testing::patterned_bytes(pages * kPage, 3)),
        path(dir.write("data.bin", content)),
        file(std::move(File::open_read_only(path)).value()),
        mapping(FileMapping::map(file)) {
    EXPECT_EQ(mapping.size(), pages * kPage);
    EXPECT_EQ(::truncate(path.c_str(), static_cast<off_t>(cut)), 0);
  }
  TempDir dir;
  std::string content;
  std::string path;
  File file;
  FileMapping mapping;
};

std::string bytes(const std::vector<std::uint8_t>& out, std::size_t from, std::size_t length) {
  return std::string(reinterpret_cast<const char*>(out.data()) + from, length);
}

TEST(GuardedCopyTest, CopiesEveryRowOfAnIntactMapping) {
  CutFile data(4, 4 * kPage);  // not cut at all
  std::vector<std::uint8_t> out(3 * 100);
  const std::vector<MappedCopy> copies = {{data.mapping.data() + 12000, out.data()},
                                          {data.mapping.data() + 0, out.data() + 100},
                                          {data.mapping.data() + 5000, out.data() + 200}};
  const CopyOutcome outcome = copy_from_mappings(copies, 100, CopyTiming::kUntimed);
  EXPECT_EQ(outcome.completed, 3u);
  EXPECT_FALSE(outcome.faulted);
  EXPECT_EQ(bytes(out, 0, 100), data.content.substr(12000, 100));
  EXPECT_EQ(bytes(out, 100, 100), data.content.substr(0, 100));
  EXPECT_EQ(bytes(out, 200, 100), data.content.substr(5000, 100));
}

// Pages wholly past the new end fault; the part of the last page past it reads as zeros.
TEST(GuardedCopyTest, AFileCutAfterMappingFaultsAtTheFirstRowPastItsLastPage) {
  CutFile data(4, kPage + 10);
  std::vector<std::uint8_t> out(4 * 100, 0xEE);
  const std::vector<MappedCopy> copies = {{data.mapping.data() + 100, out.data()},
                                          {data.mapping.data() + kPage, out.data() + 100},
                                          {data.mapping.data() + 3 * kPage, out.data() + 200},
                                          {data.mapping.data() + 0, out.data() + 300}};
  const CopyOutcome outcome = copy_from_mappings(copies, 100, CopyTiming::kUntimed);
  EXPECT_TRUE(outcome.faulted);
  EXPECT_EQ(outcome.completed, 2u);
  EXPECT_EQ(bytes(out, 0, 100), data.content.substr(100, 100));
  EXPECT_EQ(bytes(out, 100, 100), data.content.substr(kPage, 10) + std::string(90, '\0'));
  // The copy after the fault was not made.
  EXPECT_EQ(bytes(out, 300, 100), std::string(100, '\xEE'));

  // The handler stays armed: the next copy recovers the same way.
  const CopyOutcome again = copy_from_mappings(copies, 100, CopyTiming::kUntimed);
  EXPECT_TRUE(again.faulted);
  EXPECT_EQ(again.completed, 2u);
}

// Rows are copied in 64-byte blocks, plain ones ending in a block that overlaps the one
// before, streamed ones with an aligned middle and plainly copied ends: every length and
// every misalignment of the destination must give the row's bytes, and nothing beside
// the row may be written.
TEST(GuardedCopyTest, CopiesOfEveryAlignmentAndLengthHoldTheRowAndNothingMore) {
  CutFile data(4, 4 * kPage);
  const std::size_t lengths[] = {1, 15, 16, 63, 64, 65, 127, 128, 200, 2560};
  for (const CopyStores stores : {CopyStores::kCached, CopyStores::kStreamed}) {
    for (const std::size_t length : lengths) {
      for (std::size_t misalign = 0; misalign < 16; ++misalign) {
        std::vector<std::uint8_t> out(64 + 2 * length + 64, 0xEE);
        const std::size_t at = 32 + misalign;
        const std::vector<MappedCopy> copies = {{data.mapping.data() + 777, out.data() + at},
                                                {data.mapping.data() + 9000,
                                                 out.data() + at + length}};
        const CopyOutcome outcome =
            copy_from_mappings(copies, length, CopyTiming::kUntimed, nullptr, stores);
        ASSERT_EQ(outcome.completed, 2u);
        ASSERT_EQ(bytes(out, at, length), data.content.substr(777, length))
            << "length " << length << " misaligned by " << misalign;
        ASSERT_EQ(bytes(out, at + length, length), data.content.substr(9000, length));
        ASSERT_EQ(bytes(out, 0, at), std::string(at, '\xEE'));
        const std::size_t after = at + 2 * length;
        ASSERT_EQ(bytes(out, after, out.size() - after), std::string(out.size() - after, '\xEE'));
      }
    }
  }
}

// A fault in the middle of streamed stores is recovered as one in plain ones: the rows
// before it hold their bytes once the copy returns.
TEST(GuardedCopyTest, AStreamedCopyRecoversFromACutFile) {
  CutFile data(4, kPage + 10);
  std::vector<std::uint8_t> out(3 * 2048 + 1, 0xEE);
  const std::vector<MappedCopy> copies = {{data.mapping.data() + 0, out.data() + 1},
                                          {data.mapping.data() + 2 * kPage, out.data() + 2049},
                                          {data.mapping.data() + 100, out.data() + 4097}};
  const CopyOutcome outcome = copy_from_mappings(copies, 2048, CopyTiming::kUntimed, nullptr,
                                                 CopyStores::kStreamed);
  EXPECT_TRUE(outcome.faulted);
  EXPECT_EQ(outcome.completed, 1u);
  EXPECT_EQ(bytes(out, 1, 2048), data.content.substr(0, 2048));
  EXPECT_EQ(bytes(out, 4097, 2048), std::string(2048, '\xEE'));  // not reached
}

TEST(GuardedCopyTest, ManyThreadsRecoverFromFaultsAtOnce) {
  CutFile data(64, 8 * kPage);
  std::vector<std::thread> threads;
  std::vector<int> wrong(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      std::vector<std::uint8_t> out(64);
      for (int round = 0; round < 500; ++round) {
        const std::size_t page = static_cast<std::size_t>(round * 7 + t) % 64;
        const MappedCopy copy{data.mapping.data() + page * kPage, out.data()};
        const CopyOutcome outcome = copy_from_mappings({&copy, 1}, 64, CopyTiming::kUntimed);
        const bool inside = page < 8;
        if (outcome.faulted == inside || (inside && bytes(out, 0, 64) !=
                                                        data.content.substr(page * kPage, 64))) {
          ++wrong[t];
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong, std::vector<int>(8, 0));
}

// Runs `body` in a child forked now and returns its wait status (-1: no child). A failed
// assertion returns from `body`, and the child then ends with status 1 (gtest has printed
// the failure): returning into the test would run the rest of the binary a second time.
// A child that hangs is ended by SIGALRM after `seconds`.
int status_of_child(const std::function<void()>& body, unsigned seconds) {
  std::fflush(nullptr);  // nothing buffered before the fork is written twice
  const pid_t child = ::fork();
  if (child == 0) {
    ::alarm(seconds);
    body();
    std::fflush(nullptr);
    ::_exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child) return -1;
  return status;
}

// Sets the time after which a copy checks again that the handler is in front, and puts
// the usual millisecond back when it goes.
class HandlerCheckInterval {
 public:
  explicit HandlerCheckInterval(std::int64_t interval_ns) {
    guarded_copy_internal::set_handler_check_interval(interval_ns);
  }
  ~HandlerCheckInterval() { guarded_copy_internal::set_handler_check_interval(1'000'000); }
  HandlerCheckInterval(const HandlerCheckInterval&) = delete;
  HandlerCheckInterval& operator=(const HandlerCheckInterval&) = delete;
};

// A child forked while another thread checks that the handler is in front (which holds
// the install lock for a moment) makes guarded copies of its own: it must not inherit
// that lock held by a thread it does not have.
TEST(GuardedCopyTest, AChildForkedWhileTheHandlerIsCheckedCopies) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer does not follow fork() with threads";
#endif
  CutFile data(1, kPage);  // not cut
  const HandlerCheckInterval every_copy_checks(0);
  // Stopped and joined when the test leaves, by whatever path.
  const std::jthread checker([&](std::stop_token stop) {
    std::uint8_t out[64];
    const MappedCopy copy{data.mapping.data(), out};
    while (!stop.stop_requested()) copy_from_mappings({&copy, 1}, sizeof out, CopyTiming::kUntimed);
  });
  for (int fork_number = 0; fork_number < 100; ++fork_number) {
    const int status = status_of_child(
        [&] {
          std::uint8_t out[64] = {};
          const MappedCopy copy{data.mapping.data(), out};
          ASSERT_EQ(copy_from_mappings({&copy, 1}, sizeof out, CopyTiming::kUntimed).completed, 1u);
          ASSERT_EQ(std::memcmp(out, data.content.data(), sizeof out), 0);
        },
        2);
    ASSERT_NE(status, -1) << "fork " << fork_number << ": " << std::strerror(errno);
    ASSERT_FALSE(WIFSIGNALED(status)) << "fork " << fork_number << ": the child was ended by "
                                      << ::strsignal(WTERMSIG(status));
    ASSERT_EQ(WEXITSTATUS(status), 0) << "fork " << fork_number << ": the child failed";
  }
}

TEST(GuardedCopyTest, EveryCopyCountsAsSlowUnderAZeroBudget) {
  CutFile data(2, 2 * kPage);
  std::vector<std::uint8_t> out(2 * 16);
  const std::vector<MappedCopy> copies = {{data.mapping.data(), out.data()},
                                          {data.mapping.data() + 16, out.data() + 16}};
  {
    const testing::NoSlowReads resident;  // a preempted copy would count as slow otherwise
    EXPECT_EQ(copy_from_mappings(copies, 16, CopyTiming::kFirstCopiesSingly).completed, 2u);
  }
  CopyOutcome outcome;
  {
    const testing::EveryReadSlow slow;
    outcome = copy_from_mappings(copies, 16, CopyTiming::kFirstCopiesSingly);
  }
  EXPECT_TRUE(outcome.slow);
  EXPECT_EQ(outcome.completed, 1u);
  EXPECT_EQ(bytes(out, 0, 16), data.content.substr(0, 16));
}

// Past the first copies the clock is read once per group: a slow group stops the run
// after its last copy, and a short last group is timed too.
TEST(GuardedCopyTest, LaterCopiesAreTimedInGroups) {
  CutFile data(2, 2 * kPage);
  for (const std::size_t count : {std::size_t{3}, kTimedGroup, kTimedGroup + 3}) {
    std::vector<std::uint8_t> out(count * 16);
    std::vector<MappedCopy> copies;
    for (std::size_t i = 0; i < count; ++i) {
      copies.push_back({data.mapping.data() + 16 * i, out.data() + 16 * i});
    }
    const testing::EveryReadSlow slow;
    const CopyOutcome outcome = copy_from_mappings(copies, 16, CopyTiming::kInGroups);
    EXPECT_TRUE(outcome.slow) << count;
    EXPECT_EQ(outcome.completed, std::min(count, kTimedGroup)) << count;
    EXPECT_EQ(bytes(out, 0, 16 * outcome.completed), data.content.substr(0, 16 * outcome.completed));
  }
}

TEST(GuardedCopyTest, ARaisedStopFlagEndsTheRunAfterTheCurrentCopy) {
  CutFile data(2, 2 * kPage);
  const std::size_t count = 3 * kTimedGroup;
  std::vector<std::uint8_t> out(count * 16);
  std::vector<MappedCopy> copies;
  for (std::size_t i = 0; i < count; ++i) {
    copies.push_back({data.mapping.data() + 16 * i, out.data() + 16 * i});
  }
  std::atomic<bool> stop{false};
  EXPECT_EQ(copy_from_mappings(copies, 16, CopyTiming::kUntimed, &stop).completed, count);
  stop = true;
  const CopyOutcome outcome = copy_from_mappings(copies, 16, CopyTiming::kUntimed, &stop);
  EXPECT_EQ(outcome.completed, 1u);
  EXPECT_FALSE(outcome.slow || outcome.faulted);
}

// --- faults that are not the copy's -----------------------------------------------------

// Touches a page of `mapping` that the file no longer holds, outside any guarded copy.
[[noreturn]] void touch_outside_a_copy(const FileMapping& mapping) {
  volatile std::uint8_t sink = mapping.data()[3 * kPage];
  static_cast<void>(sink);
  std::_Exit(0);  // not reached: the touch faults
}

using GuardedCopyDeathTest = ::testing::Test;

TEST_F(GuardedCopyDeathTest, AFaultOutsideACopyEndsTheProcessWithSigbus) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        signal(SIGBUS, SIG_DFL);  // the disposition the handler finds in front of it
        ASSERT_TRUE(install_bus_fault_handler());
        CutFile data(4, kPage);
        touch_outside_a_copy(data.mapping);
      },
      ::testing::KilledBySignal(SIGBUS), "");
}

void exit_with_42(int, siginfo_t*, void*) { std::_Exit(42); }

TEST_F(GuardedCopyDeathTest, AFaultOutsideACopyGoesToTheHandlerInstalledBefore) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        // In this child the handler is installed afresh, after this one.
        struct sigaction before = {};
        before.sa_sigaction = exit_with_42;
        before.sa_flags = SA_SIGINFO;
        sigaction(SIGBUS, &before, nullptr);
        ASSERT_TRUE(install_bus_fault_handler());
        CutFile data(4, kPage);
        touch_outside_a_copy(data.mapping);
      },
      ::testing::ExitedWithCode(42), "");
}

// A handler that, like Python's faulthandler, puts back the handler it displaced and
// re-raises the signal with raise().
struct sigaction g_displaced;
volatile sig_atomic_t g_front_ran = 0;
void report_and_reraise(int signal, siginfo_t*, void*) {
  g_front_ran = 1;
  sigaction(signal, &g_displaced, nullptr);
  raise(signal);
}

bool bus_handler_is(void (*handler)(int, siginfo_t*, void*)) {
  struct sigaction current;
  sigaction(SIGBUS, nullptr, &current);
  return (current.sa_flags & SA_SIGINFO) && current.sa_sigaction == handler;
}

// Runs in a child of the death test below; ends the process one way or another.
[[noreturn]] void recover_behind_a_handler_in_front() {
  if (!install_bus_fault_handler()) std::_Exit(4);
  guarded_copy_internal::set_handler_check_interval(INT64_MAX);  // never put back
  CutFile data(4, kPage);
  struct sigaction front = {};
  front.sa_sigaction = report_and_reraise;
  front.sa_flags = SA_SIGINFO | SA_NODEFER | SA_ONSTACK;
  sigaction(SIGBUS, &front, &g_displaced);
  // The handler in front runs first and re-raises to this one.
  std::vector<std::uint8_t> out(8);
  const MappedCopy copy{data.mapping.data() + 2 * kPage, out.data()};
  if (!copy_from_mappings({&copy, 1}, 8, CopyTiming::kUntimed).faulted || !g_front_ran) std::_Exit(1);
  // Checked at the next copy, the handler is put back in front.
  sigaction(SIGBUS, &front, &g_displaced);
  guarded_copy_internal::set_handler_check_interval(0);
  copy_from_mappings({}, 8, CopyTiming::kUntimed);
  if (bus_handler_is(report_and_reraise)) std::_Exit(2);
  g_front_ran = 0;
  if (!copy_from_mappings({&copy, 1}, 8, CopyTiming::kUntimed).faulted || g_front_ran) std::_Exit(3);
  // A fault that is nobody's goes to the displaced handler, which re-raises; the
  // re-raise ends the process with SIGBUS instead of going round again.
  touch_outside_a_copy(data.mapping);
}

TEST_F(GuardedCopyDeathTest, AHandlerInFrontThatReRaisesStillLetsTheCopyRecover) {
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer holds a raised signal back until its own next delivery point instead
  // of running the handler inside raise(), so a handler that re-raises cannot hand a
  // fault on as it does in any other build.
  GTEST_SKIP() << "raise() does not deliver synchronously under ThreadSanitizer";
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(recover_behind_a_handler_in_front(), ::testing::KilledBySignal(SIGBUS), "");
}

// --- sharing SIGBUS with other handlers and with threads that block it -----------------

// What a library with a guarded reader of its own mapping does with a fault of it: jump
// out of its handler to the read's recovery point, or map a zero page over the faulting
// page and return, so the read is made again.
enum class OtherLibraryMode { kJumpsOut, kMapsAPage, kChainsBack, kDoesNothing };
const std::uint8_t* g_other_begin = nullptr;
std::size_t g_other_size = 0;
OtherLibraryMode g_other_mode = OtherLibraryMode::kJumpsOut;
sigjmp_buf* volatile g_other_recovery = nullptr;
struct sigaction g_other_displaced;

void other_library_handler(int signal, siginfo_t* info, void* context) {
  const auto* address = static_cast<const std::uint8_t*>(info->si_addr);
  const bool its_own = address >= g_other_begin && address < g_other_begin + g_other_size;
  if (its_own && g_other_mode == OtherLibraryMode::kJumpsOut && g_other_recovery != nullptr) {
    siglongjmp(*g_other_recovery, 1);
  }
  if (its_own && g_other_mode == OtherLibraryMode::kMapsAPage) {
    void* page = reinterpret_cast<void*>(reinterpret_cast<std::uintptr_t>(address) & ~(kPage - 1));
    ::mmap(page, kPage, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
    return;
  }
  if (its_own && g_other_mode == OtherLibraryMode::kDoesNothing) return;
  // Not its own (or it chains every fault): to the disposition it displaced, called
  // directly, as chaining libraries do.
  if (g_other_displaced.sa_flags & SA_SIGINFO) g_other_displaced.sa_sigaction(signal, info, context);
}

void install_other_library(OtherLibraryMode mode) {
  g_other_mode = mode;
  struct sigaction handler = {};
  handler.sa_sigaction = other_library_handler;
  handler.sa_flags = SA_SIGINFO | SA_NODEFER;
  sigaction(SIGBUS, &handler, &g_other_displaced);
}

// The other library's read of its byte at `offset`: the byte, or -1 when it faulted and
// the handler jumped out.
int other_library_read(std::size_t offset) {
  sigjmp_buf here;
  if (sigsetjmp(here, 1) != 0) {
    g_other_recovery = nullptr;
    return -1;
  }
  g_other_recovery = &here;
  const int value = static_cast<const volatile std::uint8_t*>(g_other_begin)[offset];
  g_other_recovery = nullptr;
  return value;
}

// Runs in a death-test child: the other library's handler installed before this one,
// three faults of its mapping, the first copy's own fault recovered between them. Exits
// 0 when every fault was handled by the library.
[[noreturn]] void other_library_handles_every_fault(OtherLibraryMode mode) {
  install_other_library(mode);
  if (!install_bus_fault_handler()) std::_Exit(4);
  CutFile ours(4, kPage);
  CutFile theirs(4, kPage);
  g_other_begin = theirs.mapping.data();
  g_other_size = theirs.mapping.size();
  const int expected = mode == OtherLibraryMode::kJumpsOut ? -1 : 0;
  std::vector<std::uint8_t> out(8);
  const MappedCopy copy{ours.mapping.data() + 2 * kPage, out.data()};
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (other_library_read(3 * kPage + 5) != expected) std::_Exit(10 + attempt);
    if (mode == OtherLibraryMode::kMapsAPage) {
      // The file mapped again over the page: the same address faults again.
      void* again = ::mmap(const_cast<std::uint8_t*>(g_other_begin), g_other_size, PROT_READ,
                           MAP_SHARED | MAP_FIXED, theirs.file.fd(), 0);
      if (again == MAP_FAILED) std::_Exit(5);
    }
    if (!copy_from_mappings({&copy, 1}, 8, CopyTiming::kUntimed).faulted) std::_Exit(20 + attempt);
  }
  std::_Exit(0);
}

TEST_F(GuardedCopyDeathTest, AHandlerBeforeThatJumpsOutHandlesEveryFaultOfItsOwn) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(other_library_handles_every_fault(OtherLibraryMode::kJumpsOut),
              ::testing::ExitedWithCode(0), "");
}

TEST_F(GuardedCopyDeathTest, AHandlerBeforeThatMapsAPageHandlesTheSameAddressAgain) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(other_library_handles_every_fault(OtherLibraryMode::kMapsAPage),
              ::testing::ExitedWithCode(0), "");
}

// A handler before this one that returns from a fault of its own without resolving it
// would be called again for ever: the process ends with SIGBUS instead.
TEST_F(GuardedCopyDeathTest, AHandlerBeforeThatReturnsUnresolvedEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ::alarm(10);  // going round for ever ends with SIGALRM instead
        install_other_library(OtherLibraryMode::kDoesNothing);
        if (!install_bus_fault_handler()) std::_Exit(4);
        CutFile theirs(4, kPage);
        g_other_begin = theirs.mapping.data();
        g_other_size = theirs.mapping.size();
        other_library_read(3 * kPage);
        std::_Exit(0);
      },
      ::testing::KilledBySignal(SIGBUS), "");
}

// A handler before this one that returns from a write fault of its own without resolving
// it: a read of the address cannot tell (the page reads well, or a read would not say),
// so the fault coming back unchanged, thousands of times in a row, ends the process.
TEST_F(GuardedCopyDeathTest, AWriteFaultReturnedUnresolvedEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ::alarm(20);  // going round for ever ends with SIGALRM instead
        install_other_library(OtherLibraryMode::kDoesNothing);
        if (!install_bus_fault_handler()) std::_Exit(4);
        TempDir dir;
        const std::string path = dir.write("writable.bin", std::string(4 * kPage, 'w'));
        const int fd = ::open(path.c_str(), O_RDWR);
        void* mapped = ::mmap(nullptr, 4 * kPage, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (fd < 0 || mapped == MAP_FAILED || ::ftruncate(fd, kPage) != 0) std::_Exit(5);
        g_other_begin = static_cast<const std::uint8_t*>(mapped);
        g_other_size = 4 * kPage;
        static_cast<volatile std::uint8_t*>(mapped)[3 * kPage] = 1;
        std::_Exit(0);
      },
      ::testing::KilledBySignal(SIGBUS), "");
}

// Two other libraries: one that jumps out of its handler, installed before this one, and
// one that chains every fault to the handler it displaced (this one), installed after.
// With this handler in front again, a fault of the first library's mapping goes to the
// second, comes back, and goes on to the first, which handles it.
struct sigaction g_chaining_displaced;
void chaining_handler(int signal, siginfo_t* info, void* context) {
  if (g_chaining_displaced.sa_flags & SA_SIGINFO) {
    g_chaining_displaced.sa_sigaction(signal, info, context);
  }
}

[[noreturn]] void fault_through_a_chaining_handler_to_the_first() {
  install_other_library(OtherLibraryMode::kJumpsOut);
  if (!install_bus_fault_handler()) std::_Exit(4);
  struct sigaction chaining = {};
  chaining.sa_sigaction = chaining_handler;
  chaining.sa_flags = SA_SIGINFO | SA_NODEFER;
  sigaction(SIGBUS, &chaining, &g_chaining_displaced);
  check_fault_routing_now();  // this handler in front of the chaining one
  CutFile theirs(4, kPage);
  g_other_begin = theirs.mapping.data();
  g_other_size = theirs.mapping.size();
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (other_library_read(3 * kPage) != -1) std::_Exit(10 + attempt);
  }
  std::_Exit(0);
}

TEST_F(GuardedCopyDeathTest, AFaultHandedBackGoesOnToTheHandlerDisplacedBefore) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(fault_through_a_chaining_handler_to_the_first(), ::testing::ExitedWithCode(0), "");
}

// After the first library's handler jumped out of a fault passed to it, a SIGBUS sent
// from deeper in the stack than that fault is passed on like any other (here through the
// library to a handler that notes it), not taken for one raised inside a handler.
volatile sig_atomic_t g_noted = 0;
void note_signal(int, siginfo_t*, void*) { g_noted = g_noted + 1; }

// Raises SIGBUS `depth` frames down, each frame's locals written, as code's are.
int raise_from_depth(int depth) {
  volatile char frame[256];
  for (char& byte : const_cast<char(&)[256]>(frame)) byte = static_cast<char>(depth);
  if (depth > 0) return raise_from_depth(depth - 1) + frame[0];
  return ::raise(SIGBUS);
}

[[noreturn]] void send_from_deeper_after_a_jump_out() {
  struct sigaction noting = {};
  noting.sa_sigaction = note_signal;
  noting.sa_flags = SA_SIGINFO;
  sigaction(SIGBUS, &noting, nullptr);
  install_other_library(OtherLibraryMode::kJumpsOut);  // chains what is not its own
  if (!install_bus_fault_handler()) std::_Exit(4);
  CutFile theirs(4, kPage);
  g_other_begin = theirs.mapping.data();
  g_other_size = theirs.mapping.size();
  if (other_library_read(3 * kPage) != -1) std::_Exit(10);
  raise_from_depth(50);
  std::_Exit(g_noted == 1 ? 0 : 11);
}

TEST_F(GuardedCopyDeathTest, ASignalSentAfterAHandlerJumpedOutIsPassedOn) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "raise() does not deliver synchronously under ThreadSanitizer";
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(send_from_deeper_after_a_jump_out(), ::testing::ExitedWithCode(0), "");
}

// A handler installed after this one that hands every fault back to the handler it
// displaced, this one, by calling it: once this handler is in front again, a fault that
// is nobody's would go round the two for ever; it ends the process with SIGBUS instead.
TEST_F(GuardedCopyDeathTest, AFaultHandedBackByAChainingHandlerEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        signal(SIGBUS, SIG_DFL);
        if (!install_bus_fault_handler()) std::_Exit(4);
        install_other_library(OtherLibraryMode::kChainsBack);
        check_fault_routing_now();  // this handler in front again, the other behind it
        CutFile data(4, kPage);
        touch_outside_a_copy(data.mapping);
      },
      ::testing::KilledBySignal(SIGBUS), "");
}

// The kernel ends the process for a fault of a thread that blocks SIGBUS: a copy opens it
// for itself, and blocks it again afterwards. Runs in a death-test child.
[[noreturn]] void copy_on_threads_that_block_sigbus() {
  if (!install_bus_fault_handler()) std::_Exit(4);
  guarded_copy_internal::set_handler_check_interval(INT64_MAX);  // a thread's first copy asks
  CutFile data(4, kPage);
  std::vector<std::uint8_t> out(8);
  const MappedCopy cut{data.mapping.data() + 2 * kPage, out.data()};
  const MappedCopy whole{data.mapping.data(), out.data()};
  sigset_t bus;
  sigemptyset(&bus);
  sigaddset(&bus, SIGBUS);
  std::thread reader([&] {
    // Blocked before its first copy; then, after copies with SIGBUS open, blocked again
    // before a read that checks first.
    for (int round = 0; round < 2; ++round) {
      pthread_sigmask(SIG_BLOCK, &bus, nullptr);
      if (round == 1) check_fault_routing_now();
      for (int copy = 0; copy < 3; ++copy) {
        if (!copy_from_mappings({&cut, 1}, 8, CopyTiming::kUntimed).faulted) std::_Exit(1);
        const std::vector<int> blocked = testing::blocked_on_this_thread();
        if (std::find(blocked.begin(), blocked.end(), SIGBUS) == blocked.end()) std::_Exit(2);
      }
      pthread_sigmask(SIG_UNBLOCK, &bus, nullptr);
      copy_from_mappings({&whole, 1}, 8, CopyTiming::kUntimed);
    }
  });
  reader.join();
  std::_Exit(0);
}

TEST_F(GuardedCopyDeathTest, ACopyOnAThreadThatBlocksSigbusRecovers) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(copy_on_threads_that_block_sigbus(), ::testing::ExitedWithCode(0), "");
}

// Another disposition put in place right before a read that checks first (the periodic
// check never comes here): the handler is put back in front and recovers the copy. Runs
// in a death-test child.
[[noreturn]] void copy_after_a_disposition_change(const struct sigaction& other) {
  if (!install_bus_fault_handler()) std::_Exit(4);
  guarded_copy_internal::set_handler_check_interval(INT64_MAX);
  CutFile data(4, kPage);
  std::vector<std::uint8_t> out(8);
  const MappedCopy cut{data.mapping.data() + 2 * kPage, out.data()};
  sigaction(SIGBUS, &other, nullptr);
  check_fault_routing_now();
  if (!copy_from_mappings({&cut, 1}, 8, CopyTiming::kUntimed).faulted) std::_Exit(1);
  std::_Exit(0);
}

class DispositionBeforeACheckedCopyTest : public ::testing::TestWithParam<int> {};

TEST_P(DispositionBeforeACheckedCopyTest, IsPutBehindTheHandler) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct sigaction other = {};
  if (GetParam() == 2) {
    other.sa_sigaction = exit_with_42;
    other.sa_flags = SA_SIGINFO;
  } else {
    other.sa_handler = GetParam() == 0 ? SIG_DFL : SIG_IGN;
  }
  EXPECT_EXIT(copy_after_a_disposition_change(other), ::testing::ExitedWithCode(0), "");
}

INSTANTIATE_TEST_SUITE_P(DefaultIgnoredOrAHandler, DispositionBeforeACheckedCopyTest,
                         ::testing::Values(0, 1, 2));

}  // namespace
}  // namespace tarnwell
