// Row ids of token sequences: every token of a sequence, with the history before it as
// context, maps to 16 row ids, one per table of a PleSpec. Pure computation on the
// caller's values; no shared state, so any number of threads may compute at once.
#ifndef TARNWELL_ROWIDS_ROWIDS_H_
#define TARNWELL_ROWIDS_ROWIDS_H_

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "rowids/ple_spec.h"
#include "rowids/table_rows.h"

namespace tarnwell {

// Tokens per block of for_each_block: a block's row ids (16 KiB) stay in the first-level
// cache while the caller consumes them.
inline constexpr std::size_t ROWID_BLOCK_TOKENS = 256;

// The row ids of `tokens` continuing `history`, laid out for hashing in ranges: the
// constructor lays out the context tokens of each distance as whole sequences, and
// `write` hashes any range of tokens from them, so a caller can consume the result block
// by block while it is still in cache. Immutable after construction; `write` may be
// called from several threads at once.
class RowIdComputation {
 public:
  // Never fails for any token values; an empty history or empty tokens are valid. Reads
  // `tokens` for as long as it lives, so they must outlive it; `history` only here.
  RowIdComputation(const PleSpec& spec, std::span<const std::uint32_t> history,
                   std::span<const std::uint32_t> tokens);

  // The number of tokens, which is the number of row-id arrays of the result.
  std::size_t size() const { return tokens_.size(); }

  // Writes the row-id arrays of tokens first .. first + count - 1 to out[0 .. count - 1].
  // Requires first + count <= size().
  void write(std::size_t first, std::size_t count, RowIdArray* out) const;

  // Promise: hashes the tokens in order, block by block, and calls
  // consume(first, block) for each block of up to ROWID_BLOCK_TOKENS row-id arrays, those
  // of tokens first .. first + block.size() - 1. Stops, returning false, at the first
  // block that `consume` returns false for; returns true once every block is consumed.
  // The block lives on this call's stack and is overwritten after `consume` returns.
  template <typename Consume>
  bool for_each_block(Consume&& consume) const {
    std::array<RowIdArray, ROWID_BLOCK_TOKENS> block;
    for (std::size_t first = 0; first < size(); first += ROWID_BLOCK_TOKENS) {
      const std::size_t count = std::min(ROWID_BLOCK_TOKENS, size() - first);
      write(first, count, block.data());
      if (!consume(first, std::span<const RowIdArray>(block.data(), count))) return false;
    }
    return true;
  }

 private:
  PleSpec spec_;
  RemainderMethod remainder_method_;
  std::span<const std::uint32_t> tokens_;  // the current token of each position
  // Context tokens one and two places back, element j for token j. Left uninitialised
  // until laid out: zero-filling them first would be a wasted pass.
  std::unique_ptr<std::uint32_t[]> context1_;
  std::unique_ptr<std::uint32_t[]> context2_;
};

// The row-id arrays of `tokens` with `history` as their context, one per token in order.
// The history gets no arrays of its own.
std::vector<RowIdArray> rowids_for_seq_with_history(const PleSpec& spec,
                                                    std::span<const std::uint32_t> history,
                                                    std::span<const std::uint32_t> tokens);

// The row-id arrays of `tokens` as the start of a sequence (no context before them).
std::vector<RowIdArray> rowids_for_seq(const PleSpec& spec, std::span<const std::uint32_t> tokens);

// Bytes of one row id as write_rowids_u64 stores it.
inline constexpr std::size_t ROWID_U64_BYTES = sizeof(std::uint64_t);

// Writes the row ids of `sequences` independent token sequences of `length` tokens each,
// laid out back to back in `tokens`, as native unsigned 64-bit integers: for each
// sequence in order, for each of its tokens after the first `history`, its 16 row ids in
// table order. The first `history` tokens of a sequence are its context only (as the
// history of rowids_for_seq_with_history) and get no row ids; context never reaches from
// one sequence into the next. Writes sequences × (length − history) × PLE_TABLES values.
// `out` needs no particular alignment.
// Requires: tokens.size() == sequences × length, history ≤ length, and `out` holds the
// values written.
void write_rowids_u64(const PleSpec& spec, std::span<const std::uint32_t> tokens,
                      std::size_t sequences, std::size_t length, std::size_t history,
                      std::uint8_t* out);

}  // namespace tarnwell

#endif  // TARNWELL_ROWIDS_ROWIDS_H_
