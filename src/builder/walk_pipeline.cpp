/*
 * Walks the new file from offset 0, one position at a time. pipeline_decide weighs the old-file
 * candidates the pipeline holds for a position, and walk_new_file hands an accepted match to the
 * consumer and jumps past it, or moves on by two bytes. Both work on the same index, so an entry
 * withdrawn after a short match is not offered to later positions.
 */
#include "builder/walk_pipeline.h"

namespace quorvanta {
namespace {

constexpr std::uint32_t kMinMatch = 16;
// Matches shorter than this withdraw the index entry that offered them.
constexpr std::uint32_t kKeepEntryLength = 32;

}  // namespace

std::optional<Match> pipeline_decide(LanePipeline& pipeline, const Lane& lane, std::uint32_t at) {
  if (lane.state == LaneState::none) return std::nullopt;
  std::array<std::uint8_t, kBlockSize> copy;
  const std::uint8_t* block = pipeline.block_at(at, copy);
  if (lane.state == LaneState::slow) return best_match_at(pipeline.search(), at, block);
  IndexSlot& slot = pipeline.index().slots[lane.slot];
  if (lane.state == LaneState::one) {
    // An entry stores its old-file offset plus one, so 0 can mean no entry while offset 0 is
    // stored as 1.
    const std::uint32_t position = entry_position(slot.inline_entry());
    if (position == 0) return std::nullopt;
    const std::uint32_t length = pipeline.candidate_length(position - 1, at, block);
    if (length < kMinMatch) return std::nullopt;
    return Match{at, position - 1, length, &slot, 0};
  }
  IndexEntry* entries = pipeline.array_entries(lane);
  std::uint32_t best_length = 0;
  std::uint32_t best_offset = 0;
  std::uint32_t best_entry = 0;
  for (std::uint32_t word = 0; word < lane.candidates.size(); ++word) {
    for (std::uint64_t bits = lane.candidates[word]; bits != 0; bits &= bits - 1) {
      const std::uint32_t k = word * 64 + static_cast<std::uint32_t>(std::countr_zero(bits));
      const std::uint32_t position = entry_position(entries[k]);
      if (position == 0) continue;
      const std::uint32_t candidate = position - 1;
      // A candidate strictly inside the best match's old-file span is not measured: with offset
      // 100 and length 40, 101 to 139 are passed over and 140 is tried. Nothing is skipped while
      // best_length is 0.
      if (best_offset < candidate && candidate < best_offset + best_length) continue;
      const std::uint32_t length = pipeline.candidate_length(candidate, at, block);
      // Strictly longer, so on a tie the entry with the lower index stays.
      if (length > best_length) {
        best_length = length;
        best_offset = candidate;
        best_entry = k;
      }
    }
  }
  if (best_length < kMinMatch) return std::nullopt;
  return Match{at, best_offset, best_length, &slot, best_entry};
}

void walk_new_file(MatchSearch& search, WalkProgress& progress, const MatchConsumer& consumer) {
  LanePipeline pipeline(search);
  std::uint32_t at = 0;
  pipeline.go_to(at);
  while (at < search.new_len) {
    progress.visit(at);
    const std::optional<Match> match = pipeline_decide(pipeline, pipeline.lane_at(at), at);
    if (!match) {
      at += 2;
      continue;
    }
    consumer(*match);
    if (match->length < kKeepEntryLength) index_clear_entry(search.index, *match->slot, match->entry);
    at += match->length;
    pipeline.go_to(at);
  }
}

}  // namespace quorvanta
