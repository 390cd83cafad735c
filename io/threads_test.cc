// Tests of start_io_thread: the mask a new thread runs with from its start, whatever the
// creating thread's own mask, and the creating thread's mask left as it was.
#include "io/threads.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <initializer_list>
#include <thread>
#include <vector>

#include "testing/signals.h"

namespace tarnwell {
namespace {

using testing::blocked_on_this_thread;
using testing::expect_io_thread_mask;

struct CallerMask {
  const char* name;
  std::vector<int> blocked;  // what the creating thread blocks
};

class StartIoThreadTest : public ::testing::TestWithParam<CallerMask> {};

TEST_P(StartIoThreadTest, NewThreadBlocksAsynchronousSignalsAndCallerKeepsItsMask) {
  // A thread of its own creates, so that this test's own mask is never changed.
  std::vector<int> caller_before, caller_after, started;
  std::thread creator([&] {
    sigset_t mask;
    sigemptyset(&mask);
    for (const int signal : GetParam().blocked) sigaddset(&mask, signal);
    ASSERT_EQ(pthread_sigmask(SIG_SETMASK, &mask, nullptr), 0);
    caller_before = blocked_on_this_thread();
    std::thread thread = start_io_thread([&] { started = blocked_on_this_thread(); });
    caller_after = blocked_on_this_thread();
    thread.join();
  });
  creator.join();
  EXPECT_EQ(caller_before, GetParam().blocked);
  EXPECT_EQ(caller_after, caller_before);
  expect_io_thread_mask(started);
}

INSTANTIATE_TEST_SUITE_P(
    CallerMasks, StartIoThreadTest,
    ::testing::Values(CallerMask{"nothing_blocked", {}},
                      // A fault signal the creator blocks is open on the new thread all the same.
                      CallerMask{"some_blocked", {SIGHUP, SIGBUS, SIGUSR2}},
                      CallerMask{"faults_blocked", {SIGILL, SIGTRAP, SIGBUS, SIGFPE, SIGSEGV,
                                                    SIGSYS}}),
    [](const ::testing::TestParamInfo<CallerMask>& info) { return info.param.name; });

}  // namespace
}  // namespace tarnwell
