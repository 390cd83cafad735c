// The fork counter: a child handler of pthread_atfork, registered once.
#include "io/fork_generation.h"

#include <atomic>

#include <pthread.h>

namespace tarnwell {
namespace {

std::atomic<std::uint64_t> generation{0};

void count_fork_in_child() { generation.fetch_add(1, std::memory_order_relaxed); }

}  // namespace

std::uint64_t fork_generation() {
  // Registered before the first caller reads the count, so no fork after that read goes
  // uncounted.
  static const bool registered = [] {
    ::pthread_atfork(nullptr, nullptr, count_fork_in_child);
    return true;
  }();
  static_cast<void>(registered);
  return generation.load(std::memory_order_relaxed);
}

}  // namespace tarnwell
