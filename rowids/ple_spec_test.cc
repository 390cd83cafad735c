// Tests of the PLE_QWEN_V1 record: its values against the published table, the prime
// search around the first candidate, and the closure of the padded row space.
#include "rowids/ple_spec.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "core/fault.h"

namespace tarnwell {
namespace {

// The published table: size and first row of each table.
struct TableRow {
  std::uint64_t size;
  std::uint64_t first_row;
  // Inclusive, so it equals first_row + size - 1: the second table ends at 20,000,003 + 20,000,023
  // - 1 = 40,000,025.
  std::uint64_t last_row;
};
// Index t here is table t of the record, so the order of the entries matters as much as their
// values.
constexpr TableRow kTables[PLE_TABLES] = {
    {20'000'003, 0, 20'000'002},
    {20'000'023, 20'000'003, 40'000'025},
    {20'000'033, 40'000'026, 60'000'058},
    {20'000'047, 60'000'059, 80'000'105},
    {20'000'059, 80'000'106, 100'000'164},
    {20'000'063, 100'000'165, 120'000'227},
    {20'000'069, 120'000'228, 140'000'296},
    {20'000'077, 140'000'297, 160'000'373},
    {20'000'081, 160'000'374, 180'000'454},
    {20'000'093, 180'000'455, 200'000'547},
    {20'000'107, 200'000'548, 220'000'654},
    {20'000'147, 220'000'655, 240'000'801},
    {20'000'153, 240'000'802, 260'000'954},
    {20'000'159, 260'000'955, 280'001'113},
    {20'000'161, 280'001'114, 300'001'274},
    {20'000'171, 300'001'275, 320'001'445},
};

// Checks a record against the published table and constants.
void expect_published(const PleSpec& spec) {
  for (std::size_t t = 0; t < PLE_TABLES; ++t) {
    // Adds the table index to any failure below, which would otherwise name the same line for all
    // 16 tables.
    SCOPED_TRACE(t);
    EXPECT_EQ(spec.primes[t], kTables[t].size);
    EXPECT_EQ(spec.table_sizes[t], kTables[t].size);
    EXPECT_EQ(spec.offsets[t], kTables[t].first_row);
    EXPECT_EQ(spec.offsets[t] + spec.table_sizes[t] - 1, kTables[t].last_row);
  }
  EXPECT_EQ(spec.offsets[15], 300'001'275u);
  EXPECT_EQ(spec.raw_rows, 320'001'446u);
  EXPECT_EQ(spec.padded_rows, 320'001'536u);
  // 320,001,446 is 128 x 2,500,011 + 38, so 128 - 38 = 90 padding rows complete the last multiple.
  EXPECT_EQ(spec.padded_rows - spec.raw_rows, 90u);
  // Written in decimal while the record spells the multipliers in hexadecimal, so a mistyped digit
  // in either place shows up.
  EXPECT_EQ(spec.multipliers[0], 23'703'573'157'769u);
  EXPECT_EQ(spec.multipliers[1], 20'109'073'645'365u);
  EXPECT_EQ(spec.multipliers[2], 8'052'911'324'071u);
  EXPECT_EQ(spec.rows_per_shard, 2'500'012u);
  EXPECT_EQ(spec.shards, 128u);
  EXPECT_EQ(spec.pad_token, 248'044u);
}

TEST(PleSpecTest, QwenV1MatchesThePublishedTable) { expect_published(PleSpec::qwen_v1()); }

// Checks how the record's fields relate to one another, where expect_published compares them with
// literals.
TEST(PleSpecTest, TablesTileTheRowSpaceAndFillTheGrid) {
  const PleSpec spec = PleSpec::qwen_v1();
  EXPECT_EQ(spec.offsets[0], 0u);
  // Stops one table early because the body reads t + 1; the end of the last table is compared with
  // raw_rows after the loop.
  for (std::size_t t = 0; t + 1 < PLE_TABLES; ++t) {
    EXPECT_EQ(spec.offsets[t] + spec.table_sizes[t], spec.offsets[t + 1]) << t;
    EXPECT_LT(spec.primes[t], spec.primes[t + 1]) << t;
  }
  EXPECT_EQ(spec.offsets[15] + spec.table_sizes[15], spec.raw_rows);
  EXPECT_EQ(spec.padded_rows, spec.shards * spec.rows_per_shard);
  EXPECT_EQ(spec.padded_rows % 128, 0u);
  EXPECT_LT(spec.raw_rows, spec.padded_rows);
  EXPECT_LE(spec.padded_rows - spec.raw_rows, 128u);
}

TEST(PleSpecTest, SearchTakesTheSixteenSmallestPrimesAboveTheFirstCandidate) {
  // 20,000,000 is even and 20,000,001 = 3 x 6,666,667: the first table is 20,000,003.
  EXPECT_FALSE(is_prime(20'000'000));
  EXPECT_FALSE(is_prime(20'000'001));
  EXPECT_TRUE(is_prime(20'000'003));
  // Every number strictly between two consecutive sizes is composite.
  const PleSpec spec = PleSpec::qwen_v1();
  // One below the first candidate, so that the first gap checked starts at 20,000,000 itself and
  // covers 20,000,000 to 20,000,002.
  std::uint64_t previous = QWEN_V1_FIRST_CANDIDATE - 1;
  for (std::size_t t = 0; t < PLE_TABLES; ++t) {
    for (std::uint64_t n = previous + 1; n < spec.primes[t]; ++n) EXPECT_FALSE(is_prime(n)) << n;
    EXPECT_TRUE(is_prime(spec.primes[t]));
    previous = spec.primes[t];
  }
}

TEST(PleSpecTest, StartingOneLowerWouldBreakTheClosure) {
  // 19,999,999 is prime; a search that took it would sum to 320,001,274 and pad to
  // 320,001,280, which is not the grid.
  ASSERT_TRUE(is_prime(19'999'999));
  const PleSpec spec = PleSpec::qwen_v1();
  std::uint64_t sum = 19'999'999;
  // Leaves out the last table: the extra prime at the front takes one of the 16 places, pushing
  // 20,000,171 out.
  for (std::size_t t = 0; t + 1 < PLE_TABLES; ++t) sum += spec.primes[t];
  EXPECT_EQ(sum, 320'001'274u);
  // 320,001,274 is 128 x 2,500,009 + 122, which rounds up to 128 x 2,500,010, two multiples short
  // of the grid's 320,001,536.
  EXPECT_EQ(pad_rows(sum), 320'001'280u);
  try {
    check_closure(pad_rows(sum), spec.shards, spec.rows_per_shard);
    // Reached only when check_closure returns normally; without it the test would pass even if
    // nothing were thrown.
    ADD_FAILURE() << "a row space that misses the grid passed the closure check";
  } catch (const InternalFault& fault) {
    // Compares the whole message, so rewording it in check_closure means changing it here too.
    EXPECT_STREQ(fault.what(), "P0: 分片网格与 padded 表必须闭合");
  }
  EXPECT_NO_THROW(check_closure(spec.padded_rows, spec.shards, spec.rows_per_shard));
}

TEST(PleSpecTest, PaddingRoundsUpToAMultipleOf128) {
  EXPECT_EQ(pad_rows(0), 0u);
  EXPECT_EQ(pad_rows(1), 128u);
  EXPECT_EQ(pad_rows(127), 128u);
  // A multiple must take the early branch of pad_rows: adding 128 and masking would turn 128 into
  // 256, and 0 into 128.
  EXPECT_EQ(pad_rows(128), 128u);
  EXPECT_EQ(pad_rows(129), 256u);
  EXPECT_EQ(pad_rows(320'001'446), 320'001'536u);
}

TEST(PleSpecTest, PrimalityByTrialDivision) {
  struct Case {
    std::uint64_t n;
    bool prime;
  };
  // The squares 9, 25, 49 and 121 have no divisor below their root, so they fail if the trial loop
  // stops before d = n / d.
  const Case cases[] = {
      {0, false}, {1, false},  {2, true},         {3, true},         {4, false},
      {7, true},  {9, false},  {25, false},       {49, false},       {97, true},
      {121, false}, {4'294'967'291, true}, {4'294'967'297, false},  // 641 x 6,700,417
      {20'000'171, true}, {20'000'003ull * 3, false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_prime(c.n), c.prime) << c.n;
  EXPECT_EQ(nth_prime_from(90, 1), 97u);
  // The start itself counts when it is prime: 97 is the first, 98 to 100 are composite, and 101 is
  // the second.
  EXPECT_EQ(nth_prime_from(97, 2), 101u);
}

TEST(PleSpecTest, RecordsBuiltAtRunTimeMatchThePublishedTable) {
  // Built by the run-time path, not the compile-time constant: each against the table.
  const PleSpec built = PleSpec::build_qwen_v1();
  {
    SCOPED_TRACE("built at run time");
    expect_published(built);
  }
  {
    SCOPED_TRACE("compile-time constant");
    expect_published(QWEN_V1);
  }
  // The defaulted comparison covers every field, including any added later that expect_published
  // does not yet check.
  EXPECT_EQ(built, QWEN_V1);
}

}  // namespace
}  // namespace tarnwell
