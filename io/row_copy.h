// The copy of one row out of a mapping into its output slot, in two kinds of stores.
//
// Rows are copied with 16-byte loads and stores of our own rather than memcpy: for rows of
// a few kilobytes glibc's memcpy switches to `rep movsb`, which on some processors (these
// machines' AMD EPYC among them) copies a 2,560-byte row from the cache at less than half
// the speed of a plain vector loop (measured here: 256 hot rows in 86 µs against 34 µs).
//
// Plain stores leave the output in the cache for whoever reads it next. But a plain store
// into a line that is not in the cache first reads that line, so filling an output far
// larger than the caches moves three bytes for each byte copied; non-temporal
// ("streamed") stores write whole lines without reading them, and keep the output from
// evicting the rows still to be read.
#ifndef TARNWELL_IO_ROW_COPY_H_
#define TARNWELL_IO_ROW_COPY_H_

#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__)
#include <emmintrin.h>
#endif

namespace tarnwell {

#if defined(__x86_64__)
namespace row_copy_internal {

inline constexpr std::size_t kVector = 16;
inline constexpr std::size_t kBlock = 4 * kVector;

inline __m128i load(const std::uint8_t* at) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
}

// Copies the 64-byte blocks of [from, to) (to − from a multiple of 64) with `store`.
template <typename Store>
inline void copy_blocks(std::uint8_t* destination, const std::uint8_t* source, std::size_t from,
                        std::size_t to, Store store) {
  for (std::size_t at = from; at < to; at += kBlock) {
    const __m128i a = load(source + at);
    const __m128i b = load(source + at + 16);
    const __m128i c = load(source + at + 32);
    const __m128i d = load(source + at + 48);
    store(destination + at, a);
    store(destination + at + 16, b);
    store(destination + at + 32, c);
    store(destination + at + 48, d);
  }
}

}  // namespace row_copy_internal
#endif

// Copies `length` bytes from `source` to `destination` with plain stores. Neither needs
// any alignment; the two must not overlap.
inline void copy_row(std::uint8_t* destination, const std::uint8_t* source, std::size_t length) {
#if defined(__x86_64__)
  using namespace row_copy_internal;
  if (length < kBlock) {
    std::memcpy(destination, source, length);
    return;
  }
  const std::size_t whole = length - length % kBlock;
  copy_blocks(destination, source, 0, whole, [](std::uint8_t* at, __m128i value) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(at), value);
  });
  // The ragged end as the last 64 bytes of the row, overlapping what is already copied.
  if (whole != length) {
    copy_blocks(destination, source, length - kBlock, length, [](std::uint8_t* at, __m128i value) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(at), value);
    });
  }
#else
  std::memcpy(destination, source, length);
#endif
}

// Copies `length` bytes from `source` to `destination` (neither needs any alignment) with
// non-temporal stores where this machine has them. The stores are weakly ordered: call
// finish_streamed_rows() before anything else is to see the bytes.
inline void stream_row(std::uint8_t* destination, const std::uint8_t* source,
                       std::size_t length) {
#if defined(__x86_64__)
  using namespace row_copy_internal;
  // Streamed stores must be aligned: the unaligned head and the tail go by plain copies.
  const std::size_t head =
      (kVector - reinterpret_cast<std::uintptr_t>(destination) % kVector) % kVector;
  if (length < head + kBlock) {
    copy_row(destination, source, length);
    return;
  }
  std::memcpy(destination, source, head);
  const std::size_t end = head + (length - head) / kBlock * kBlock;
  copy_blocks(destination, source, head, end, [](std::uint8_t* at, __m128i value) {
    _mm_stream_si128(reinterpret_cast<__m128i*>(at), value);
  });
  std::memcpy(destination + end, source + end, length - end);
#else
  std::memcpy(destination, source, length);
#endif
}

// Orders the streamed stores made so far before every later store of this thread (the
// release of a job's completion among them), so that whoever sees the later stores sees
// the copied bytes too.
inline void finish_streamed_rows() {
#if defined(__x86_64__)
  _mm_sfence();
#endif
}

}  // namespace tarnwell

#endif  // TARNWELL_IO_ROW_COPY_H_
