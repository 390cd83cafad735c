// A thread's submission queue of the kernel (io_uring): one thread keeps many positional
// reads in flight at once, where a blocking read keeps one. Rows that must come from the
// disk are read through it, so that the device sees a deep queue from a single thread
// instead of one request per blocked pool thread.
//
// Each thread has a ring of its own, set up on first use and closed when the thread ends;
// a ring is never used across fork(): a child sets up its own. A ring serves one batch of
// reads at a time (read_through_ring holds it): its tags and abandon() span every read in
// it. Where the process cannot
// have one (a build without liburing, TARNWELL_IO_URING=0 in the environment, or the
// system refusing io_uring, as container seccomp profiles and kernel.io_uring_disabled
// do), of_this_thread() answers null and the caller reads another way. That is decided
// once for the process, on the first use.
#ifndef TARNWELL_IO_READ_RING_H_
#define TARNWELL_IO_READ_RING_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace tarnwell {

// A read the ring has finished: the tag it was queued with, and its result: the bytes
// delivered (0 at or past the end of the file), or -errno.
struct RingCompletion {
  std::uint64_t tag;
  std::int32_t result;
};

class ReadRing {
 public:
  // The calling thread's ring, or null where the process reads without one (see above),
  // the ring cannot be set up now (the system refused memory or a descriptor: asked
  // again next time), or a batch of this thread holds it: a read made by code that the
  // holder's stop check ran (a signal handler), nested inside the holder's read, which
  // must read another way, never taking the holder's completions or cancelling its reads.
  // Never shared with another thread. Throws std::bad_alloc when this process refuses the
  // memory of the ring's bookkeeping.
  static ReadRing* of_this_thread();

  // Marks the ring held by one batch of reads for as long as it lives (see
  // of_this_thread). Requires: the ring not held already.
  class Hold {
   public:
    explicit Hold(ReadRing& ring) : ring_(ring) { ring_.held_ = true; }
    ~Hold() { ring_.held_ = false; }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

   private:
    ReadRing& ring_;
  };
  bool held() const { return held_; }

  // Whether this process reads through rings: false once they were found unavailable.
  // Asks nothing of the system.
  static bool known_unavailable();

  ~ReadRing();
  ReadRing(const ReadRing&) = delete;
  ReadRing& operator=(const ReadRing&) = delete;

  // Reads that may be in flight at once.
  unsigned depth() const { return depth_; }
  // Reads queued or submitted whose completion has not been handed out yet.
  unsigned in_flight() const { return in_flight_; }

  // Queues a read of `length` bytes at `offset` of the open file `fd` into `buffer`,
  // which must stay valid until the read's completion has been handed out (or abandon()
  // has returned). The next wait() submits it. Requires in_flight() < depth().
  void queue_read(int fd, std::uint8_t* buffer, std::uint32_t length, std::uint64_t offset,
                  std::uint64_t tag);

  // Reads queued and not yet submitted.
  unsigned queued() const;

  // Submits what is queued. Returns how many reads were submitted, or -errno: EINTR,
  // EAGAIN or EBUSY leave what was not submitted queued for the next call, any other
  // error makes the caller abandon its reads.
  int submit();

  // Submits what is queued, then waits until at least one read has finished or
  // `timeout_ms` has passed, and writes the finished reads to `finished` (up to its
  // size). Returns how many it wrote: 0 when the time passed first or a signal
  // interrupted the wait; or -errno when the system refused to submit or wait, in which
  // case the reads stay in flight as they were (the caller abandons them).
  int wait(std::span<RingCompletion> finished, int timeout_ms);

  // Asks the kernel to cancel every read in flight, then waits for all of them: once
  // this returns, no read of this ring writes into any buffer. For leaving a batch early
  // (an error, a stop, an exception). In a child forked while the reads were in flight
  // it only forgets them: they are the parent's, which waits for them itself, and the
  // queues are shared with the parent, which a cancel written here would corrupt.
  void abandon();

 private:
  struct Kernel;  // the liburing ring
  ReadRing(std::unique_ptr<Kernel> kernel, unsigned depth);
  static ReadRing* set_up();
  bool inherited() const;

  std::unique_ptr<Kernel> kernel_;
  unsigned depth_;
  unsigned in_flight_ = 0;
  bool held_ = false;
};

}  // namespace tarnwell

#endif  // TARNWELL_IO_READ_RING_H_
