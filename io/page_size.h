// The size of the system's memory pages, asked of the system once: 4 KiB on x86_64, and 4,
// 16 or 64 KiB on aarch64, as the kernel was built. Files are mapped, and rows that share
// a page are read from the disk together, in units of it.
#ifndef TARNWELL_IO_PAGE_SIZE_H_
#define TARNWELL_IO_PAGE_SIZE_H_

#include <cstdint>

namespace tarnwell {

// sysconf(_SC_PAGESIZE), asked on the first call; 4096 where the system cannot tell.
std::uint64_t system_page_bytes();

}  // namespace tarnwell

#endif  // TARNWELL_IO_PAGE_SIZE_H_
