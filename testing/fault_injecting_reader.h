// FaultInjectingReader: a PositionalReader for tests. It forwards to the system's reads
// and, by rule, makes chosen reads fail with an errno, stop short, meet an early end of
// file or throw; it logs every system-level read it serves. Test-only: nothing in the
// library includes it. Rules and the log sit behind one mutex, so one reader may serve
// many jobs at once; the system read itself runs outside the lock.
#ifndef TARNWELL_TESTING_FAULT_INJECTING_READER_H_
#define TARNWELL_TESTING_FAULT_INJECTING_READER_H_

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <vector>

#include "io/positional_reader.h"

namespace tarnwell::testing {

// Where a read came from: a read_at call, or one of the reads that a read_exact_at call
// makes (this reader fills an exact read by repeated reads of its own, so a rule may cut
// or fail it part way through).
enum class ReadEntry { kAny, kReadAt, kExact };

enum class FaultAction {
  kFail,       // return the system error `error_code`
  kShort,      // deliver only the bytes before `at`, or at most `cap` bytes per read
  kEndOfFile,  // the file seems to end at `at`: nothing at or beyond it is delivered
  kThrow,      // throw std::runtime_error("injected fault")
};

inline constexpr std::uint64_t kAnyOffset = UINT64_MAX;
inline constexpr int kAnyFile = -1;

struct FaultRule {
  FaultAction action = FaultAction::kFail;
  int error_code = EIO;
  // The read must hold this file offset in its range [offset, offset + length); for
  // kShort strictly after its first byte, for kEndOfFile any read ending past it.
  // kAnyOffset: every read matches.
  std::uint64_t at = kAnyOffset;
  std::size_t cap = 0;  // kShort with at == kAnyOffset: the most bytes one read delivers
  int fd = kAnyFile;    // only reads of this descriptor
  ReadEntry entry = ReadEntry::kAny;
  std::uint64_t skip = 0;         // matching reads let through before the rule acts
  std::uint64_t times = UINT64_MAX;  // matching reads it acts on, then it is spent
};

// One system-level read as the reader served it.
struct LoggedRead {
  ReadEntry entry;  // kReadAt or kExact
  int fd;
  std::uint64_t offset;
  std::size_t asked;
  std::size_t delivered;  // 0 as well when the read failed or threw
  bool faulted;           // a rule acted on it
};

inline std::ostream& operator<<(std::ostream& out, const LoggedRead& read) {
  return out << (read.entry == ReadEntry::kExact ? "exact" : "read_at") << "(fd " << read.fd
             << ", offset " << read.offset << ", asked " << read.asked << ") -> "
             << read.delivered << (read.faulted ? " [fault]" : "");
}

class FaultInjectingReader final : public PositionalReader {
 public:
  // Bytes of a read_at buffer that no read delivered are set to this. A real pread leaves
  // them as they were; a caller that uses them anyway then shows it.
  static constexpr std::uint8_t kPoison = 0xA5;

  explicit FaultInjectingReader(std::vector<FaultRule> rules = {}) : rules_(std::move(rules)) {
    uses_.assign(rules_.size(), 0);
  }

  // Replaces the rules (their counts start afresh). Rules usually name descriptors, which
  // are known only once the store has opened its files through this reader.
  void arm(std::vector<FaultRule> rules) {
    std::lock_guard lock(mutex_);
    rules_ = std::move(rules);
    uses_.assign(rules_.size(), 0);
  }

  // From now on every read goes straight to the system: the reader is healthy.
  void disarm() { arm({}); }

  // The number of reads a rule has acted on so far.
  std::uint64_t faults() const {
    std::lock_guard lock(mutex_);
    return faults_;
  }

  std::vector<LoggedRead> log() const {
    std::lock_guard lock(mutex_);
    return log_;
  }

  IoResult<std::size_t> read_at(const File& file, std::span<std::uint8_t> buffer,
                                std::uint64_t offset) const override {
    IoResult<std::size_t> got = read_once(file, buffer, offset, ReadEntry::kReadAt);
    const std::size_t delivered = got.ok() ? got.value() : 0;
    std::fill(buffer.begin() + static_cast<std::ptrdiff_t>(delivered), buffer.end(), kPoison);
    return got;
  }

  // As the system's read_exact_at, but built on this reader's own reads, each of which a
  // rule may cut short or fail. Bytes not delivered are left untouched, as promised.
  IoStatus read_exact_at(const File& file, std::span<std::uint8_t> buffer,
                         std::uint64_t offset) const override {
    return fill_exactly(buffer, offset, [&](std::span<std::uint8_t> rest, std::uint64_t at) {
      return read_once(file, rest, at, ReadEntry::kExact);
    });
  }

 private:
  static bool matches(const FaultRule& rule, int fd, std::uint64_t offset, std::size_t length,
                      ReadEntry entry) {
    if (rule.fd != kAnyFile && rule.fd != fd) return false;
    if (rule.entry != ReadEntry::kAny && rule.entry != entry) return false;
    if (rule.at == kAnyOffset) return true;
    const std::uint64_t end = offset + length;
    switch (rule.action) {
      case FaultAction::kShort:
        return offset < rule.at && rule.at < end;
      case FaultAction::kEndOfFile:
        return rule.at < end;
      default:
        return offset <= rule.at && rule.at < end;
    }
  }

  // The first live rule matching this read, counted as used; nullopt when none acts.
  std::optional<FaultRule> take_rule(int fd, std::uint64_t offset, std::size_t length,
                                     ReadEntry entry) const {
    for (std::size_t i = 0; i < rules_.size(); ++i) {
      const FaultRule& rule = rules_[i];
      if (!matches(rule, fd, offset, length, entry)) continue;
      const std::uint64_t use = uses_[i]++;
      if (use < rule.skip || use - rule.skip >= rule.times) continue;
      return rule;
    }
    return std::nullopt;
  }

  IoResult<std::size_t> read_once(const File& file, std::span<std::uint8_t> buffer,
                                  std::uint64_t offset, ReadEntry entry) const {
    std::optional<FaultRule> rule;
    {
      std::lock_guard lock(mutex_);
      rule = take_rule(file.fd(), offset, buffer.size(), entry);
      if (rule) ++faults_;
    }
    std::size_t want = buffer.size();
    if (rule) {
      switch (rule->action) {
        case FaultAction::kFail:
          append({entry, file.fd(), offset, buffer.size(), 0, true});
          return IoError::from_os(rule->error_code);
        case FaultAction::kThrow:
          append({entry, file.fd(), offset, buffer.size(), 0, true});
          throw std::runtime_error("injected fault");
        case FaultAction::kShort:
          want = rule->at == kAnyOffset ? std::max<std::size_t>(rule->cap, 1)
                                        : static_cast<std::size_t>(rule->at - offset);
          break;
        case FaultAction::kEndOfFile:
          want = rule->at <= offset ? 0 : static_cast<std::size_t>(rule->at - offset);
          break;
      }
      want = std::min(want, buffer.size());
    }
    IoResult<std::size_t> got = std::size_t{0};
    if (want > 0) got = tarnwell::read_at(file, buffer.first(want), offset);
    append({entry, file.fd(), offset, buffer.size(), got.ok() ? got.value() : 0, rule.has_value()});
    return got;
  }

  void append(const LoggedRead& read) const {
    std::lock_guard lock(mutex_);
    log_.push_back(read);
  }

  mutable std::mutex mutex_;
  std::vector<FaultRule> rules_;            // guarded by mutex_
  mutable std::vector<std::uint64_t> uses_;  // guarded by mutex_; matching reads per rule
  mutable std::uint64_t faults_ = 0;         // guarded by mutex_
  mutable std::vector<LoggedRead> log_;      // guarded by mutex_
};

}  // namespace tarnwell::testing

#endif  // TARNWELL_TESTING_FAULT_INJECTING_READER_H_
