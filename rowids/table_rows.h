// Row ids from position hashes: slot t of a row-id array is offsets[t] + hash mod
// table_sizes[t], with the order-2 hash for slots 0-7 and the order-3 hash for slots 8-15.
// Three exact ways to take the 16 remainders; stateless, safe to call from any thread.
#ifndef TARNWELL_ROWIDS_TABLE_ROWS_H_
#define TARNWELL_ROWIDS_TABLE_ROWS_H_

#include <array>
#include <cstddef>
#include <cstdint>

#include "rowids/ple_spec.h"

namespace tarnwell {

// The row ids of one token; element t is its row in table t (slots 0-7: heads 0-7 of the
// order-2 context, slots 8-15: heads 0-7 of order 3).
using RowIdArray = std::array<std::uint32_t, PLE_TABLES>;

enum class RemainderMethod {
  // Any record: a hardware divide by each of its table sizes.
  kDivide,
  // PLE_QWEN_V1 only: its sizes as compile-time constants, so each remainder is a
  // multiply by a reciprocal.
  kConstant,
  // PLE_QWEN_V1 only, x86-64 with AVX2 and FMA: four positions at a time through
  // double-precision reciprocals that are exact for these sizes.
  kVector,
};

// Whether this machine can run `method` (kVector needs AVX2 and FMA).
bool remainder_method_available(RemainderMethod method);

// The fastest method this machine has for `spec`: a record whose tables are not those of
// PLE_QWEN_V1 gets kDivide.
RemainderMethod fastest_remainder_method(const PleSpec& spec);

// Writes out[i] for i < count from order2[i] and order3[i]. Requires `method` to be
// available, and `spec` to have the tables of PLE_QWEN_V1 unless `method` is kDivide.
void rows_from_hashes(RemainderMethod method, const PleSpec& spec, const std::uint64_t* order2,
                      const std::uint64_t* order3, std::size_t count, RowIdArray* out);

}  // namespace tarnwell

#endif  // TARNWELL_ROWIDS_TABLE_ROWS_H_
