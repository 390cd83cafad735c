// Copies whose destination goes straight to memory instead of into the caches.
//
// A plain copy into memory that is not in the cache first reads each destination line
// (the processor owns a line before it writes part of it), so filling an output far
// larger than the caches moves three bytes for each byte copied. Non-temporal stores
// write whole lines without reading them first, and keep a large output from evicting
// the rows the next copies read. They suit outputs that no cache could hold anyway; a
// small output is better left in the cache for the caller that reads it next.
#ifndef TARNWELL_IO_STREAMING_COPY_H_
#define TARNWELL_IO_STREAMING_COPY_H_

#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__)
#include <emmintrin.h>
#endif

namespace tarnwell {

// Copies `length` bytes from `source` to `destination` (neither needs any alignment),
// with non-temporal stores where this machine has them. The stores are weakly ordered:
// call finish_streaming_copies() before anything else is to see the bytes.
inline void streaming_copy(std::uint8_t* destination, const std::uint8_t* source,
                           std::size_t length) {
#if defined(__x86_64__)
  constexpr std::size_t kVector = 16;
  // Stores of 16 bytes must be aligned: the unaligned head and tail go by memcpy.
  const std::size_t head =
      (kVector - reinterpret_cast<std::uintptr_t>(destination) % kVector) % kVector;
  if (length < head + 4 * kVector) {
    std::memcpy(destination, source, length);
    return;
  }
  std::memcpy(destination, source, head);
  std::size_t done = head;
  for (; done + 4 * kVector <= length; done += 4 * kVector) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(source + done));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(source + done + 16));
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(source + done + 32));
    const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(source + done + 48));
    _mm_stream_si128(reinterpret_cast<__m128i*>(destination + done), a);
    _mm_stream_si128(reinterpret_cast<__m128i*>(destination + done + 16), b);
    _mm_stream_si128(reinterpret_cast<__m128i*>(destination + done + 32), c);
    _mm_stream_si128(reinterpret_cast<__m128i*>(destination + done + 48), d);
  }
  std::memcpy(destination + done, source + done, length - done);
#else
  std::memcpy(destination, source, length);
#endif
}

// Orders the streaming copies made so far before every later store of this thread (the
// release of a job's completion among them), so that whoever sees the later stores sees
// the copied bytes too.
inline void finish_streaming_copies() {
#if defined(__x86_64__)
  _mm_sfence();
#endif
}

}  // namespace tarnwell

#endif  // TARNWELL_IO_STREAMING_COPY_H_
