// Benchmark of the core row-id computation on 1,048,576 random tokens with pad tokens
// mixed in: the whole result at once, and in cache-sized blocks as the binding consumes
// it. Prints ns/token; bench/rowids.py reads the "best" figure of each line that has one.
// Single-threaded.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "rowids/rowids.h"

namespace {

constexpr std::size_t kTokens = 1'048'576;
constexpr int kRepeats = 9;

struct Timing {
  double best_ns;
  double median_ns;
};

template <typename Body>
Timing time_per_token(Body&& body) {
  std::vector<double> ns;
  for (int r = 0; r < kRepeats; ++r) {
    const auto start = std::chrono::steady_clock::now();
    body();
    const auto stop = std::chrono::steady_clock::now();
    ns.push_back(std::chrono::duration<double, std::nano>(stop - start).count() / kTokens);
  }
  std::sort(ns.begin(), ns.end());
  return {ns.front(), ns[ns.size() / 2]};
}

}  // namespace

int main() {
  const tarnwell::PleSpec spec = tarnwell::PleSpec::qwen_v1();
  // Token ids of a ~250k vocabulary with one token in eight a pad token.
  std::mt19937_64 rng(42);
  std::vector<std::uint32_t> tokens(kTokens);
  std::size_t pads = 0;
  for (std::uint32_t& token : tokens) {
    token = rng() % 8 == 0 ? spec.pad_token : static_cast<std::uint32_t>(rng() % 250'000);
    pads += token == spec.pad_token;
  }

  std::uint64_t checksum = 0;
  const Timing whole = time_per_token([&] {
    const std::vector<tarnwell::RowIdArray> rows = tarnwell::rowids_for_seq(spec, tokens);
    checksum += rows.back()[15];
  });
  const Timing blocks = time_per_token([&] {
    const tarnwell::RowIdComputation computation(spec, {}, tokens);
    computation.for_each_block([&](std::size_t, std::span<const tarnwell::RowIdArray> block) {
      checksum += block.back()[15];
      return true;
    });
  });
  std::printf("rowids_for_seq (whole result): best %.2f ns/token, median %.2f ns/token\n",
              whole.best_ns, whole.median_ns);
  std::printf("RowIdComputation (blocks of %zu): best %.2f ns/token, median %.2f ns/token\n",
              tarnwell::ROWID_BLOCK_TOKENS, blocks.best_ns, blocks.median_ns);
  std::printf("%zu tokens, %zu pad tokens, checksum %llu\n", kTokens, pads,
              static_cast<unsigned long long>(checksum));
  return EXIT_SUCCESS;
}
