// The read engine. A run of request positions is read by one thread: the rows its files'
// mappings cover are copied in request order (output written front to back), the rest
// are collected and read positionally, sorted by file and offset. Jobs share only the
// read-only sources, their disjoint output slots and FirstError.
#include "io/read_engine.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <sys/resource.h>
#include <sys/stat.h>

#include "core/thread_annotations.h"
#include "io/fork_generation.h"
#include "io/guarded_copy.h"
#include "io/page_size.h"
#include "io/pool.h"
#include "io/read_ring.h"
#include "io/ring_reads.h"

namespace tarnwell {
namespace {

// Requests up to this many rows, and bytes, start on the calling thread. Measured here:
// resident rows of 128 bytes copy at about 70 ns each on one thread, and 4,096 of them
// took 1.4 ms when handed to two pool jobs (waking them, and waiting for them to be
// scheduled, costs more than the copy); a megabyte of wide rows is where a second
// processor starts to pay for the hand-off.
constexpr std::uint64_t kInlineRows = 8192;
constexpr std::uint64_t kInlineBytes = std::uint64_t{1} << 20;

// A larger request that starts on the pool runs one of its first-round jobs on the
// calling thread, which would otherwise only wait: one worker fewer to wake, and no
// thread more than processors (measured: 65,536 rows of 128 bytes in 2.0–2.3 ms instead of
// 2.5–3.6). Up to this many rows and bytes only, since the calling thread does not ask
// its StopPoll while it copies: resident rows copy at 40 to 100 ns each here, and fresh
// output memory is first touched at a few GB/s, so a share stays within tens of
// milliseconds; a share whose pages are on the disk stops at its first read that waited.
constexpr std::uint64_t kCallerCopiesRows = 262144;
constexpr std::uint64_t kCallerCopiesBytes = std::uint64_t{64} << 20;

// Requests of 2 up to this many rows ask first whether their first row's page is in
// memory. A request whose pages must come from the disk mostly has all of them there,
// and finding that out by reading the first row costs one disk wait before the rest are
// handed to the pool: for a few rows that wait is most of the request's time (measured:
// 16 cold rows took 1.7 times as long). The question costs under a microsecond; one row
// asks nothing, since it waits once either way.
constexpr std::uint64_t kProbedRows = 256;

// Requests of at least this many rows make sure, at their start, that a fault of theirs
// reaches the SIGBUS handler (check_fault_routing_now: two system calls, measured here at
// 0.4 µs, under 2% of such a request); smaller ones rely on the periodic check, which
// costs nothing per request: the check would add 12% to a request of 16 rows.
constexpr std::uint64_t kRoutingCheckedRows = 256;

// Outputs of at least this many bytes are written with non-temporal stores
// (io/row_copy.h), twice a core's second-level cache here. Measured with rows of 2,560
// bytes from resident pages into a reused output: level up to 2.6 MB (1,024 rows in
// 220 µs either way), and streamed stores ahead from there on (4,096 rows: 1.6–2.9 ms
// against 3.0–3.3 ms; 65,536 rows: 27 ms against 36 ms).
constexpr std::uint64_t kStreamedBytes = std::uint64_t{2} << 20;

// Rows handed to copy_from_mappings at once; their copy list lives on the stack.
constexpr std::size_t kCopyBlock = 256;

// The first I/O error met by any job of one read. Once one is recorded the other jobs
// stop early: the read fails whatever they read.
class FirstError {
 public:
  bool failed() const { return failed_.load(std::memory_order_relaxed); }
  // Set once the read has failed or was stopped: the reads left are not wanted.
  const std::atomic<bool>* failed_flag() const { return &failed_; }

  void record(IoError error) {
    MutexLock lock(mutex_);
    if (!first_) first_.emplace(std::move(error));
    failed_.store(true, std::memory_order_relaxed);
  }

  // A job could not get the memory it reads with. Carried to the caller as a flag, not
  // as the exception itself: an exception escaping a job on a dedicated thread arrives
  // as a scoped-thread fault, and memory refused must read as memory refused.
  void record_out_of_memory() {
    MutexLock lock(mutex_);
    out_of_memory_ = true;
    failed_.store(true, std::memory_order_relaxed);
  }

  // The caller asked the read to stop.
  void record_stopped() {
    MutexLock lock(mutex_);
    stopped_ = true;
    failed_.store(true, std::memory_order_relaxed);
  }

  // The calling thread found itself in a child forked by its StopPoll's code. Takes no
  // lock: a job in the parent may have held it at the fork.
  void record_forked() {
    forked_.store(true, std::memory_order_relaxed);
    failed_.store(true, std::memory_order_relaxed);
  }
  bool forked() const { return forked_.load(std::memory_order_relaxed); }

  // Called after every job has ended.
  bool stopped() {
    MutexLock lock(mutex_);
    return stopped_;
  }

  // Called after every job has ended.
  bool out_of_memory() {
    MutexLock lock(mutex_);
    return out_of_memory_;
  }

  // Called after every job has ended.
  std::optional<IoError> take() {
    MutexLock lock(mutex_);
    return std::move(first_);
  }

 private:
  std::atomic<bool> failed_{false};
  std::atomic<bool> forked_{false};
  Mutex mutex_;
  std::optional<IoError> first_ GUARDED_BY(mutex_);
  bool out_of_memory_ GUARDED_BY(mutex_) = false;
  bool stopped_ GUARDED_BY(mutex_) = false;
};

// Everything the reads of one request share. Lives on the caller's stack: run_all
// returns only after every job has ended.
struct Request {
  const SlotSources& sources;
  const std::uint64_t* ids;
  std::uint8_t* out;
  FirstError& errors;
  const StopPoll& should_stop;  // the caller's; may be empty
  // For kFail: the bytes of each file that its mapping may serve in this request (null:
  // the whole mapping). A mapping reads zeros, not an end of file, in the part of its
  // last page past a file that has shrunk.
  const std::uint64_t* mapped_limits;
  CopyStores stores;  // how rows copied from mappings are stored

  bool mapped(std::uint64_t file, std::uint64_t offset, std::uint64_t width) const {
    const FileMapping& mapping = sources.files[file].mapping;
    if (!mapping.covers(offset, width)) return false;
    return mapped_limits == nullptr || offset + width <= mapped_limits[file];
  }
};

// The positions of the request one thread reads: either `count` consecutive positions
// from `first`, or the `count` positions listed at `listed`.
struct Run {
  const std::uint64_t* listed;
  std::uint64_t first;
  std::size_t count;

  std::uint64_t position(std::size_t i) const { return listed ? listed[i] : first + i; }
  Run slice(std::size_t from, std::size_t n) const {
    return listed ? Run{listed + from, 0, n} : Run{nullptr, first + from, n};
  }
};

// What a run stopped by a slow read left: positions it had taken up (listed), and the
// part of the run it had not reached yet (kept as a run, since listing a large request's
// remainder would cost memory per row).
struct Leftover {
  std::vector<std::uint64_t> listed;
  Run tail{nullptr, 0, 0};
  // Of a first-round job: the positions no job had claimed yet when it stopped (see
  // Claims), which it took so that the disk jobs read them instead.
  Run unclaimed{nullptr, 0, 0};

  bool empty() const { return listed.empty() && tail.count == 0 && unclaimed.count == 0; }
};

// The positions of a first round, handed out in blocks of consecutive positions to
// whichever job asks next. A worker woken late (tens of microseconds here) then takes
// fewer blocks instead of leaving the others waiting for a share fixed in advance: a
// request of 512 rows of 2,560 bytes took as long on two jobs as on one, because the
// woken worker began its half when the calling thread had nearly finished its own.
class Claims {
 public:
  Claims(std::uint64_t count, std::uint64_t block) : count_(count), block_(block) {}

  // The next block, or an empty run once every position is claimed.
  Run next() {
    const std::uint64_t first = next_.fetch_add(block_, std::memory_order_relaxed);
    if (first >= count_) return Run{nullptr, 0, 0};
    return Run{nullptr, first, static_cast<std::size_t>(std::min(block_, count_ - first))};
  }

  // Every position not claimed yet, which no later next() hands out.
  Run rest() {
    const std::uint64_t first = next_.exchange(count_, std::memory_order_relaxed);
    if (first >= count_) return Run{nullptr, 0, 0};
    return Run{nullptr, first, static_cast<std::size_t>(count_ - first)};
  }

 private:
  const std::uint64_t count_;
  const std::uint64_t block_;
  std::atomic<std::uint64_t> next_{0};
};

// Bytes of rows a job claims at once: about 20 µs of copying resident rows, few enough
// claims that asking costs nothing beside them.
constexpr std::uint64_t kClaimBytes = 64 * 1024;
constexpr std::uint64_t kMinClaimRows = 16;

// Tells a read that was slow because its thread waited (for the disk: a page fault or a
// read that had to fetch its page) from one that was slow because its thread lost the
// processor to another: only a wait gives the processor up of the thread's own accord.
// On a busy machine preemption is common, and taking it for the disk would hand resident
// rows to pool jobs that only add hand-offs (and fail a small request where no thread can
// be started). Asking costs a system call: a long run counts its switches at its start,
// a short one only at its first slow read, which it therefore cannot judge and takes for
// preemption; its next slow read is judged. Under a zero time budget (tests, to reach the
// paths of pages not in memory) every slow read is taken for a wait.
class WaitWatch {
 public:
  explicit WaitWatch(std::size_t rows)
      : every_slow_read_waited_(slow_read_ticks() == 0),
        switches_(rows >= kWatchedRows && !every_slow_read_waited_ ? voluntary_switches()
                                                                   : kUnknown) {}

  // Called after a slow read: whether the thread waited since the count was last taken.
  bool waited() {
    if (every_slow_read_waited_) return true;
    const std::uint64_t now = voluntary_switches();
    if (now == kUnknown) return true;
    const bool waited = switches_ != kUnknown && now != switches_;
    switches_ = now;
    return waited;
  }

 private:
  static constexpr std::size_t kWatchedRows = 256;
  static constexpr std::uint64_t kUnknown = UINT64_MAX;

  static std::uint64_t voluntary_switches() {
    struct rusage usage;
    if (::getrusage(RUSAGE_THREAD, &usage) != 0) return kUnknown;
    return static_cast<std::uint64_t>(usage.ru_nvcsw);
  }

  bool every_slow_read_waited_;
  std::uint64_t switches_;
};

// Sorts rows by file, then offset: a counting pass over the files when they are few
// beside the rows, then a stable radix sort of each file's rows by offset.
void sort_pending(std::vector<PendingRow>& rows, std::uint64_t file_count) {
  const std::size_t n = rows.size();
  if (n < 2) return;
  std::vector<PendingRow> sorted(n);
  if (file_count <= 4 * static_cast<std::uint64_t>(n) + 256) {
    std::vector<std::size_t> next(file_count + 1, 0);
    for (const PendingRow& row : rows) ++next[row.file + 1];
    for (std::uint64_t f = 0; f < file_count; ++f) next[f + 1] += next[f];
    for (const PendingRow& row : rows) sorted[next[row.file]++] = row;
  } else {
    sorted = rows;
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const PendingRow& a, const PendingRow& b) { return a.file < b.file; });
  }
  rows.swap(sorted);

  // Least significant digit first; each pass is stable. At most 11 bits per digit,
  // spread evenly over the bits the largest offset of the file needs.
  std::array<std::size_t, 2048> slots;
  for (std::size_t begin = 0; begin < n;) {
    std::size_t end = begin;
    std::uint64_t largest = 0;
    bool in_order = true;
    for (; end < n && rows[end].file == rows[begin].file; ++end) {
      largest = std::max(largest, rows[end].offset);
      if (end > begin && rows[end].offset < rows[end - 1].offset) in_order = false;
    }
    if (!in_order) {
      const unsigned bits = static_cast<unsigned>(std::bit_width(largest));
      const unsigned passes = (bits + 10) / 11;
      const unsigned digit_bits = (bits + passes - 1) / passes;
      const std::uint64_t mask = (std::uint64_t{1} << digit_bits) - 1;
      PendingRow* from = rows.data() + begin;
      PendingRow* to = sorted.data() + begin;
      for (unsigned pass = 0; pass < passes; ++pass) {
        const unsigned shift = pass * digit_bits;
        std::fill_n(slots.begin(), mask + 1, std::size_t{0});
        for (std::size_t i = 0; i < end - begin; ++i) ++slots[(from[i].offset >> shift) & mask];
        std::size_t sum = 0;
        for (std::size_t d = 0; d <= mask; ++d) sum += std::exchange(slots[d], sum);
        for (std::size_t i = 0; i < end - begin; ++i) {
          to[slots[(from[i].offset >> shift) & mask]++] = from[i];
        }
        std::swap(from, to);
      }
      if (from != rows.data() + begin) std::copy_n(from, end - begin, rows.data() + begin);
    }
    begin = end;
  }
}

bool is_end_of_file(const IoError& error) {
  return !error.is_os() && error.kind() == IoErrorKind::kUnexpectedEof;
}

IoError end_of_file_error() { return IoError::core(IoErrorKind::kUnexpectedEof, kEofInsideBuffer); }

// Reads sorted rows positionally. The rows inside one page are served by one read into
// `window` at the page's start that stops at the end of the last of them: copying out of
// the page cache, not the call, dominates a read, so bytes nobody asked for are not
// read. A row that crosses the end of its page is read on its own, straight into its
// slot. With `left`, stops after a read that waited and lists the positions of the rows
// it has not read there.
IoStatus read_pending(const Request& request, const std::vector<PendingRow>& rows,
                      std::uint8_t* window, Leftover* left, WaitWatch& watch) {
  const SlotSources& sources = request.sources;
  const PositionalReader& reader = *sources.reader;
  const std::uint64_t width = sources.layout.width;
  const bool zeros_past_end = sources.past_end == PastEndOfFile::kZeros;
  const std::uint64_t page_bytes = system_page_bytes();
  const std::uint64_t page_mask = ~(page_bytes - 1);

  const std::uint64_t slow = slow_read_ticks();
  std::uint64_t last = left ? read_clock_ticks() : 0;
  std::size_t next = 0;
  while (next < rows.size()) {
    if (request.errors.failed()) return {};
    const File& file = sources.files[rows[next].file].file;
    // The rows [next, page_end) of the page at `base`, and the end of the last row among
    // them that lies inside the page (0: none does).
    const std::uint64_t base = rows[next].offset & page_mask;
    std::size_t page_end = next;
    std::uint64_t inside_end = 0;
    for (; page_end < rows.size(); ++page_end) {
      if (rows[page_end].file != rows[next].file) break;
      const std::uint64_t offset = rows[page_end].offset;
      if ((offset & page_mask) != base) break;
      if (offset - base + width <= page_bytes) inside_end = offset - base + width;
    }

    // A short read is the end of the file only once a read delivers nothing.
    std::size_t delivered = 0;  // bytes of the window that hold file content
    while (delivered < inside_end) {
      IoResult<std::size_t> got = reader.read_at(
          file, {window + delivered, static_cast<std::size_t>(inside_end - delivered)},
          base + delivered);
      if (!got.ok()) return std::move(got).error();
      if (got.value() == 0) break;
      delivered += got.value();
    }

    for (std::size_t i = next; i < page_end; ++i) {
      const std::uint64_t in_page = rows[i].offset - base;
      std::uint8_t* slot = request.out + rows[i].position * width;
      if (in_page + width <= page_bytes) {
        const std::size_t present =
            delivered > in_page ? std::min<std::size_t>(width, delivered - in_page) : 0;
        if (present < width && !zeros_past_end) return end_of_file_error();
        std::memcpy(slot, window + in_page, present);
        std::memset(slot + present, 0, width - present);
      } else {
        // Cleared first: an exact read that meets the end of the file leaves the rest
        // of its buffer untouched.
        if (zeros_past_end) std::memset(slot, 0, width);
        IoStatus status = reader.read_exact_at(file, {slot, width}, rows[i].offset);
        if (!status.ok() && !(zeros_past_end && is_end_of_file(status.error()))) return status;
      }
    }
    next = page_end;

    if (left != nullptr && next < rows.size()) {
      std::uint64_t now = read_clock_ticks();
      if (now - last >= slow) {
        if (watch.waited()) {
          for (std::size_t i = next; i < rows.size(); ++i) left->listed.push_back(rows[i].position);
          return {};
        }
        now = read_clock_ticks();  // asking is no part of the next read's time
      }
      last = now;
    }
  }
  return {};
}

// Reads the rows of `run`. Rows its files' mappings cover are copied from them; the
// rest are read positionally at the end. With `left` (a first-round read), stops after a
// read that waited and leaves there every row it has not read.
// `watch` belongs to the job; `job_start`: whether this run begins its job's reads, whose
// first copies are timed one by one.
IoStatus read_run(const Request& request, Run run, Leftover* left, WaitWatch& watch,
                  bool job_start = true) {
  const SlotSources& sources = request.sources;
  const std::uint64_t width = sources.layout.width;
  std::vector<PendingRow> pending;
  std::array<MappedCopy, kCopyBlock> copies;
  std::array<std::size_t, kCopyBlock> copied_item;  // the run item of each copy

  for (std::size_t begin = 0; begin < run.count;) {
    if (request.errors.failed()) return {};
    const std::size_t end = std::min(run.count, begin + kCopyBlock);
    std::size_t filled = 0;
    for (std::size_t i = begin; i < end; ++i) {
      const std::uint64_t position = run.position(i);
      const RowLocation at = sources.layout.locate(request.ids[position]);
      if (request.mapped(at.shard, at.byte_offset, width)) {
        copies[filled] = {sources.files[at.shard].mapping.data() + at.byte_offset,
                          request.out + position * width};
        copied_item[filled++] = i;
      } else {
        pending.push_back({at.shard, at.byte_offset, position});
      }
    }
    CopyTiming timing = left == nullptr             ? CopyTiming::kUntimed
                        : begin == 0 && job_start ? CopyTiming::kFirstCopiesSingly
                                                  : CopyTiming::kInGroups;
    for (std::size_t done = 0; done < filled;) {  // copies of this block holding their rows
      const CopyOutcome outcome =
          copy_from_mappings({copies.data() + done, filled - done}, width, timing,
                             request.errors.failed_flag(), request.stores);
      done += outcome.completed;
      if (request.errors.failed()) return {};
      if (outcome.faulted) {
        // The file no longer holds that page, or the disk cannot read it: the rows of
        // this block from there on are read positionally, which sees either as a value.
        for (std::size_t c = done; c < filled; ++c) {
          const std::uint64_t position = run.position(copied_item[c]);
          const RowLocation at = sources.layout.locate(request.ids[position]);
          pending.push_back({at.shard, at.byte_offset, position});
        }
        break;
      }
      if (outcome.slow && watch.waited()) {
        // The pages are not in memory: leave what is left to the pool, whose jobs wait
        // for the disk in parallel.
        for (std::size_t c = done; c < filled; ++c) {
          left->listed.push_back(run.position(copied_item[c]));
        }
        for (const PendingRow& row : pending) left->listed.push_back(row.position);
        left->tail = run.slice(end, run.count - end);
        return {};
      }
      timing = CopyTiming::kInGroups;
    }
    begin = end;
  }

  if (pending.empty() || request.errors.failed()) return {};
  sort_pending(pending, sources.files.size());
  auto window = std::make_unique_for_overwrite<std::uint8_t[]>(system_page_bytes());
  return read_pending(request, pending, window.get(), left, watch);
}

// One job of the second round: its runs in order (it may take parts of several), read
// to the end however long each read waits.
void run_job(const Request& request, const std::vector<Run>& runs) {
  try {
    WaitWatch unwatched(0);  // consulted only by a read that may stop early
    for (const Run& run : runs) {
      IoStatus status = read_run(request, run, nullptr, unwatched);
      if (!status.ok()) {
        request.errors.record(std::move(status).error());
        return;
      }
    }
  } catch (const std::bad_alloc&) {
    request.errors.record_out_of_memory();
  }
}

// Runs `jobs` by run_all, asking the request's StopPoll while they run.
void run_jobs(const Request& request, std::vector<Job> jobs, CallerRole role) {
  if (!request.should_stop) return run_all(std::move(jobs), {}, role);
  const ForkWatch fork_watch;
  run_all(
      std::move(jobs),
      [&request, &fork_watch] {
        bool stop;
        try {
          stop = request.should_stop();
        } catch (...) {
          // The caller is leaving (its thread is being ended): the running jobs stop at
          // their next row, as for a stop, rather than read their whole share first.
          if (fork_watch.forked()) {
            request.errors.record_forked();
          } else {
            request.errors.record_stopped();
          }
          throw;
        }
        // A handler it ran forked: in the child the jobs are the parent's, and run_all
        // leaves them to it.
        if (fork_watch.forked()) {
          request.errors.record_forked();
          return true;
        }
        if (stop) request.errors.record_stopped();
        return stop;
      },
      role);
}

// Spreads the positions of `runs`, taken in order, over at most max(max_jobs, 1) pool
// jobs of consecutive positions and waits for them.
void run_on_pool(const Request& request, const std::vector<Run>& runs, std::uint64_t max_jobs) {
  std::uint64_t total = 0;
  for (const Run& run : runs) total += run.count;
  const JobPlan plan = plan_jobs(total, max_jobs);
  std::vector<std::vector<Run>> parts(static_cast<std::size_t>(plan.jobs));
  std::size_t job = 0;
  std::uint64_t room = plan.per_job;  // positions the current job can still take
  for (const Run& run : runs) {
    for (std::size_t taken = 0; taken < run.count;) {
      if (room == 0) {
        ++job;
        room = plan.per_job;
      }
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(room, run.count - taken));
      parts[job].push_back(run.slice(taken, n));
      taken += n;
      room -= n;
    }
  }
  std::vector<Job> jobs;
  jobs.reserve(parts.size());
  for (const std::vector<Run>& part : parts) {
    jobs.push_back([&request, &part] { run_job(request, part); });
  }
  run_jobs(request, std::move(jobs), CallerRole::kWaits);
}

// A first-round job: claims blocks until none is left, and stops at a slow read that
// waited, taking every position not claimed yet along with what it left.
void run_claiming_job(const Request& request, Claims& claims, std::uint64_t expected_rows,
                      Leftover* left) {
  try {
    WaitWatch watch(expected_rows);
    bool job_start = true;
    for (Run run = claims.next(); run.count != 0; run = claims.next()) {
      if (request.errors.failed()) return;
      IoStatus status = read_run(request, run, left, watch, job_start);
      job_start = false;
      if (!status.ok()) {
        request.errors.record(std::move(status).error());
        return;
      }
      if (!left->empty()) {
        left->unclaimed = claims.rest();
        return;
      }
    }
  } catch (const std::bad_alloc&) {
    request.errors.record_out_of_memory();
  }
}

// The first round of a request too large for the calling thread: `jobs` jobs claim its
// positions in blocks (see Claims); what each left after a slow read is appended to
// `leftovers`.
void run_first_round(const Request& request, std::uint64_t count, std::uint64_t jobs_wanted,
                     std::vector<Leftover>* leftovers, CallerRole role) {
  const std::uint64_t width = std::max<std::uint64_t>(request.sources.layout.width, 1);
  Claims claims(count, std::max(kMinClaimRows, kClaimBytes / width));
  const JobPlan plan = plan_jobs(count, jobs_wanted);
  leftovers->resize(static_cast<std::size_t>(plan.jobs));
  std::vector<Job> jobs;
  jobs.reserve(leftovers->size());
  for (Leftover& left : *leftovers) {
    jobs.push_back([&request, &claims, expected = plan.per_job, left = &left] {
      run_claiming_job(request, claims, expected, left);
    });
  }
  run_jobs(request, std::move(jobs), role);
}

// Jobs that copy resident rows: about one per processor, since more only add hand-offs
// (at least two, so that a larger request is never read by a single job).
std::uint64_t copying_jobs(std::uint64_t max_jobs) {
  static const std::uint64_t processors =
      std::max<std::uint64_t>(2, std::thread::hardware_concurrency());
  return std::min(std::max<std::uint64_t>(max_jobs, 1), processors);
}

// Jobs that wait for the disk: as many as allowed, for their waits to overlap, but no
// more than the pool has workers. A call of more jobs than that runs every job on a
// thread started for it (a pool made small by TARNWELL_POOL_WORKERS under the default 32
// `threads`): each request would start and end threads, where the workers, as many as
// the pool's size allows, wait in parallel too.
std::uint64_t disk_jobs(std::uint64_t max_jobs) {
  const std::uint64_t allowed = std::max<std::uint64_t>(max_jobs, 1);
  const std::uint64_t workers = pool_job_limit();  // 0: no pool, threads of their own
  return workers == 0 ? allowed : std::min(allowed, workers);
}

// Reads the positions of `runs` from the disk: through the calling thread's ring where
// the process has one and the reads are the system's own, else on up to
// disk_jobs(max_jobs) pool jobs, which wait for the disk in parallel.
void read_from_disk(const Request& request, const std::vector<Run>& runs,
                    std::uint64_t max_jobs) {
  // Null too while a read further up this thread's stack holds the ring: this read was
  // made by code its stop check ran, and reads on the pool.
  ReadRing* ring =
      request.sources.reader->system_reads() ? ReadRing::of_this_thread() : nullptr;
  if (ring == nullptr) return run_on_pool(request, runs, disk_jobs(max_jobs));
  const SlotSources& sources = request.sources;
  std::size_t total = 0;
  for (const Run& run : runs) total += run.count;
  std::vector<PendingRow> rows;
  rows.reserve(total);
  for (const Run& run : runs) {
    for (std::size_t i = 0; i < run.count; ++i) {
      const std::uint64_t position = run.position(i);
      const RowLocation at = sources.layout.locate(request.ids[position]);
      rows.push_back({at.shard, at.byte_offset, position});
    }
  }
  sort_pending(rows, sources.files.size());
  const ForkWatch fork_watch;
  IoStatus status = read_through_ring(*ring, sources, rows, request.out, request.should_stop);
  if (status.ok()) return;
  IoError error = std::move(status).error();
  if (fork_watch.forked()) {
    request.errors.record_forked();
  } else if (!error.is_os() && error.kind() == IoErrorKind::kInterrupted) {
    request.errors.record_stopped();
  } else {
    request.errors.record(std::move(error));
  }
}

}  // namespace

JobPlan plan_jobs(std::uint64_t count, std::uint64_t max_jobs) {
  if (count == 0) return {};
  const std::uint64_t jobs = std::min(std::max<std::uint64_t>(max_jobs, 1), count);
  const std::uint64_t per_job = count / jobs + (count % jobs != 0 ? 1 : 0);
  return {per_job, count / per_job + (count % per_job != 0 ? 1 : 0)};
}

bool runs_on_calling_thread(std::uint64_t count, std::uint64_t width) {
  return count <= kInlineRows && count * width <= kInlineBytes;
}

bool caller_runs_pool_jobs(std::uint64_t count, std::uint64_t width) {
  return count <= kCallerCopiesRows && count * width <= kCallerCopiesBytes;
}

namespace {

// A file as its status shows it: its length (0 when it cannot be told, which sends every
// read positional) and the time of its last change, which every cut and every write of
// the file sets anew.
struct FileState {
  std::uint64_t length = 0;
  std::int64_t changed_seconds = 0;
  std::int64_t changed_nanoseconds = 0;

  bool operator==(const FileState&) const = default;
};

FileState current_state(const File& file) {
  struct stat status;
  if (::fstat(file.fd(), &status) != 0) return {};
  return {static_cast<std::uint64_t>(status.st_size), status.st_ctim.tv_sec,
          status.st_ctim.tv_nsec};
}

// For kFail after the reads: whether a file whose mapping served rows is no longer as it
// was when the read began. Cut while they were copied, the part of its last page past the
// cut read as zeros; its length cannot tell that once the file has been written back
// before the read ended, its change time can (where the system keeps change times finer
// than a read lasts, as Linux does for a file whose times were asked for).
bool changed_during_read(const SlotSources& sources, std::span<const std::uint64_t> limits,
                         std::span<const FileState> at_start) {
  for (std::size_t f = 0; f < limits.size(); ++f) {
    // A limit of 0: nothing was served from that file's mapping.
    if (limits[f] != 0 && current_state(sources.files[f].file) != at_start[f]) return true;
  }
  return false;
}

// Whether a small request's first row is mapped but not in memory (see kProbedRows).
bool first_row_on_disk(const Request& request, std::span<const std::uint64_t> ids) {
  if (ids.size() < 2 || ids.size() > kProbedRows) return false;
  const RowLocation at = request.sources.layout.locate(ids[0]);
  if (!request.mapped(at.shard, at.byte_offset, request.sources.layout.width)) return false;
  return !request.sources.files[at.shard].mapping.resident(at.byte_offset);
}

// The request's outcome once every job has ended.
IoStatus collected(const Request& request) {
  if (request.errors.forked()) return IoError::core(IoErrorKind::kOther, FORKED_DURING_READ);
  if (request.errors.out_of_memory()) throw std::bad_alloc();
  if (request.errors.stopped()) return IoError::core(IoErrorKind::kInterrupted, READ_STOPPED);
  if (std::optional<IoError> error = request.errors.take()) return std::move(*error);
  return {};
}

// Reads in two rounds. First the calling thread (a small request) or about one job per
// processor reads, each stopping at a slow read: resident rows are copied fastest that
// way. What they left, rows whose pages must come from the disk, is then spread over up
// to disk_jobs(max_jobs) jobs, which wait for the disk in parallel.
IoStatus read_all(const Request& request, std::span<const std::uint64_t> ids,
                  std::uint64_t max_jobs) {
  const Run all{nullptr, 0, ids.size()};
  Leftover left_here;  // a small request needs no allocation when all goes well
  std::vector<Leftover> left_by_jobs;
  std::span<const Leftover> leftovers;
  if (runs_on_calling_thread(ids.size(), request.sources.layout.width)) {
    if (first_row_on_disk(request, ids)) {
      read_from_disk(request, {all}, max_jobs);
      return collected(request);
    }
    WaitWatch watch(all.count);
    IoStatus status = read_run(request, all, &left_here, watch);
    if (!status.ok()) return status;
    leftovers = {&left_here, 1};
  } else {
    const CallerRole role = caller_runs_pool_jobs(ids.size(), request.sources.layout.width)
                                ? CallerRole::kRunsJobs
                                : CallerRole::kWaits;
    run_first_round(request, ids.size(), copying_jobs(max_jobs), &left_by_jobs, role);
    leftovers = left_by_jobs;
  }
  std::vector<Run> rest;
  for (const Leftover& left : leftovers) {
    if (!left.listed.empty()) rest.push_back(Run{left.listed.data(), 0, left.listed.size()});
    if (left.tail.count != 0) rest.push_back(left.tail);
    if (left.unclaimed.count != 0) rest.push_back(left.unclaimed);
  }
  if (!rest.empty() && !request.errors.failed()) read_from_disk(request, rest, max_jobs);
  return collected(request);
}

}  // namespace

IoStatus read_slots(const SlotSources& sources, std::span<const std::uint64_t> ids,
                    std::uint8_t* out, std::uint64_t max_jobs, const StopPoll& should_stop) {
  if (ids.empty() || sources.layout.width == 0) return {};
  if (ids.size() >= kRoutingCheckedRows) check_fault_routing_now();
  FirstError errors;
  const CopyStores stores = ids.size() * sources.layout.width >= kStreamedBytes
                                ? CopyStores::kStreamed
                                : CopyStores::kCached;
  if (sources.past_end == PastEndOfFile::kZeros) {
    return read_all(Request{sources, ids.data(), out, errors, should_stop, nullptr, stores},
                    ids, max_jobs);
  }
  // One file (a view) needs no allocation for its limit and state.
  std::uint64_t one_limit = 0;
  FileState one_state;
  std::vector<std::uint64_t> many_limits;
  std::vector<FileState> many_states;
  if (sources.files.size() > 1) {
    many_limits.resize(sources.files.size());
    many_states.resize(sources.files.size());
  }
  const std::span<std::uint64_t> limits =
      sources.files.size() > 1 ? std::span<std::uint64_t>(many_limits)
                               : std::span<std::uint64_t>(&one_limit, sources.files.size());
  const std::span<FileState> states =
      sources.files.size() > 1 ? std::span<FileState>(many_states)
                               : std::span<FileState>(&one_state, sources.files.size());
  for (std::size_t f = 0; f < limits.size(); ++f) {
    const SourceFile& source = sources.files[f];
    if (source.mapping.size() != 0) {
      states[f] = current_state(source.file);
      limits[f] = std::min(source.mapping.size(), states[f].length);
    }
  }
  const Request request{sources, ids.data(), out, errors, should_stop, limits.data(), stores};
  if (IoStatus status = read_all(request, ids, max_jobs); !status.ok()) return status;
  if (!changed_during_read(sources, limits, states)) return {};
  // Read again, positionally, which meets a cut as the end of the file: a row the file
  // does not hold whole fails the read, the others read as the file holds them now.
  std::fill(limits.begin(), limits.end(), std::uint64_t{0});
  return read_all(request, ids, max_jobs);
}

}  // namespace tarnwell
