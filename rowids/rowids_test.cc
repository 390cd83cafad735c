// Tests of the row-id computation: known answers, the pad-token boundary, histories, and
// the bounds of every slot.
#include "rowids/rowids.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

namespace tarnwell {
namespace {

using Tokens = std::vector<std::uint32_t>;

constexpr std::uint32_t kPad = 248'044;
constexpr std::uint32_t kMaxToken = 4'294'967'295u;

// Straight from the definition: context k places back is the token there unless the
// sequence starts before it or a pad token lies among the k tokens before the position;
// remainders by divisors read at run time.
std::vector<RowIdArray> reference_rowids(const PleSpec& spec, const Tokens& history,
                                         const Tokens& tokens) {
  Tokens w = history;
  w.insert(w.end(), tokens.begin(), tokens.end());
  std::vector<RowIdArray> result;
  for (std::size_t d = history.size(); d < w.size(); ++d) {
    std::uint64_t context[3] = {w[d], spec.pad_token, spec.pad_token};
    for (std::size_t k = 1; k <= 2; ++k) {
      bool reaches = d >= k;
      for (std::size_t back = 1; reaches && back <= k; ++back) {
        reaches = w[d - back] != spec.pad_token;
      }
      if (reaches) context[k] = w[d - k];
    }
    const std::uint64_t h2 = context[0] * spec.multipliers[0] ^ context[1] * spec.multipliers[1];
    const std::uint64_t h3 = h2 ^ context[2] * spec.multipliers[2];
    RowIdArray row;
    for (std::size_t t = 0; t < PLE_TABLES; ++t) {
      const std::uint64_t hash = t < PLE_HEADS ? h2 : h3;
      row[t] = static_cast<std::uint32_t>(spec.offsets[t] + hash % spec.table_sizes[t]);
    }
    result.push_back(row);
  }
  return result;
}

// Tokens of which about `pad_share` are pad tokens, with values across the whole range.
Tokens random_tokens(std::mt19937_64& rng, std::size_t n, double pad_share) {
  std::bernoulli_distribution is_pad(pad_share);
  std::uniform_int_distribution<int> kind(0, 9);
  Tokens tokens(n);
  for (std::uint32_t& token : tokens) {
    if (is_pad(rng)) {
      token = kPad;
    } else if (kind(rng) == 0) {
      token = kMaxToken - static_cast<std::uint32_t>(rng() % 3);
    } else {
      token = static_cast<std::uint32_t>(rng() % 300'000);
    }
  }
  return tokens;
}

Tokens concat(const Tokens& a, const Tokens& b) {
  Tokens joined = a;
  joined.insert(joined.end(), b.begin(), b.end());
  return joined;
}

std::vector<RowIdArray> suffix(const std::vector<RowIdArray>& rows, std::size_t n) {
  return {rows.end() - static_cast<std::ptrdiff_t>(n), rows.end()};
}

class RowIdsTest : public ::testing::Test {
 protected:
  const PleSpec spec_ = PleSpec::qwen_v1();
};

TEST_F(RowIdsTest, KnownAnswerForOneTwo) {
  const std::uint64_t m0 = spec_.multipliers[0], m1 = spec_.multipliers[1],
                      m2 = spec_.multipliers[2];
  // Token 1: both context tokens are pad; token 2: context 1, then pad.
  EXPECT_EQ(1 * m0 ^ kPad * m1, 0x4538A10DA1257B55u);
  EXPECT_EQ(1 * m0 ^ kPad * m1 ^ kPad * m2, 0x5E80D728BB4F0EA1u);
  EXPECT_EQ(2 * m0 ^ 1 * m1, 0x3957D42D5027u);
  EXPECT_EQ(2 * m0 ^ 1 * m1 ^ kPad * m2, 0x1BB84F72CE4725D3u);

  const std::vector<RowIdArray> expected = {
      {16'121'432, 28'938'500, 59'087'997, 73'487'090, 81'148'277, 104'500'129, 120'276'032,
       149'373'875, 176'283'436, 184'305'849, 216'528'839, 231'080'079, 257'961'536,
       266'068'568, 289'043'455, 305'959'965},
      {15'220'011, 32'170'723, 40'646'129, 76'511'807, 98'682'440, 106'072'663, 127'158'041,
       141'938'523, 170'367'010, 180'520'041, 210'849'650, 234'005'644, 252'857'364,
       272'068'622, 291'885'712, 311'569'748},
  };
  EXPECT_EQ(rowids_for_seq(spec_, Tokens{1, 2}), expected);

  // Every way of taking the remainders gives the same rows from the published hashes.
  const std::uint64_t order2[] = {0x4538A10DA1257B55u, 0x3957D42D5027u};
  const std::uint64_t order3[] = {0x5E80D728BB4F0EA1u, 0x1BB84F72CE4725D3u};
  for (RemainderMethod method :
       {RemainderMethod::kDivide, RemainderMethod::kConstant, RemainderMethod::kVector}) {
    if (!remainder_method_available(method)) continue;
    std::vector<RowIdArray> rows(2);
    rows_from_hashes(method, spec_, order2, order3, 2, rows.data());
    EXPECT_EQ(rows, expected) << static_cast<int>(method);
  }
}

TEST_F(RowIdsTest, KnownAnswerWithHistory) {
  const RowIdArray token9 = {5'471'414,   32'902'469,  56'618'078,  65'819'961,
                             82'278'798,  107'765'152, 125'994'638, 156'967'341,
                             179'716'672, 187'881'262, 219'224'344, 222'418'510,
                             250'276'020, 278'493'068, 281'311'927, 316'005'603};
  const std::vector<RowIdArray> rows = rowids_for_seq_with_history(spec_, Tokens{7}, Tokens{9, 10});
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], token9);
  EXPECT_EQ(rows, suffix(rowids_for_seq(spec_, Tokens{7, 9, 10}), 2));
}

TEST_F(RowIdsTest, EmptyTokensGiveNoRows) {
  EXPECT_TRUE(rowids_for_seq(spec_, Tokens{}).empty());
  EXPECT_TRUE(rowids_for_seq_with_history(spec_, Tokens{5, 6}, Tokens{}).empty());
  EXPECT_TRUE(rowids_for_seq_with_history(spec_, Tokens{}, Tokens{}).empty());
}

TEST_F(RowIdsTest, ContextNeverCrossesAPadToken) {
  const std::vector<RowIdArray> rows = rowids_for_seq(spec_, Tokens{5, kPad, 5});
  EXPECT_EQ(rows[2], rows[0]);
  EXPECT_NE(rows[1], rows[0]);  // the pad token gets row ids of its own
  EXPECT_EQ(rows, reference_rowids(spec_, {}, Tokens{5, kPad, 5}));

  // The largest token is accepted, its products wrap, and it does not reach past the pad.
  const std::vector<RowIdArray> with_max = rowids_for_seq(spec_, Tokens{kMaxToken, kPad, 7});
  EXPECT_EQ(with_max[2], rowids_for_seq(spec_, Tokens{7})[0]);
  EXPECT_EQ(with_max, reference_rowids(spec_, {}, Tokens{kMaxToken, kPad, 7}));

  // A pad two places back cuts only the second context token: [3, pad, 4, 5] at 5 sees 4.
  const std::vector<RowIdArray> cut = rowids_for_seq(spec_, Tokens{3, kPad, 4, 5});
  EXPECT_EQ(cut[3], rowids_for_seq(spec_, Tokens{9, kPad, 4, 5})[3]);
  EXPECT_NE(cut[3], rowids_for_seq(spec_, Tokens{5})[0]);
}

TEST_F(RowIdsTest, LargestTokenWrapsItsProducts) {
  const std::uint64_t max = kMaxToken, pad = kPad;
  const std::uint64_t m0 = spec_.multipliers[0], m1 = spec_.multipliers[1],
                      m2 = spec_.multipliers[2];
  ASSERT_GT(m0, ~std::uint64_t{0} / max);  // the product does not fit: it must wrap
  // The rows from the wrapped hashes, each remainder taken here, not by the library.
  const std::uint64_t order2[] = {max * m0 ^ pad * m1, max * m0 ^ max * m1};
  const std::uint64_t order3[] = {order2[0] ^ pad * m2, order2[1] ^ pad * m2};
  std::vector<RowIdArray> expected(2);
  for (std::size_t i = 0; i < 2; ++i) {
    for (std::size_t t = 0; t < PLE_TABLES; ++t) {
      const std::uint64_t hash = t < PLE_HEADS ? order2[i] : order3[i];
      expected[i][t] = static_cast<std::uint32_t>(spec_.offsets[t] + hash % spec_.table_sizes[t]);
    }
  }
  EXPECT_EQ(rowids_for_seq(spec_, Tokens{kMaxToken, kMaxToken}), expected);
  EXPECT_EQ(expected, reference_rowids(spec_, {}, Tokens{kMaxToken, kMaxToken}));
}

TEST_F(RowIdsTest, HistoryCasesFromTheBoundaryRule) {
  const Tokens tokens = {1, 2, 3};
  const std::vector<RowIdArray> fresh = rowids_for_seq(spec_, tokens);
  // Histories that leave the first token without context.
  for (const Tokens& history : {Tokens{}, Tokens{kPad, kPad}, Tokens{4, kPad}, Tokens{kPad}}) {
    EXPECT_EQ(rowids_for_seq_with_history(spec_, history, tokens), fresh);
  }
  // Only the last two elements of the history count.
  EXPECT_EQ(rowids_for_seq_with_history(spec_, Tokens{1, 2, 9}, tokens),
            rowids_for_seq_with_history(spec_, Tokens{7, 2, 9}, tokens));
  EXPECT_NE(rowids_for_seq_with_history(spec_, Tokens{1, 2, 9}, tokens),
            rowids_for_seq_with_history(spec_, Tokens{1, 3, 9}, tokens));
  // Second-to-last a pad: the first token sees the last element, then pad.
  EXPECT_EQ(rowids_for_seq_with_history(spec_, Tokens{8, kPad, 6}, tokens),
            suffix(rowids_for_seq(spec_, Tokens{kPad, 6, 1, 2, 3}), 3));
  EXPECT_EQ(rowids_for_seq_with_history(spec_, Tokens{8, kPad, 6}, tokens),
            suffix(rowids_for_seq(spec_, Tokens{6, 1, 2, 3}), 3));
  // From the third token on the history plays no part.
  const std::vector<RowIdArray> with = rowids_for_seq_with_history(spec_, Tokens{5, 6}, tokens);
  EXPECT_NE(with[0], fresh[0]);
  EXPECT_NE(with[1], fresh[1]);
  EXPECT_EQ(with[2], fresh[2]);
}

TEST_F(RowIdsTest, HistoryEqualsSuffixOfTheWholeSequence) {
  std::mt19937_64 rng(20240601);
  for (int round = 0; round < 400; ++round) {
    const double pad_share = round % 4 == 0 ? 0.7 : 0.3;
    const Tokens history = random_tokens(rng, rng() % 6, pad_share);
    const Tokens tokens = random_tokens(rng, rng() % 40, pad_share);
    const std::vector<RowIdArray> whole = rowids_for_seq(spec_, concat(history, tokens));
    const std::vector<RowIdArray> continued = rowids_for_seq_with_history(spec_, history, tokens);
    ASSERT_EQ(continued, suffix(whole, tokens.size())) << "round " << round;
    ASSERT_EQ(continued, reference_rowids(spec_, history, tokens)) << "round " << round;
  }
}

TEST_F(RowIdsTest, RangesOfAComputationAgreeWithTheWhole) {
  std::mt19937_64 rng(7);
  const Tokens history = random_tokens(rng, 3, 0.3);
  const Tokens tokens = random_tokens(rng, 1000, 0.3);
  const RowIdComputation computation(spec_, history, tokens);
  ASSERT_EQ(computation.size(), tokens.size());
  std::vector<RowIdArray> pieced(tokens.size());
  for (std::size_t first = 0; first < tokens.size();) {
    const std::size_t count = std::min<std::size_t>(1 + rng() % 97, tokens.size() - first);
    computation.write(first, count, pieced.data() + first);
    first += count;
  }
  EXPECT_EQ(pieced, reference_rowids(spec_, history, tokens));
}

TEST_F(RowIdsTest, EverySlotLiesInsideItsTable) {
  std::mt19937_64 rng(3);
  Tokens tokens = random_tokens(rng, 200'000, 0.2);
  tokens.push_back(0);
  tokens.push_back(kMaxToken);
  for (const RowIdArray& row : rowids_for_seq(spec_, tokens)) {
    for (std::size_t t = 0; t < PLE_TABLES; ++t) {
      ASSERT_GE(row[t], spec_.offsets[t]);
      ASSERT_LT(row[t], spec_.offsets[t] + spec_.table_sizes[t]);
      ASSERT_LT(row[t], spec_.raw_rows);  // never one of the padding rows
    }
  }
}

TEST_F(RowIdsTest, OtherTableSizesAreReadFromTheRecord) {
  // Small tables force the path that divides by the record's sizes at run time.
  PleSpec small = spec_;
  std::uint64_t offset = 0;
  for (std::size_t t = 0; t < PLE_TABLES; ++t) {
    small.table_sizes[t] = small.primes[t] = nth_prime_from(1000 + 50 * t, 1);
    small.offsets[t] = offset;
    offset += small.table_sizes[t];
  }
  small.raw_rows = offset;
  std::mt19937_64 rng(11);
  const Tokens history = random_tokens(rng, 2, 0.3);
  const Tokens tokens = random_tokens(rng, 500, 0.3);
  const std::vector<RowIdArray> rows = rowids_for_seq_with_history(small, history, tokens);
  EXPECT_EQ(rows, reference_rowids(small, history, tokens));
  EXPECT_NE(rows, rowids_for_seq_with_history(spec_, history, tokens));
}

// Sequences of a batch are independent: each gets what rowids_for_seq_with_history gives
// its own context and tokens, widened to 64 bits, and the writes neither overlap nor stray
// past the end, at an address of any alignment.
TEST_F(RowIdsTest, BatchesWriteEachSequenceAsItsOwnHistoryAndTokens) {
  struct Case {
    std::size_t sequences, length, history;
  };
  std::mt19937_64 rng(19);
  for (const Case c : {Case{32, 3, 2}, Case{1, 700, 0}, Case{5, 300, 4}, Case{4, 2, 2},
                       Case{3, 1, 0}, Case{0, 3, 1}}) {
    const Tokens tokens = random_tokens(rng, c.sequences * c.length, 0.2);
    const std::size_t per_sequence = (c.length - c.history) * PLE_TABLES;
    const std::size_t values = c.sequences * per_sequence;
    constexpr std::size_t kOffset = 3;  // unaligned on purpose
    constexpr std::uint8_t kUntouched = 0xA5;
    std::vector<std::uint8_t> out(kOffset + values * ROWID_U64_BYTES + 16, kUntouched);
    write_rowids_u64(spec_, tokens, c.sequences, c.length, c.history, out.data() + kOffset);

    for (std::size_t s = 0; s < c.sequences; ++s) {
      const Tokens sequence(tokens.begin() + s * c.length, tokens.begin() + (s + 1) * c.length);
      const Tokens history(sequence.begin(), sequence.begin() + c.history);
      const Tokens own(sequence.begin() + c.history, sequence.end());
      const std::vector<RowIdArray> expected = reference_rowids(spec_, history, own);
      for (std::size_t j = 0; j < expected.size(); ++j) {
        for (std::size_t t = 0; t < PLE_TABLES; ++t) {
          std::uint64_t got;
          std::memcpy(&got, out.data() + kOffset + ((s * per_sequence) + j * PLE_TABLES + t) *
                                                       ROWID_U64_BYTES,
                      sizeof got);
          ASSERT_EQ(got, expected[j][t]) << "sequence " << s << " token " << j << " table " << t;
        }
      }
    }
    for (std::size_t i = 0; i < kOffset; ++i) ASSERT_EQ(out[i], kUntouched);
    for (std::size_t i = kOffset + values * ROWID_U64_BYTES; i < out.size(); ++i) {
      ASSERT_EQ(out[i], kUntouched) << "byte " << i << " past the row ids";
    }
  }
}

}  // namespace
}  // namespace tarnwell
