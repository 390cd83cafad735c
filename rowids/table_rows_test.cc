// Tests of the table remainders: each method against plain `%` over many random hashes
// and the hashes next to multiples of every table size, where an inexact reciprocal shows.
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
    std::vector<RowIdArray> fast(count + 1), plain(count);
    fast[count].fill(0xDEADBEEF);  // must stay untouched
    rows_from_hashes(GetParam(), spec_, order2.data(), order3.data(), count, fast.data());
    rows_from_hashes(RemainderMethod::kDivide, spec_, order2.data(), order3.data(), count,
                     plain.data());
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
