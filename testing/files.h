// Test support shared by the core tests: a temporary directory removed with its contents
// (inside one folder per test program, which its children share), and small helpers that
// write files into it. Single-threaded use.
#ifndef TARNWELL_TESTING_FILES_H_
#define TARNWELL_TESTING_FILES_H_

#include <dirent.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "io/guarded_copy.h"

namespace tarnwell::testing {

// Removes a folder and everything below it; symbolic links are removed, not followed.
inline void remove_tree(const std::string& path) {
  if (path.empty()) return;
  if (DIR* dir = ::opendir(path.c_str())) {
    while (dirent* entry = ::readdir(dir)) {
      const std::string name = entry->d_name;
      if (name == "." || name == "..") continue;
      const std::string child = path + "/" + name;
      struct stat st;
      if (::lstat(child.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        remove_tree(child);
      } else {
        ::unlink(child.c_str());
      }
    }
    ::closedir(dir);
  }
  ::rmdir(path.c_str());
}

// The one folder under which a test program, and every child it starts, makes its
// temporary folders: $TMPDIR/tarnwell-test-XXXXXX, made before main() and removed with
// all it holds when the process that made it exits. A death test's child ends without
// running its fixtures' destructors (it dies, or leaves with _exit), and one run in the
// "threadsafe" style is the test program started again, which makes its fixtures anew;
// the child finds the folder through the environment it inherits and makes its own
// folders inside, so that what it leaves is removed by the parent.
class TempRoot {
 public:
  static constexpr const char* kVariable = "TARNWELL_TEST_TEMP_ROOT";

  TempRoot() {
    const char* inherited = std::getenv(kVariable);
    if (inherited != nullptr && *inherited != '\0') {
      path_ = inherited;
      return;
    }
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") +
                          "/tarnwell-test-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) return;
    path_ = pattern;
    ::setenv(kVariable, path_.c_str(), 1);
    owner_ = ::getpid();
  }
  // A forked child that exits through exit() runs this too: only the maker removes.
  ~TempRoot() {
    if (owner_ == ::getpid()) remove_tree(path_);
  }
  TempRoot(const TempRoot&) = delete;
  TempRoot& operator=(const TempRoot&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
  pid_t owner_ = -1;
};

// Made at start-up, before any test (and so any death test's child) runs.
inline const TempRoot temp_root;

class TempDir {
 public:
  TempDir() {
    std::string pattern = (temp_root.path().empty() ? std::string("/tmp") : temp_root.path()) +
                          "/dir-XXXXXX";
    const char* made = ::mkdtemp(pattern.data());
    path_ = made != nullptr ? made : "";
  }
  ~TempDir() { remove_tree(path_); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

  // Writes `bytes` to `name` inside the directory and returns its path.
  std::string write(const std::string& name, const std::string& bytes) const {
    std::ofstream out(file(name), std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return file(name);
  }

 private:
  std::string path_;
};

// Bytes whose value at offset i is a function of i alone, so any misplaced byte shows.
inline std::string patterned_bytes(std::size_t length, std::uint32_t seed = 0) {
  std::string bytes(length, '\0');
  for (std::size_t i = 0; i < length; ++i) {
    bytes[i] = static_cast<char>((i * 131 + (i >> 8) * 7 + seed) & 0xff);
  }
  return bytes;
}

// The number of descriptors this process has open.
inline int open_descriptor_count() {
  int count = 0;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    while (dirent* entry = ::readdir(dir)) {
      if (entry->d_name[0] != '.') ++count;
    }
    ::closedir(dir);
    --count;  // the descriptor of the listing itself
  }
  return count;
}

// Sets the ticks after which a read counts as slow while it lives. A slow read hands the
// rest of a request to the pool, which changes which reads and allocations a request
// makes: tests that look at those must not depend on how fast the machine (or a
// sanitizer build) happens to be, and tests of the hand-off make every read slow.
class SlowReadTicks {
 public:
  explicit SlowReadTicks(std::uint64_t ticks) : usual_(slow_read_ticks()) {
    guarded_copy_internal::set_slow_read_ticks(ticks);
  }
  ~SlowReadTicks() { guarded_copy_internal::set_slow_read_ticks(usual_); }
  SlowReadTicks(const SlowReadTicks&) = delete;
  SlowReadTicks& operator=(const SlowReadTicks&) = delete;

 private:
  std::uint64_t usual_;
};

// No read counts as slow.
struct NoSlowReads : SlowReadTicks {
  NoSlowReads() : SlowReadTicks(UINT64_MAX) {}
};

// Every read counts as slow.
struct EveryReadSlow : SlowReadTicks {
  EveryReadSlow() : SlowReadTicks(0) {}
};

}  // namespace tarnwell::testing

#endif  // TARNWELL_TESTING_FILES_H_
