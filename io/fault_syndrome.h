// What a 64-bit ARM signal frame says about the access that faulted. The kernel appends
// the fault's syndrome (the ESR_EL1 value, trimmed to what user space may see) to the
// context records of the frame's machine context; a data abort's syndrome tells a write
// from a read. The records are read from plain bytes, so that the decoding is the same on
// any machine that builds it (and tested there).
#ifndef TARNWELL_IO_FAULT_SYNDROME_H_
#define TARNWELL_IO_FAULT_SYNDROME_H_

#include <cstddef>
#include <cstdint>

namespace tarnwell::bus_fault {

enum class FaultAccess { kUnknown, kRead, kWrite };

// The access of a data abort taken from user space, decoded from its syndrome: a read or
// a write, or kUnknown for any other exception class and for a cache maintenance
// operation (which the syndrome reports as a write whatever it does).
FaultAccess access_from_syndrome(std::uint64_t syndrome);

// Looks through the context records at `records` (the __reserved area of an aarch64
// mcontext_t, `size` bytes) for the syndrome record and decodes it. kUnknown when there
// is none (the kernel adds one only for a fault it raised, and an emulator may add none),
// or when the records are malformed: nothing past `size` is read. Async-signal-safe.
FaultAccess access_from_context_records(const std::uint8_t* records, std::size_t size);

}  // namespace tarnwell::bus_fault

#endif  // TARNWELL_IO_FAULT_SYNDROME_H_
