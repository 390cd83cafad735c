// The system's page size.
#include "io/page_size.h"

#include <unistd.h>

namespace tarnwell {

std::uint64_t system_page_bytes() {
  static const std::uint64_t bytes = [] {
    const long asked = ::sysconf(_SC_PAGESIZE);
    // A page size is a power of two; anything else would break the masks built from it.
    if (asked <= 0 || (asked & (asked - 1)) != 0) return std::uint64_t{4096};
    return static_cast<std::uint64_t>(asked);
  }();
  return bytes;
}

}  // namespace tarnwell
