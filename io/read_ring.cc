// The thread's read ring, on liburing where the build has it (TARNWELL_HAVE_LIBURING),
// and a process without rings where it does not.
#include "io/read_ring.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "io/fork_generation.h"

#if TARNWELL_HAVE_LIBURING
#include <liburing.h>
#endif

namespace tarnwell {

#if TARNWELL_HAVE_LIBURING

namespace {

// Lets io_uring_register find the ring by its registered index (Linux 6.3 on; older
// kernels refuse it, and the index is then released when the thread ends).
constexpr unsigned kRegisterUseRegisteredRing = 1U << 31;

}  // namespace

struct ReadRing::Kernel {
  io_uring ring;
  std::uint64_t generation = 0;  // the fork_generation() it was set up in
  bool set_up = false;
  bool registered = false;  // reached through the thread's table of rings, no descriptor

  Kernel() = default;
  Kernel(const Kernel&) = delete;
  Kernel& operator=(const Kernel&) = delete;
  // In a child this unmaps only the child's copy: the parent's ring lives on, and the
  // child's thread has no registered rings.
  ~Kernel() {
    if (!set_up) return;
    if (registered) {
      io_uring_rsrc_update update;
      std::memset(&update, 0, sizeof update);
      update.offset = static_cast<unsigned>(ring.enter_ring_fd);
      static_cast<void>(::syscall(__NR_io_uring_register, ring.enter_ring_fd,
                                  IORING_UNREGISTER_RING_FDS | kRegisterUseRegisteredRing,
                                  &update, 1));
    }
    io_uring_queue_exit(&ring);  // with no descriptor left, it only unmaps
  }
};

namespace {

// Reads in flight at once. Measured on this machine's disk with fio: 4 KiB random reads
// reach their best between queue depths 32 and 128.
constexpr unsigned kDepth = 128;
// Entries of the submission queue: the reads, a cancel, and a timeout where the kernel
// takes waits with a timeout as entries of their own.
constexpr unsigned kEntries = 2 * kDepth;
// The tag of the cancel that abandon() submits; read tags are the caller's.
constexpr std::uint64_t kCancelTag = UINT64_MAX;

enum Availability : int { kUnknown, kAvailable, kUnavailable };
std::atomic<int> availability{kUnknown};

bool turned_off_by_environment() {
  const char* value = std::getenv("TARNWELL_IO_URING");
  return value != nullptr && std::strcmp(value, "0") == 0;
}

// Whether a failed setup says that this process may never have a ring: the system
// refuses the call (seccomp, kernel.io_uring_disabled), does not know it, or knows too
// old a version of it. Other failures (memory, descriptors) may pass.
bool refused_for_good(int error) {
  return error == EPERM || error == EACCES || error == ENOSYS || error == EINVAL ||
         error == EOPNOTSUPP;
}

// Sets up `ring` with the fewest wake-ups the kernel offers: completions are processed
// only when this thread waits for them (newer kernels), else without interrupting it.
// A kernel refuses flags it does not know with EINVAL. Returns 0 or -errno.
int set_up_kernel_ring(io_uring* ring) {
  const unsigned flag_sets[] = {IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN,
                                IORING_SETUP_COOP_TASKRUN, 0};
  int status = -EINVAL;
  for (unsigned flags : flag_sets) {
    io_uring_params params;
    std::memset(&params, 0, sizeof params);
    params.flags = flags;
    status = io_uring_queue_init_params(kEntries, ring, &params);
    if (status != -EINVAL) break;
  }
  return status;
}

// Whether the kernel knows reads (5.6 on). The probe goes through io_uring_register,
// which a seccomp profile may refuse while it allows the setup.
bool reads_supported(io_uring* ring) {
  io_uring_probe* probe = io_uring_get_probe_ring(ring);
  if (probe == nullptr) return false;
  const bool supported = io_uring_opcode_supported(probe, IORING_OP_READ) != 0;
  io_uring_free_probe(probe);
  return supported;
}

// Whether a no-op can be submitted and waited for.
bool round_trip_works(io_uring* ring) {
  io_uring_sqe* entry = io_uring_get_sqe(ring);
  if (entry == nullptr) return false;
  io_uring_prep_nop(entry);
  io_uring_cqe* completion = nullptr;
  int status;
  do {
    status = io_uring_submit_and_wait(ring, 1);
  } while (status == -EINTR);
  if (status < 0 || io_uring_peek_cqe(ring, &completion) != 0 || completion == nullptr) {
    return false;
  }
  const bool done = completion->res == 0;
  io_uring_cqe_seen(ring, completion);
  return done;
}

thread_local std::unique_ptr<ReadRing> this_thread_ring;

}  // namespace

ReadRing::ReadRing(std::unique_ptr<Kernel> kernel, unsigned depth)
    : kernel_(std::move(kernel)), depth_(depth) {}

ReadRing::~ReadRing() { abandon(); }

// A ring set up in an older fork generation is a copy inherited from the parent, whose
// queues the parent still uses.
bool ReadRing::inherited() const { return kernel_->generation != fork_generation(); }

bool ReadRing::known_unavailable() {
  return availability.load(std::memory_order_relaxed) == kUnavailable;
}

ReadRing* ReadRing::set_up() {
  static std::once_flag first_use;
  std::call_once(first_use, [] {
    if (turned_off_by_environment()) {
      availability.store(kUnavailable, std::memory_order_relaxed);
      return;
    }
  });
  if (known_unavailable()) return nullptr;

  auto kernel = std::make_unique<Kernel>();
  kernel->generation = fork_generation();
  const int status = set_up_kernel_ring(&kernel->ring);
  if (status < 0) {
    if (refused_for_good(-status)) availability.store(kUnavailable, std::memory_order_relaxed);
    return nullptr;
  }
  kernel->set_up = true;
  // The ring is registered in the thread's own table of rings and its descriptor closed:
  // other code of the process can then neither close the ring under the thread (as a
  // program that closes every descriptor it does not know of does when it detaches) nor
  // have the ring's number given to another file meanwhile. A ring whose descriptor was
  // closed could no longer be waited on, with its reads still in flight. Kernels before
  // 5.18 cannot register rings: the process then reads without them.
  if (!reads_supported(&kernel->ring) || io_uring_register_ring_fd(&kernel->ring) < 0) {
    availability.store(kUnavailable, std::memory_order_relaxed);
    return nullptr;
  }
  kernel->registered = true;
  ::close(kernel->ring.ring_fd);
  kernel->ring.ring_fd = -1;
  if (!round_trip_works(&kernel->ring)) {
    availability.store(kUnavailable, std::memory_order_relaxed);
    return nullptr;
  }
  availability.store(kAvailable, std::memory_order_relaxed);
  return new ReadRing(std::move(kernel), kDepth);
}

ReadRing* ReadRing::of_this_thread() {
  if (known_unavailable()) return nullptr;
  std::unique_ptr<ReadRing>& mine = this_thread_ring;
  // Held, it is on the stack below: even inherited, it stays until its holder has left.
  if (mine && mine->held_) return nullptr;
  if (mine && mine->inherited()) mine.reset();
  if (!mine) {
    ReadRing* made = set_up();
    if (made == nullptr) return nullptr;
    mine.reset(made);
  }
  return mine.get();
}

void ReadRing::queue_read(int fd, std::uint8_t* buffer, std::uint32_t length,
                          std::uint64_t offset, std::uint64_t tag) {
  // Never null: the queue has room for twice the depth, and every wait() submits.
  io_uring_sqe* entry = io_uring_get_sqe(&kernel_->ring);
  io_uring_prep_read(entry, fd, buffer, length, offset);
  io_uring_sqe_set_data64(entry, tag);
  ++in_flight_;
}

unsigned ReadRing::queued() const { return io_uring_sq_ready(&kernel_->ring); }

int ReadRing::submit() { return io_uring_submit(&kernel_->ring); }

int ReadRing::wait(std::span<RingCompletion> finished, int timeout_ms) {
  io_uring* ring = &kernel_->ring;
  io_uring_cqe* first = nullptr;
  __kernel_timespec timeout;
  timeout.tv_sec = timeout_ms / 1000;
  timeout.tv_nsec = static_cast<long long>(timeout_ms % 1000) * 1000000;
  const int status = io_uring_submit_and_wait_timeout(ring, &first, 1, &timeout, nullptr);
  // A timeout, a signal, or a completion queue momentarily full: whatever has finished
  // is handed out, and the caller comes back.
  if (status < 0 && status != -ETIME && status != -EINTR && status != -EAGAIN &&
      status != -EBUSY) {
    return status;
  }
  unsigned head;
  unsigned seen = 0;
  int written = 0;
  io_uring_cqe* completion;
  io_uring_for_each_cqe(ring, head, completion) {
    if (static_cast<std::size_t>(written) == finished.size()) break;
    ++seen;
    const std::uint64_t tag = io_uring_cqe_get_data64(completion);
    if (tag == kCancelTag) continue;
    finished[static_cast<std::size_t>(written++)] = {tag, completion->res};
    --in_flight_;
  }
  io_uring_cq_advance(ring, seen);
  return written;
}

void ReadRing::abandon() {
  if (in_flight_ == 0) return;
  if (inherited()) {
    in_flight_ = 0;
    return;
  }
  io_uring* ring = &kernel_->ring;
  // Reads not started yet end at once with -ECANCELED; a read already waiting for the
  // disk may not be cancelable, and is waited for. Kernels before 5.19 refuse a cancel
  // of every request (EINVAL): then every read is waited for.
  if (io_uring_sqe* entry = io_uring_get_sqe(ring)) {
    io_uring_prep_cancel64(entry, 0, IORING_ASYNC_CANCEL_ANY);
    io_uring_sqe_set_data64(entry, kCancelTag);
  }
  std::array<RingCompletion, 64> ignored;
  while (in_flight_ > 0) {
    // Returning before every read has ended would let the kernel write into buffers
    // their owner may already have freed: nothing but the reads ending ends this wait.
    if (wait(ignored, 100) < 0) {
      const timespec pause{0, 1000000};
      ::nanosleep(&pause, nullptr);
    }
  }
}

#else  // no liburing: the process reads without rings

struct ReadRing::Kernel {};

ReadRing::ReadRing(std::unique_ptr<Kernel> kernel, unsigned depth)
    : kernel_(std::move(kernel)), depth_(depth) {}
ReadRing::~ReadRing() = default;
bool ReadRing::inherited() const { return false; }
bool ReadRing::known_unavailable() { return true; }
ReadRing* ReadRing::set_up() { return nullptr; }
ReadRing* ReadRing::of_this_thread() { return nullptr; }
void ReadRing::queue_read(int, std::uint8_t*, std::uint32_t, std::uint64_t, std::uint64_t) {}
unsigned ReadRing::queued() const { return 0; }
int ReadRing::submit() { return -ENOSYS; }
int ReadRing::wait(std::span<RingCompletion>, int) { return -ENOSYS; }
void ReadRing::abandon() {}

#endif

}  // namespace tarnwell
