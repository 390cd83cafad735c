// The three ways to take the table remainders of position hashes.
#include "rowids/table_rows.h"

#include <utility>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define TARNWELL_VECTOR_REMAINDERS 1
#include <immintrin.h>
#endif

namespace tarnwell {
namespace {

bool has_qwen_v1_tables(const PleSpec& spec) {
  return spec.table_sizes == QWEN_V1.table_sizes && spec.offsets == QWEN_V1.offsets;
}

void divide_rows(const PleSpec& spec, std::uint64_t order2, std::uint64_t order3,
                 RowIdArray& out) {
  for (std::size_t t = 0; t < PLE_TABLES; ++t) {
    const std::uint64_t hash = t < PLE_HEADS ? order2 : order3;
    out[t] = static_cast<std::uint32_t>(spec.offsets[t] + hash % spec.table_sizes[t]);
  }
}

template <std::size_t Table>
inline std::uint32_t constant_row(std::uint64_t hash) {
  constexpr std::uint64_t kSize = QWEN_V1.table_sizes[Table];
  constexpr std::uint64_t kOffset = QWEN_V1.offsets[Table];
  return static_cast<std::uint32_t>(kOffset + hash % kSize);
}

template <std::size_t... Table>
inline void constant_rows(std::uint64_t order2, std::uint64_t order3, RowIdArray& out,
                          std::index_sequence<Table...>) {
  ((out[Table] = constant_row<Table>(Table < PLE_HEADS ? order2 : order3)), ...);
}

inline void constant_rows(std::uint64_t order2, std::uint64_t order3, RowIdArray& out) {
  constant_rows(order2, order3, out, std::make_index_sequence<PLE_TABLES>{});
}

#ifdef TARNWELL_VECTOR_REMAINDERS

// Exact remainders through doubles, for table sizes p below 2^25 (PLE_QWEN_V1's are
// below 2^24.3):
//  1. Split the hash h = a * 2^48 + b * 2^32 + c (a, b < 2^16, c < 2^32). With
//     r48 = 2^48 mod p and r32 = 2^32 mod p, x = a * r48 + b * r32 + c is congruent to h
//     and below 2^42 + 2^32: every product and sum is an integer below 2^53, so exact
//     in a double, fused or not.
//  2. q = floor((x + 0.5) / p), computed as floor(x * inv + half_inv) with inv and
//     half_inv the rounded 1/p and 0.5/p. The computed value is within a relative
//     2^-51 of (x + 0.5) / p < 2^19, so within 2^-32 of it; the fraction of
//     (x + 0.5) / p is (x mod p + 0.5) / p, at least 2^-26 from an integer. So q is
//     exactly floor(x / p).
//  3. x - q * p is then x mod p, exact since q * p <= x < 2^53.
struct VectorTables {
  alignas(32) double size[PLE_TABLES];
  double r48[PLE_TABLES];
  double r32[PLE_TABLES];
  double inv[PLE_TABLES];
  double half_inv[PLE_TABLES];
  std::int32_t offset[PLE_TABLES];
};

constexpr VectorTables make_vector_tables() {
  VectorTables tables{};
  for (std::size_t t = 0; t < PLE_TABLES; ++t) {
    const std::uint64_t p = QWEN_V1.table_sizes[t];
    tables.size[t] = static_cast<double>(p);
    tables.r48[t] = static_cast<double>((std::uint64_t{1} << 48) % p);
    tables.r32[t] = static_cast<double>((std::uint64_t{1} << 32) % p);
    tables.inv[t] = 1.0 / static_cast<double>(p);
    tables.half_inv[t] = 0.5 / static_cast<double>(p);
    tables.offset[t] = static_cast<std::int32_t>(QWEN_V1.offsets[t]);
  }
  return tables;
}

constexpr VectorTables kVectorTables = make_vector_tables();
static_assert(QWEN_V1.table_sizes[PLE_TABLES - 1] < (std::uint64_t{1} << 25));
static_assert(QWEN_V1.raw_rows < (std::uint64_t{1} << 31));  // rows fit a signed 32-bit lane

// Four unsigned integers below 2^52 in 64-bit lanes, as doubles: placed in the mantissa
// of 2^52, then 2^52 taken away.
__attribute__((target("avx2,fma"))) inline __m256d small_to_double(__m256i value) {
  const __m256i two52_bits = _mm256_set1_epi64x(0x4330000000000000);
  const __m256d two52 = _mm256_set1_pd(4503599627370496.0);
  return _mm256_sub_pd(_mm256_castsi256_pd(_mm256_or_si256(value, two52_bits)), two52);
}

// Row of table `Table` for four hashes split as in step 1.
template <std::size_t Table>
__attribute__((target("avx2,fma"))) inline __m128i vector_table_rows(__m256d a, __m256d b,
                                                                     __m256d c) {
  constexpr const VectorTables& k = kVectorTables;
  const __m256d x = _mm256_fmadd_pd(a, _mm256_set1_pd(k.r48[Table]),
                                    _mm256_fmadd_pd(b, _mm256_set1_pd(k.r32[Table]), c));
  const __m256d q = _mm256_floor_pd(
      _mm256_fmadd_pd(x, _mm256_set1_pd(k.inv[Table]), _mm256_set1_pd(k.half_inv[Table])));
  const __m256d remainder = _mm256_fnmadd_pd(q, _mm256_set1_pd(k.size[Table]), x);
  return _mm_add_epi32(_mm256_cvttpd_epi32(remainder), _mm_set1_epi32(k.offset[Table]));
}

// Rows of tables First .. First + 7 for four hashes; rows[t] holds table t's row of each.
template <std::size_t First, std::size_t... Head>
__attribute__((target("avx2,fma"))) inline void vector_order_rows(__m256i hash, __m128i* rows,
                                                                  std::index_sequence<Head...>) {
  const __m256d a = small_to_double(_mm256_srli_epi64(hash, 48));
  const __m256d b = small_to_double(_mm256_and_si256(_mm256_srli_epi64(hash, 32),
                                                     _mm256_set1_epi64x(0xFFFF)));
  const __m256d c = small_to_double(_mm256_and_si256(hash, _mm256_set1_epi64x(0xFFFFFFFF)));
  ((rows[First + Head] = vector_table_rows<First + Head>(a, b, c)), ...);
}

// Turns four table-major vectors (tables first .. first + 3, four positions each) into
// slots first .. first + 3 of the four positions' arrays.
__attribute__((target("avx2,fma"))) inline void store_transposed(const __m128i* rows,
                                                                 std::size_t first,
                                                                 RowIdArray* out) {
  const __m128i t0 = _mm_unpacklo_epi32(rows[0], rows[1]);
  const __m128i t1 = _mm_unpacklo_epi32(rows[2], rows[3]);
  const __m128i t2 = _mm_unpackhi_epi32(rows[0], rows[1]);
  const __m128i t3 = _mm_unpackhi_epi32(rows[2], rows[3]);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out[0].data() + first), _mm_unpacklo_epi64(t0, t1));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out[1].data() + first), _mm_unpackhi_epi64(t0, t1));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out[2].data() + first), _mm_unpacklo_epi64(t2, t3));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out[3].data() + first), _mm_unpackhi_epi64(t2, t3));
}

__attribute__((target("avx2,fma"))) void vector_rows(const std::uint64_t* order2,
                                                     const std::uint64_t* order3,
                                                     std::size_t count, RowIdArray* out) {
  std::size_t i = 0;
  for (; i + 4 <= count; i += 4) {
    __m128i rows[PLE_TABLES];
    vector_order_rows<0>(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(order2 + i)), rows,
                         std::make_index_sequence<PLE_HEADS>{});
    vector_order_rows<PLE_HEADS>(
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(order3 + i)), rows,
        std::make_index_sequence<PLE_HEADS>{});
    for (std::size_t first = 0; first < PLE_TABLES; first += 4) {
      store_transposed(rows + first, first, out + i);
    }
  }
  for (; i < count; ++i) constant_rows(order2[i], order3[i], out[i]);
}

bool cpu_has_avx2_and_fma() {
  static const bool has = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  return has;
}

#endif  // TARNWELL_VECTOR_REMAINDERS

}  // namespace

bool remainder_method_available(RemainderMethod method) {
  if (method != RemainderMethod::kVector) return true;
#ifdef TARNWELL_VECTOR_REMAINDERS
  return cpu_has_avx2_and_fma();
#else
  return false;
#endif
}

RemainderMethod fastest_remainder_method(const PleSpec& spec) {
  if (!has_qwen_v1_tables(spec)) return RemainderMethod::kDivide;
  if (remainder_method_available(RemainderMethod::kVector)) return RemainderMethod::kVector;
  return RemainderMethod::kConstant;
}

void rows_from_hashes(RemainderMethod method, const PleSpec& spec, const std::uint64_t* order2,
                      const std::uint64_t* order3, std::size_t count, RowIdArray* out) {
  if (!remainder_method_available(method)) {
    throw InternalFault("rows_from_hashes: remainder method not available on this machine");
  }
  switch (method) {
    case RemainderMethod::kDivide:
      for (std::size_t i = 0; i < count; ++i) divide_rows(spec, order2[i], order3[i], out[i]);
      return;
    case RemainderMethod::kConstant:
      for (std::size_t i = 0; i < count; ++i) constant_rows(order2[i], order3[i], out[i]);
      return;
    case RemainderMethod::kVector:
#ifdef TARNWELL_VECTOR_REMAINDERS
      vector_rows(order2, order3, count, out);
#endif
      return;
  }
}

}  // namespace tarnwell
