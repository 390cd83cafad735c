// Test support for thread counts: the threads of this process as /proc lists them, for
// tests that check a call leaves no thread of its own behind.
#ifndef TARNWELL_TESTING_THREADS_H_
#define TARNWELL_TESTING_THREADS_H_

#include <dirent.h>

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

}  // namespace tarnwell::testing

#endif  // TARNWELL_TESTING_THREADS_H_
