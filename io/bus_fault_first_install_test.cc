// A SIGBUS that arrives the moment the module's handler has first been put in place,
// before anything else happens on the installing thread. The test executable defines
// sigaction() itself, in front of the C library's, so that it can raise SIGBUS right
// after the call that installs the handler returns, as a signal sent by another thread
// at that moment would arrive. That is why this test has an executable of its own.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>

#include "io/guarded_copy.h"

namespace {

using SigactionFunction = int (*)(int, const struct sigaction*, struct sigaction*);

// Set while the next install of a SIGBUS handler is to be followed by a SIGBUS at once.
std::atomic<bool> g_raise_after_install{false};
std::atomic<int> g_received{0};

void count_sigbus(int, siginfo_t*, void*) { g_received.fetch_add(1); }

}  // namespace

extern "C" int sigaction(int signal, const struct sigaction* action, struct sigaction* old) {
  static const auto real = reinterpret_cast<SigactionFunction>(::dlsym(RTLD_NEXT, "sigaction"));
  const int result = real(signal, action, old);
  if (result == 0 && signal == SIGBUS && action != nullptr &&
      g_raise_after_install.exchange(false)) {
    ::raise(SIGBUS);
  }
  return result;
}

namespace tarnwell {
namespace {

// In a child, whose first install it is: another library's handler is in place, and a
// SIGBUS is sent the moment the module's handler goes in front of it. The signal must
// reach that library's handler, as every later one does. Exits 0 when both did.
[[noreturn]] void install_and_receive_at_once() {
  struct sigaction theirs = {};
  theirs.sa_sigaction = count_sigbus;
  theirs.sa_flags = SA_SIGINFO;
  if (sigaction(SIGBUS, &theirs, nullptr) != 0) std::_Exit(2);
  g_raise_after_install.store(true);
  if (!install_bus_fault_handler()) std::_Exit(3);
  if (g_raise_after_install.load()) std::_Exit(4);  // no install was made: nothing tested
  if (g_received.load() != 1) std::_Exit(5);
  ::raise(SIGBUS);
  std::_Exit(g_received.load() == 2 ? 0 : 6);
}

TEST(BusFaultFirstInstallTest, ASignalRightAfterTheHandlerIsInPlaceGoesToTheHandlerBefore) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "raise() does not deliver synchronously under ThreadSanitizer";
#endif
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) install_and_receive_at_once();
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_FALSE(WIFSIGNALED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace tarnwell
