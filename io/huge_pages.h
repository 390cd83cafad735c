// Huge-page advice for large output buffers that are about to be filled for the first
// time. A pure system hint about caller-owned memory: safe from any thread.
#ifndef TARNWELL_IO_HUGE_PAGES_H_
#define TARNWELL_IO_HUGE_PAGES_H_

#include <cstdint>
#include <span>

namespace tarnwell {

// Asks the kernel to back the 2 MiB-aligned interior of `out` with huge pages. Fresh
// memory costs a page fault per 4 KiB page on first touch, which for a large read costs
// more than the reads themselves; with huge pages it is one fault per 2 MiB. Only advice:
// where the system declines, or `out` holds no whole aligned 2 MiB, nothing changes.
void advise_huge_pages(std::span<std::uint8_t> out);

}  // namespace tarnwell

#endif  // TARNWELL_IO_HUGE_PAGES_H_
