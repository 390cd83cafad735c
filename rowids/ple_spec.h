// PleSpec: the fixed description of the row space that token contexts hash into: 16
// prime-sized tables laid end to end, the hash multipliers, the pad token, and the store
// grid the padded row space fills. An immutable value; safe to copy and to read from any
// thread. PLE_QWEN_V1 is built once, at compile time, by the same code a run-time call runs.
#ifndef TARNWELL_ROWIDS_PLE_SPEC_H_
#define TARNWELL_ROWIDS_PLE_SPEC_H_

#include <array>
#include <cstddef>
#include <cstdint>

#include "core/fault.h"

namespace tarnwell {

// The identifier a caller passes as ple_spec to choose the row-id table layout; the only
// layout there is.
inline constexpr std::uint32_t PLE_QWEN_V1 = 1;

// Number of tables: heads 0-7 of the order-2 context, then heads 0-7 of order 3.
inline constexpr std::size_t PLE_TABLES = 16;
inline constexpr std::size_t PLE_HEADS = 8;

// Trial division on unsigned 64-bit integers: below 2 not prime, an even number only if
// it is 2, an odd number below 9 always, otherwise prime when no odd d with d*d <= n divides n.
constexpr bool is_prime(std::uint64_t n) {
  if (n < 2) return false;
  if (n % 2 == 0) return n == 2;
  if (n < 9) return true;
  for (std::uint64_t d = 3; d <= n / d; d += 2) {
    if (n % d == 0) return false;
  }
  return true;
}

// The `ordinal`-th prime (1 for the first) counting up from `start`.
constexpr std::uint64_t nth_prime_from(std::uint64_t start, std::size_t ordinal) {
  std::size_t found = 0;
  for (std::uint64_t candidate = start;; ++candidate) {
    if (is_prime(candidate) && ++found == ordinal) return candidate;
  }
}

// `raw_rows` rounded up to a multiple of 128; a multiple stays as it is.
constexpr std::uint64_t pad_rows(std::uint64_t raw_rows) {
  return raw_rows % 128 == 0 ? raw_rows : (raw_rows + 128) & ~std::uint64_t{127};
}

// The padded row space must fill the store grid exactly, or row ids would address rows
// no store of that grid has. Throws InternalFault otherwise (at compile time, a build
// error).
constexpr void check_closure(std::uint64_t padded_rows, std::uint64_t shards,
                             std::uint64_t rows_per_shard) {
  if (padded_rows != shards * rows_per_shard) {
    throw InternalFault("P0: 分片网格与 padded 表必须闭合");
  }
}

struct PleSpec {
  std::array<std::uint64_t, PLE_TABLES> primes{};       // size of table t, increasing
  std::array<std::uint64_t, PLE_TABLES> offsets{};      // first global row of table t
  std::array<std::uint64_t, PLE_TABLES> table_sizes{};  // modulus of table t (= primes)
  // For the current token, the context token one place back, and two places back.
  std::array<std::uint64_t, 3> multipliers{};
  std::uint64_t raw_rows = 0;     // sum of the table sizes
  std::uint64_t padded_rows = 0;  // raw_rows rounded up to a multiple of 128
  std::uint64_t rows_per_shard = 0;
  std::uint64_t shards = 0;
  std::uint32_t pad_token = 0;  // fills missing context and marks a segment boundary

  // The record of PLE_QWEN_V1, computed once at compile time.
  static PleSpec qwen_v1();

  // Builds the PLE_QWEN_V1 record from its constants: the prime search, the offsets, the
  // padding and the closure check. Throws InternalFault if the padded row space does not
  // fill the store grid, which the constants rule out (at compile time, a build error).
  static constexpr PleSpec build_qwen_v1();

  friend constexpr bool operator==(const PleSpec&, const PleSpec&) = default;
};

inline constexpr std::uint64_t QWEN_V1_FIRST_CANDIDATE = 20'000'000;
inline constexpr std::uint64_t QWEN_V1_SHARDS = 128;
inline constexpr std::uint64_t QWEN_V1_ROWS_PER_SHARD = 2'500'012;
inline constexpr std::uint32_t QWEN_V1_PAD_TOKEN = 248'044;

constexpr PleSpec PleSpec::build_qwen_v1() {
  PleSpec spec;
  // Each table's search starts afresh; the t-th search passes the t smaller primes again.
  for (std::size_t t = 0; t < PLE_TABLES; ++t) {
    spec.primes[t] = nth_prime_from(QWEN_V1_FIRST_CANDIDATE, t + 1);
  }
  std::uint64_t sum = 0;
  for (std::size_t t = 0; t < PLE_TABLES; ++t) {
    spec.offsets[t] = sum;
    sum += spec.primes[t];
  }
  spec.raw_rows = sum;
  spec.padded_rows = pad_rows(sum);
  check_closure(spec.padded_rows, QWEN_V1_SHARDS, QWEN_V1_ROWS_PER_SHARD);
  spec.table_sizes = spec.primes;
  spec.multipliers = {0x158EEB0ED789, 0x124A0230FF35, 0x752F6EB3BA7};
  spec.rows_per_shard = QWEN_V1_ROWS_PER_SHARD;
  spec.shards = QWEN_V1_SHARDS;
  spec.pad_token = QWEN_V1_PAD_TOKEN;
  return spec;
}

// PLE_QWEN_V1 as a constant, so that code hashing into it can let the compiler see the
// table sizes (remainders by constants need no hardware divide).
inline constexpr PleSpec QWEN_V1 = PleSpec::build_qwen_v1();

}  // namespace tarnwell

#endif  // TARNWELL_ROWIDS_PLE_SPEC_H_
