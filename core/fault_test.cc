// Tests of handling_foreign_exception: true inside a catch-all for the unwind of a thread
// ended by pthread_exit(), false for C++ exceptions of any type.
#include "core/fault.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <new>
#include <optional>
#include <stdexcept>
#include <thread>

namespace tarnwell {
namespace {

// What handling_foreign_exception() said in the catch-all that `end` passed through;
// nullopt when the handler never ran.
template <typename End>
std::optional<bool> seen_in_catch_all(End end) {
  std::optional<bool> seen;
  std::thread thread([&] {
    try {
      end();
    } catch (...) {
      seen = handling_foreign_exception();
      if (*seen) throw;
    }
  });
  thread.join();
  return seen;
}

TEST(HandlingForeignExceptionTest, TrueForAThreadEndedByPthreadExit) {
  EXPECT_EQ(seen_in_catch_all([] { pthread_exit(nullptr); }), true);
}

TEST(HandlingForeignExceptionTest, FalseForCppExceptions) {
  EXPECT_EQ(seen_in_catch_all([] { throw std::bad_alloc(); }), false);
  EXPECT_EQ(seen_in_catch_all([] { throw InternalFault("broken"); }), false);
  EXPECT_EQ(seen_in_catch_all([] { throw 42; }), false);
}

}  // namespace
}  // namespace tarnwell
