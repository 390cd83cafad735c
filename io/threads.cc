// The signal mask of the module's threads, set in the creating thread around the start.
#include "io/threads.h"

#include <pthread.h>
#include <signal.h>

#include <utility>

namespace tarnwell {
namespace {

// Raised by the kernel on the thread whose instruction faulted; blocked, such a fault
// ends the process instead of reaching its handler.
constexpr int kFaultSignals[] = {SIGBUS, SIGSEGV, SIGFPE, SIGILL, SIGTRAP, SIGSYS};

// Gives the calling thread the mask of the module's threads for its lifetime, then puts
// back the mask it found.
class IoThreadMask {
 public:
  IoThreadMask() {
    sigset_t mask;
    sigfillset(&mask);
    for (const int signal : kFaultSignals) sigdelset(&mask, signal);
    // Fails only for an invalid first argument.
    set_ = pthread_sigmask(SIG_SETMASK, &mask, &saved_) == 0;
  }
  ~IoThreadMask() {
    if (set_) pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
  }
  IoThreadMask(const IoThreadMask&) = delete;
  IoThreadMask& operator=(const IoThreadMask&) = delete;

 private:
  sigset_t saved_;
  bool set_;
};

}  // namespace

std::thread start_io_thread(std::function<void()> body) {
  const IoThreadMask mask;
  return std::thread(std::move(body));
}

}  // namespace tarnwell
