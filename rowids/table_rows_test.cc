// Tests of the table remainders: each method against plain `%` over many random hashes,
// and against a long division of its own at the hashes next to multiples of every table
// size, where an inexact reciprocal shows.
#include "rowids/table_rows.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

namespace tarnwell {
namespace {

std::vector<std::uint64_t> hard_and_random_hashes(const PleSpec& spec) {
  std::vector<std::uint64_t> hashes = {0, 1, ~std::uint64_t{0}, ~std::uint64_t{0} - 1,
                                       std::uint64_t{1} << 63, (std::uint64_t{1} << 63) - 1,
                                       std::uint64_t{1} << 48, std::uint64_t{1} << 32};
  for (std::size_t t = 0; t < PLE_TABLES; ++t) {
    const std::uint64_t size = spec.table_sizes[t];
    const std::uint64_t top_multiple = ~std::uint64_t{0} / size * size;
    for (std::uint64_t base : {size, size * size, top_multiple, top_multiple - size,
                               (std::uint64_t{1} << 48) / size * size,
                               (std::uint64_t{1} << 32) / size * size}) {
      hashes.push_back(base - 1);
      hashes.push_back(base);
      hashes.push_back(base + 1);
    }
  }
  // Random hashes of every magnitude.
  std::mt19937_64 rng(99);
  for (int i = 0; i < 2'000'000; ++i) hashes.push_back(rng() >> (rng() % 64));
  return hashes;
}

// hash mod size by binary long division: no divide instruction and no reciprocal, so it
// checks every method, the divide among them, from outside. Requires size < 2^63.
std::uint64_t long_division_remainder(std::uint64_t hash, std::uint64_t size) {
  std::uint64_t remainder = 0;
  for (int bit = 63; bit >= 0; --bit) {
    remainder = remainder << 1 | (hash >> bit & 1);
    if (remainder >= size) remainder -= size;
  }
  return remainder;
}

// The row ids of the hashes, by long division.
std::vector<RowIdArray> long_division_rows(const PleSpec& spec,
                                           const std::vector<std::uint64_t>& order2,
                                           const std::vector<std::uint64_t>& order3) {
  std::vector<RowIdArray> rows(order2.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    for (std::size_t t = 0; t < PLE_TABLES; ++t) {
      const std::uint64_t hash = t < PLE_HEADS ? order2[i] : order3[i];
      rows[i][t] = static_cast<std::uint32_t>(
          spec.offsets[t] + long_division_remainder(hash, spec.table_sizes[t]));
    }
  }
  return rows;
}

class RemainderMethodTest : public ::testing::TestWithParam<RemainderMethod> {
 protected:
  const PleSpec spec_ = PleSpec::qwen_v1();
};

TEST_P(RemainderMethodTest, EqualsPlainRemainders) {
  if (!remainder_method_available(GetParam())) GTEST_SKIP() << "not available on this CPU";
  const std::vector<std::uint64_t> order2 = hard_and_random_hashes(spec_);
  const std::vector<std::uint64_t> order3(order2.rbegin(), order2.rend());
  std::vector<RowIdArray> rows(order2.size());
  rows_from_hashes(GetParam(), spec_, order2.data(), order3.data(), order2.size(), rows.data());
  // The divisors are read at run time, so this is the hardware's divide.
  for (std::size_t i = 0; i < rows.size(); ++i) {
    for (std::size_t t = 0; t < PLE_TABLES; ++t) {
      const std::uint64_t hash = t < PLE_HEADS ? order2[i] : order3[i];
      const std::uint64_t plain = spec_.offsets[t] + hash % spec_.table_sizes[t];
      ASSERT_EQ(rows[i][t], plain) << "hash " << hash << " table " << t;
    }
  }
}

TEST_P(RemainderMethodTest, EqualsLongDivisionAtTheHardHashes) {
  if (!remainder_method_available(GetParam())) GTEST_SKIP() << "not available on this CPU";
  std::vector<std::uint64_t> order2 = hard_and_random_hashes(spec_);
  order2.resize(order2.size() - 2'000'000 + 20'000);  // the hard ones and a few random
  const std::vector<std::uint64_t> order3(order2.rbegin(), order2.rend());
  std::vector<RowIdArray> rows(order2.size());
  rows_from_hashes(GetParam(), spec_, order2.data(), order3.data(), order2.size(), rows.data());
  const std::vector<RowIdArray> expected = long_division_rows(spec_, order2, order3);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    ASSERT_EQ(rows[i], expected[i]) << "hashes " << order2[i] << ", " << order3[i];
  }
}

TEST_P(RemainderMethodTest, FillsExactlyCountArrays) {
  // The vector method takes four positions at a time; the rest go one by one.
  if (!remainder_method_available(GetParam())) GTEST_SKIP() << "not available on this CPU";
  std::mt19937_64 rng(5);
  for (std::size_t count = 0; count <= 9; ++count) {
    std::vector<std::uint64_t> order2(count), order3(count);
    for (std::size_t i = 0; i < count; ++i) {
      order2[i] = rng();
      order3[i] = rng();
    }
    std::vector<RowIdArray> fast(count + 1);
    fast[count].fill(0xDEADBEEF);  // must stay untouched
    rows_from_hashes(GetParam(), spec_, order2.data(), order3.data(), count, fast.data());
    const std::vector<RowIdArray> plain = long_division_rows(spec_, order2, order3);
    EXPECT_TRUE(std::equal(plain.begin(), plain.end(), fast.begin())) << count;
    for (std::uint32_t slot : fast[count]) EXPECT_EQ(slot, 0xDEADBEEFu);
  }
}

INSTANTIATE_TEST_SUITE_P(Methods, RemainderMethodTest,
                         ::testing::Values(RemainderMethod::kDivide, RemainderMethod::kConstant,
                                           RemainderMethod::kVector));

TEST(RemainderMethodChoiceTest, OtherTablesGetTheDivide) {
  const PleSpec qwen = PleSpec::qwen_v1();
  EXPECT_NE(fastest_remainder_method(qwen), RemainderMethod::kDivide);
  EXPECT_TRUE(remainder_method_available(fastest_remainder_method(qwen)));
  PleSpec other = qwen;
  other.table_sizes[3] = 1009;
  EXPECT_EQ(fastest_remainder_method(other), RemainderMethod::kDivide);
}

}  // namespace
}  // namespace tarnwell
