// Test support for thread counts: the threads of this process as /proc lists them, for
// tests that check a call leaves no thread of its own behind.
#ifndef TARNWELL_TESTING_THREADS_H_
#define TARNWELL_TESTING_THREADS_H_

#include <dirent.h>

#include <chrono>
#include <thread>

namespace tarnwell::testing {

// The threads of this process.
inline int thread_count() {
  int count = 0;
  if (DIR* dir = ::opendir("/proc/self/task")) {
    while (dirent* entry = ::readdir(dir)) {
      if (entry->d_name[0] != '.') ++count;
    }
    ::closedir(dir);
  }
  return count;
}

// The threads of this process once those already joined have left /proc: a join returns
// as soon as the ending thread has cleared its id, which is before the system unlists the
// thread (a moment on a machine, milliseconds under qemu's user-mode emulation), so a
// count taken right after a join can still include it. Counts again until the count is
// `expected` or less, or a few seconds have passed, and returns the last count: a thread
// left running stays counted. Nothing signals the unlisting, hence the short sleeps.
inline int settled_thread_count(int expected) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  int count = thread_count();
  while (count > expected && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    count = thread_count();
  }
  return count;
}

}  // namespace tarnwell::testing

#endif  // TARNWELL_TESTING_THREADS_H_
