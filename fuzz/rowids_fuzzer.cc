// Fuzz target: the row ids of token sequences, against a naive reference: the table sizes
// found again by trial division, context tokens found by rescanning the positions before
// each token for a pad token, hashes with wrapping products and plain % per table. Also
// checks the history rule (the result with a history is the suffix of the result for the
// history followed by the tokens), RowIdComputation::write over arbitrary ranges, and every
// remainder method on raw 64-bit hashes. Input: one byte of history length, then tokens
// coded one selector byte each (a pad token, a small value, four raw bytes, or a value
// near 2^32). Single-threaded.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "rowids/ple_spec.h"
#include "rowids/rowids.h"
#include "rowids/table_rows.h"

namespace tarnwell::fuzz {
namespace {

constexpr std::uint32_t kPad = 248'044;
constexpr std::uint64_t kMultipliers[3] = {0x158EEB0ED789, 0x124A0230FF35, 0x752F6EB3BA7};

struct ReferenceTables {
  std::array<std::uint64_t, 16> sizes{};
  std::array<std::uint64_t, 16> offsets{};
};

bool naive_is_prime(std::uint64_t n) {
  if (n < 2) return false;
  for (std::uint64_t d = 2; d * d <= n; ++d) {
    if (n % d == 0) return false;
  }
  return true;
}

// Table t is the (t + 1)-th prime counting up from 20,000,000; the tables lie end to end.
const ReferenceTables& reference_tables() {
  static const ReferenceTables tables = [] {
    ReferenceTables made;
    std::uint64_t candidate = 20'000'000;
    std::uint64_t offset = 0;
    for (std::size_t t = 0; t < 16; ++t) {
      while (!naive_is_prime(candidate)) ++candidate;
      made.sizes[t] = candidate;
      made.offsets[t] = offset;
      offset += candidate;
      ++candidate;
    }
    return made;
  }();
  return tables;
}

RowIdArray reference_row_ids(std::uint64_t order2, std::uint64_t order3) {
  const ReferenceTables& tables = reference_tables();
  RowIdArray rows;
  for (std::size_t t = 0; t < 16; ++t) {
    const std::uint64_t hash = t < 8 ? order2 : order3;
    rows[t] = static_cast<std::uint32_t>(tables.offsets[t] + hash % tables.sizes[t]);
  }
  return rows;
}

// The arrays of every position of `sequence` (history positions included).
std::vector<RowIdArray> reference_all_positions(const std::vector<std::uint32_t>& sequence) {
  std::vector<RowIdArray> result;
  for (std::size_t d = 0; d < sequence.size(); ++d) {
    // Context token k places back: there, and no pad among the k tokens before d.
    std::uint64_t context[3] = {sequence[d], kPad, kPad};
    for (std::size_t k = 1; k <= 2; ++k) {
      if (d < k) continue;
      bool crosses_pad = false;
      for (std::size_t back = 1; back <= k; ++back) {
        if (sequence[d - back] == kPad) crosses_pad = true;
      }
      if (!crosses_pad) context[k] = sequence[d - k];
    }
    const std::uint64_t order2 = context[0] * kMultipliers[0] ^ context[1] * kMultipliers[1];
    const std::uint64_t order3 = order2 ^ context[2] * kMultipliers[2];
    result.push_back(reference_row_ids(order2, order3));
  }
  return result;
}

std::uint32_t take_token(InputReader& input) {
  const std::uint8_t selector = input.byte();
  switch (selector & 3) {
    case 0:
      return kPad;
    case 1:
      return selector >> 2;
    case 2:
      return static_cast<std::uint32_t>(input.bytes_le(4));
    default:
      return UINT32_MAX - (selector >> 2);
  }
}

std::string describe(const RowIdArray& rows) {
  std::string text;
  for (const std::uint32_t row : rows) {
    text += std::to_string(row);
    text += ' ';
  }
  return text;
}

void check_arrays(const std::vector<RowIdArray>& got, std::span<const RowIdArray> expected,
                  const char* what) {
  FUZZ_CHECK(got.size() == expected.size(),
             std::string(what) + ": " + std::to_string(got.size()) + " arrays, expected " +
                 std::to_string(expected.size()));
  for (std::size_t i = 0; i < got.size(); ++i) {
    FUZZ_CHECK(got[i] == expected[i], std::string(what) + ": token " + std::to_string(i) +
                                          ": got " + describe(got[i]) + ", expected " +
                                          describe(expected[i]));
  }
}

}  // namespace
}  // namespace tarnwell::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarnwell;
  using namespace tarnwell::fuzz;
  InputReader input(data, size);
  const std::size_t history_length = input.byte() % 8;
  std::vector<std::uint32_t> sequence;
  while (input.remaining() > 0) sequence.push_back(take_token(input));
  const std::size_t split = std::min(history_length, sequence.size());
  const std::span<const std::uint32_t> history(sequence.data(), split);
  const std::span<const std::uint32_t> tokens(sequence.data() + split, sequence.size() - split);

  const PleSpec spec = PleSpec::qwen_v1();
  const std::vector<RowIdArray> whole = reference_all_positions(sequence);
  const std::span<const RowIdArray> expected = std::span(whole).subspan(split);

  // With the history, and the history rule: the suffix of the whole sequence's result.
  check_arrays(rowids_for_seq_with_history(spec, history, tokens), expected, "with history");
  // Without one: the tokens on their own, which two pad tokens before them do not change.
  const std::vector<RowIdArray> alone = reference_all_positions({tokens.begin(), tokens.end()});
  check_arrays(rowids_for_seq(spec, tokens), alone, "without history");
  const std::uint32_t two_pads[] = {kPad, kPad};
  check_arrays(rowids_for_seq_with_history(spec, two_pads, tokens), alone, "after two pads");

  // write over a range cut from the input's own bytes.
  if (!tokens.empty()) {
    const RowIdComputation computation(spec, history, tokens);
    const std::size_t first = data[size - 1] % tokens.size();
    const std::size_t count = (size > 1 ? data[size - 2] : 0) % (tokens.size() - first + 1);
    std::vector<RowIdArray> range(count);
    computation.write(first, count, range.data());
    check_arrays(range, expected.subspan(first, count), "write range");
  }

  // Every remainder method on the input read as raw 64-bit hashes.
  std::vector<std::uint64_t> order2;
  std::vector<std::uint64_t> order3;
  InputReader raw(data, size);
  while (raw.remaining() > 0) {
    order2.push_back(raw.bytes_le(8));
    order3.push_back(raw.bytes_le(8) ^ order2.back());
  }
  std::vector<RowIdArray> reference_rows;
  for (std::size_t i = 0; i < order2.size(); ++i) {
    reference_rows.push_back(reference_row_ids(order2[i], order3[i]));
  }
  for (const RemainderMethod method :
       {RemainderMethod::kDivide, RemainderMethod::kConstant, RemainderMethod::kVector}) {
    if (!remainder_method_available(method)) continue;
    std::vector<RowIdArray> rows(order2.size());
    rows_from_hashes(method, spec, order2.data(), order3.data(), order2.size(), rows.data());
    check_arrays(rows, reference_rows, "remainder method");
  }
  return 0;
}
