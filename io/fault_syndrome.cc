// Decoding the fault syndrome of an aarch64 signal frame.
#include "io/fault_syndrome.h"

#include <cstring>

namespace tarnwell::bus_fault {
namespace {

// The layout of the records, as the arm64 kernel writes them (asm/sigcontext.h): each
// starts with a 32-bit magic and its 32-bit size in bytes, header included; a record of
// magic 0 and size 0 ends the list. The syndrome record holds one 64-bit value after its
// header.
constexpr std::uint32_t kSyndromeMagic = 0x45535201;
constexpr std::size_t kHeaderBytes = 8;
constexpr std::size_t kSyndromeRecordBytes = kHeaderBytes + 8;

// Fields of the syndrome: the exception class, and for a data abort the bit set for a
// write and the bit set for a cache maintenance operation.
constexpr unsigned kClassShift = 26;
constexpr std::uint64_t kClassMask = 0x3f;
constexpr std::uint64_t kDataAbortFromUserSpace = 0x24;
constexpr std::uint64_t kWriteNotRead = std::uint64_t{1} << 6;
constexpr std::uint64_t kCacheMaintenance = std::uint64_t{1} << 8;

std::uint32_t load_u32(const std::uint8_t* at) {
  std::uint32_t value;
  std::memcpy(&value, at, sizeof value);
  return value;
}

}  // namespace

FaultAccess access_from_syndrome(std::uint64_t syndrome) {
  if (((syndrome >> kClassShift) & kClassMask) != kDataAbortFromUserSpace) {
    return FaultAccess::kUnknown;
  }
  if (syndrome & kCacheMaintenance) return FaultAccess::kUnknown;
  return (syndrome & kWriteNotRead) ? FaultAccess::kWrite : FaultAccess::kRead;
}

FaultAccess access_from_context_records(const std::uint8_t* records, std::size_t size) {
  std::size_t at = 0;
  while (size - at >= kHeaderBytes) {
    const std::uint32_t magic = load_u32(records + at);
    const std::uint32_t bytes = load_u32(records + at + 4);
    if (magic == 0 && bytes == 0) break;
    if (bytes < kHeaderBytes || bytes > size - at) break;
    if (magic == kSyndromeMagic) {
      if (bytes < kSyndromeRecordBytes) break;
      std::uint64_t syndrome;
      std::memcpy(&syndrome, records + at + kHeaderBytes, sizeof syndrome);
      return access_from_syndrome(syndrome);
    }
    at += bytes;
  }
  return FaultAccess::kUnknown;
}

}  // namespace tarnwell::bus_fault
