// The decoding of an aarch64 signal frame's fault syndrome, from records laid out as the
// kernel lays them out: the bytes are built here, so the test runs on any machine.
#include "io/fault_syndrome.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace tarnwell::bus_fault {
namespace {

// Syndromes of a data abort taken from user space (exception class 0x24), as the kernel
// hands them to user space: the class, the length bit, and the write and cache
// maintenance bits.
constexpr std::uint64_t kDataAbort = (std::uint64_t{0x24} << 26) | (std::uint64_t{1} << 25);
constexpr std::uint64_t kWrite = std::uint64_t{1} << 6;
constexpr std::uint64_t kCacheMaintenance = std::uint64_t{1} << 8;
constexpr std::uint64_t kInstructionAbort = (std::uint64_t{0x20} << 26) | (std::uint64_t{1} << 25);

constexpr std::uint32_t kFpsimdMagic = 0x46508001;
constexpr std::uint32_t kSyndromeMagic = 0x45535201;

// A context record area of 4,096 bytes as the kernel fills it, record by record.
class Records {
 public:
  Records() : bytes_(4096, 0) {}

  Records& add(std::uint32_t magic, std::uint32_t size, std::uint64_t first_value = 0) {
    std::memcpy(bytes_.data() + end_, &magic, 4);
    std::memcpy(bytes_.data() + end_ + 4, &size, 4);
    if (size >= 16) std::memcpy(bytes_.data() + end_ + 8, &first_value, 8);
    end_ += size < 8 ? 8 : size;  // a header at least, as the list's end is
    return *this;
  }
  // The floating-point record comes first in every frame: 528 bytes.
  Records& fpsimd() { return add(kFpsimdMagic, 528, 0x0123456789abcdefu); }
  Records& syndrome(std::uint64_t value) { return add(kSyndromeMagic, 16, value); }

  FaultAccess access(std::size_t size = 4096) const {
    return access_from_context_records(bytes_.data(), size);
  }
  std::uint8_t* data() { return bytes_.data(); }

 private:
  std::vector<std::uint8_t> bytes_;
  std::size_t end_ = 0;
};

TEST(FaultSyndromeTest, ADataAbortIsAReadUnlessItsWriteBitIsSet) {
  EXPECT_EQ(access_from_syndrome(kDataAbort), FaultAccess::kRead);
  EXPECT_EQ(access_from_syndrome(kDataAbort | kWrite), FaultAccess::kWrite);
  // A cache maintenance operation reports itself as a write: it tells nothing.
  EXPECT_EQ(access_from_syndrome(kDataAbort | kWrite | kCacheMaintenance), FaultAccess::kUnknown);
  EXPECT_EQ(access_from_syndrome(kInstructionAbort), FaultAccess::kUnknown);
  EXPECT_EQ(access_from_syndrome(0), FaultAccess::kUnknown);
}

TEST(FaultSyndromeTest, TheSyndromeRecordIsFoundBehindTheRecordsBeforeIt) {
  EXPECT_EQ(Records().fpsimd().syndrome(kDataAbort).access(), FaultAccess::kRead);
  EXPECT_EQ(Records().fpsimd().syndrome(kDataAbort | kWrite).access(), FaultAccess::kWrite);
  EXPECT_EQ(Records().syndrome(kDataAbort | kWrite).fpsimd().access(), FaultAccess::kWrite);
  // A record of a kind the decoder does not know (the vector registers) is stepped over.
  EXPECT_EQ(Records().fpsimd().add(0x53564501, 1040).syndrome(kDataAbort).access(),
            FaultAccess::kRead);
}

TEST(FaultSyndromeTest, NoSyndromeRecordTellsNothing) {
  EXPECT_EQ(Records().access(), FaultAccess::kUnknown);
  EXPECT_EQ(Records().fpsimd().access(), FaultAccess::kUnknown);
  // Past the end of the list, a syndrome record left behind is not read.
  Records ended;
  ended.fpsimd().add(0, 0).syndrome(kDataAbort);
  EXPECT_EQ(ended.access(), FaultAccess::kUnknown);
}

TEST(FaultSyndromeTest, MalformedRecordsTellNothingAndNothingPastTheAreaIsRead) {
  // A size smaller than a header would loop for ever or step backwards.
  EXPECT_EQ(Records().add(kFpsimdMagic, 4).syndrome(kDataAbort).access(), FaultAccess::kUnknown);
  // A syndrome record too short for its value: the eight bytes after its header are the
  // next record's header, which here would read as a data abort's syndrome.
  EXPECT_EQ(Records().add(kSyndromeMagic, 8).add(static_cast<std::uint32_t>(kDataAbort), 16).access(),
            FaultAccess::kUnknown);
  // A record that claims more bytes than the area holds.
  EXPECT_EQ(Records().add(kFpsimdMagic, 8192).access(), FaultAccess::kUnknown);
  // The area ends inside the syndrome record: its value lies outside and is not read.
  EXPECT_EQ(Records().fpsimd().syndrome(kDataAbort).access(528 + 12), FaultAccess::kUnknown);
  EXPECT_EQ(Records().fpsimd().syndrome(kDataAbort).access(528 + 16), FaultAccess::kRead);
  EXPECT_EQ(Records().fpsimd().access(3), FaultAccess::kUnknown);
}

}  // namespace
}  // namespace tarnwell::bus_fault
