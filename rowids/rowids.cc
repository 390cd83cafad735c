// Row ids of token sequences: the context layout and the hashing pass.
#include "rowids/rowids.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

namespace tarnwell {
namespace {

// Context reaches at most this many places back, so no more of the history can matter.
constexpr std::size_t kMaxDistance = 2;

// Positions hashed per step of `write`: their hashes stay in the first-level cache
// between the hashing and the remainders. A block of for_each_block is one step.
constexpr std::size_t kHashBlock = ROWID_BLOCK_TOKENS;

// Fills context1[j] and context2[j] for token j of the working sequence `kept` followed
// by `tokens`, where `kept` is the end of the history (at most kMaxDistance elements).
// The token k places back reaches position d when d >= k and no pad token lies among the
// k tokens before d, that is when the last pad at or before d - 1 lies before d - k.
// The last-pad array is filled in the same pass that reads it, one position behind, so
// the whole layout streams through memory once. `Index` is its element type, 32 bits
// whenever the length allows.
template <typename Index>
void lay_out_context(std::span<const std::uint32_t> kept, std::span<const std::uint32_t> tokens,
                     std::uint32_t pad_token, std::uint32_t* context1, std::uint32_t* context2) {
  const std::size_t h = kept.size();
  const std::size_t n = tokens.size();
  const auto at = [&](std::size_t d) { return d < h ? kept[d] : tokens[d - h]; };

  // Element d: one past the index of the last pad token at or before position d, 0 if
  // there is none.
  const std::unique_ptr<Index[]> last_pad_end = std::make_unique_for_overwrite<Index[]>(h + n);
  Index end = 0;
  const auto note = [&](std::size_t d, std::uint32_t token) {
    if (token == pad_token) end = static_cast<Index>(d + 1);
    last_pad_end[d] = end;
  };
  for (std::size_t d = 0; d < h; ++d) note(d, kept[d]);

  // The first two tokens, whose context may lie in the history or before the start.
  std::size_t j = 0;
  for (; j < n && j < kMaxDistance; ++j) {
    const std::size_t d = h + j;
    const std::size_t seen = d == 0 ? 0 : last_pad_end[d - 1];
    context1[j] = d >= 1 && seen <= d - 1 ? at(d - 1) : pad_token;
    context2[j] = d >= 2 && seen <= d - 2 ? at(d - 2) : pad_token;
    note(d, tokens[j]);
  }
  // From the third token on, both context tokens are tokens too.
  for (; j < n; ++j) {
    const std::size_t d = h + j;
    const std::size_t seen = last_pad_end[d - 1];
    context1[j] = seen <= d - 1 ? tokens[j - 1] : pad_token;
    context2[j] = seen <= d - 2 ? tokens[j - 2] : pad_token;
    note(d, tokens[j]);
  }
}

}  // namespace

RowIdComputation::RowIdComputation(const PleSpec& spec, std::span<const std::uint32_t> history,
                                   std::span<const std::uint32_t> tokens)
    : spec_(spec),
      remainder_method_(fastest_remainder_method(spec)),
      tokens_(tokens),
      context1_(std::make_unique_for_overwrite<std::uint32_t[]>(tokens.size())),
      context2_(std::make_unique_for_overwrite<std::uint32_t[]>(tokens.size())) {
  const std::span<const std::uint32_t> kept = history.last(std::min(history.size(), kMaxDistance));
  if (kept.size() + tokens.size() <= std::numeric_limits<std::uint32_t>::max()) {
    lay_out_context<std::uint32_t>(kept, tokens, spec_.pad_token, context1_.get(),
                                   context2_.get());
  } else {
    lay_out_context<std::uint64_t>(kept, tokens, spec_.pad_token, context1_.get(),
                                   context2_.get());
  }
}

void RowIdComputation::write(std::size_t first, std::size_t count, RowIdArray* out) const {
  const std::uint64_t m0 = spec_.multipliers[0];
  const std::uint64_t m1 = spec_.multipliers[1];
  const std::uint64_t m2 = spec_.multipliers[2];
  std::uint64_t order2[kHashBlock];
  std::uint64_t order3[kHashBlock];
  for (std::size_t done = 0; done < count;) {
    const std::size_t block = std::min(kHashBlock, count - done);
    const std::uint32_t* current = tokens_.data() + first + done;
    const std::uint32_t* context1 = context1_.get() + first + done;
    const std::uint32_t* context2 = context2_.get() + first + done;
    // Tokens widen without sign; the products wrap modulo 2^64.
    for (std::size_t i = 0; i < block; ++i) {
      order2[i] = std::uint64_t{current[i]} * m0 ^ std::uint64_t{context1[i]} * m1;
      order3[i] = order2[i] ^ std::uint64_t{context2[i]} * m2;
    }
    rows_from_hashes(remainder_method_, spec_, order2, order3, block, out + done);
    done += block;
  }
}

std::vector<RowIdArray> rowids_for_seq_with_history(const PleSpec& spec,
                                                    std::span<const std::uint32_t> history,
                                                    std::span<const std::uint32_t> tokens) {
  const RowIdComputation computation(spec, history, tokens);
  // Appended block by block rather than written in place: sizing the vector up front
  // would zero-fill all of it first, an extra pass over 64 bytes per token.
  std::vector<RowIdArray> rows;
  rows.reserve(computation.size());
  computation.for_each_block([&](std::size_t, std::span<const RowIdArray> block) {
    rows.insert(rows.end(), block.begin(), block.end());
    return true;
  });
  return rows;
}

// An empty history gives the same row ids as the two pad tokens the sequence start stands
// for: context never reaches before the start nor across a pad token.
std::vector<RowIdArray> rowids_for_seq(const PleSpec& spec, std::span<const std::uint32_t> tokens) {
  return rowids_for_seq_with_history(spec, {}, tokens);
}

void write_rowids_u64(const PleSpec& spec, std::span<const std::uint32_t> tokens,
                      std::size_t sequences, std::size_t length, std::size_t history,
                      std::uint8_t* out) {
  constexpr std::size_t kArrayBytes = PLE_TABLES * ROWID_U64_BYTES;
  for (std::size_t s = 0; s < sequences; ++s) {
    const std::span<const std::uint32_t> sequence = tokens.subspan(s * length, length);
    const RowIdComputation computation(spec, sequence.first(history),
                                       sequence.subspan(history));
    computation.for_each_block([&](std::size_t, std::span<const RowIdArray> block) {
      for (const RowIdArray& rows : block) {
        // Widened on the stack and stored with one copy: `out` may lie at any address.
        std::uint64_t wide[PLE_TABLES];
        for (std::size_t t = 0; t < PLE_TABLES; ++t) wide[t] = rows[t];
        std::memcpy(out, wide, kArrayBytes);
        out += kArrayBytes;
      }
      return true;
    });
  }
}

}  // namespace tarnwell
