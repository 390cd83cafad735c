// Huge-page advice through madvise(MADV_HUGEPAGE).
#include "io/huge_pages.h"

#include <sys/mman.h>

namespace tarnwell {

// Rounds the buffer inward to aligned blocks and passes those to madvise, ignoring failure.
void advise_huge_pages(std::span<std::uint8_t> out) {
  constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;
  const auto start = reinterpret_cast<std::uintptr_t>(out.data());
  // A buffer spanning 3 to 7 MiB yields 4 to 6.
  const std::uintptr_t first = (start + kHugePage - 1) & ~(kHugePage - 1);
  const std::uintptr_t last = (start + out.size()) & ~(kHugePage - 1);
  // In a small buffer `last` can fall below `first`, and the unsigned length would wrap.
  if (last > first) {
    static_cast<void>(::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE));
  }
}

}  // namespace tarnwell
