// Test support for signal masks: the signals a mask blocks as a list, read from the
// calling thread or from /proc for a thread found by name, and the check that a mask is
// the one every thread the module starts must run with.
#ifndef TARNWELL_TESTING_SIGNALS_H_
#define TARNWELL_TESTING_SIGNALS_H_

#include <gtest/gtest.h>

#include <dirent.h>
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace tarnwell::testing {

// Signals sent to a process from outside (a terminal, a parent, a timer): each must be
// blocked on the module's threads.
inline constexpr int kAsynchronousSignals[] = {SIGINT,  SIGTERM, SIGCHLD, SIGWINCH, SIGUSR1,
                                               SIGUSR2, SIGHUP,  SIGQUIT, SIGALRM,  SIGPIPE};
// Signals raised on the thread that faults: each must stay open there.
inline constexpr int kFaultSignals[] = {SIGBUS, SIGSEGV, SIGFPE, SIGILL, SIGTRAP, SIGSYS};

// The signals `mask` blocks, in increasing order.
inline std::vector<int> blocked_in(const sigset_t& mask) {
  std::vector<int> blocked;
  for (int signal = 1; signal < NSIG; ++signal) {
    if (sigismember(&mask, signal) == 1) blocked.push_back(signal);
  }
  return blocked;
}

// The signals the calling thread blocks.
inline std::vector<int> blocked_on_this_thread() {
  sigset_t mask;
  sigemptyset(&mask);
  pthread_sigmask(SIG_BLOCK, nullptr, &mask);
  return blocked_in(mask);
}

// The signals the thread of this process named `name` blocks, read from its SigBlk line
// (a hexadecimal mask, bit s - 1 for signal s); nullopt when no thread has that name.
inline std::optional<std::vector<int>> blocked_on_thread_named(const std::string& name) {
  DIR* tasks = ::opendir("/proc/self/task");
  if (tasks == nullptr) return std::nullopt;
  std::optional<std::vector<int>> found;
  while (dirent* entry = ::readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    const std::string task = std::string("/proc/self/task/") + entry->d_name;
    std::string comm;
    std::getline(std::ifstream(task + "/comm"), comm);
    if (comm != name) continue;
    std::ifstream status(task + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("SigBlk:", 0) != 0) continue;
      const std::uint64_t bits = std::stoull(line.substr(7), nullptr, 16);
      found.emplace();
      for (int signal = 1; signal <= 64; ++signal) {
        if (bits >> (signal - 1) & 1) found->push_back(signal);
      }
    }
    break;
  }
  ::closedir(tasks);
  return found;
}

// Expects `blocked` to be the mask of a thread the module started.
inline void expect_io_thread_mask(const std::vector<int>& blocked) {
  const auto is_blocked = [&](int signal) {
    return std::find(blocked.begin(), blocked.end(), signal) != blocked.end();
  };
  for (const int signal : kAsynchronousSignals) {
    EXPECT_TRUE(is_blocked(signal)) << "signal " << signal << " is open";
  }
  for (const int signal : kFaultSignals) {
    EXPECT_FALSE(is_blocked(signal)) << "signal " << signal << " is blocked";
  }
}

}  // namespace tarnwell::testing

#endif  // TARNWELL_TESTING_SIGNALS_H_
