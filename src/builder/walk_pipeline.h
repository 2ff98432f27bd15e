// The walk of the new file as a pipeline of memory fetches.
//
// What the walk costs is waiting for memory, not arithmetic: at each
// position it visits it reads a word of the filter, a slot of the table,
// the slot's entries and the old-file bytes of every candidate, each far
// from the last and each needed before the next can be asked for. So the
// walk takes the positions it will visit if nothing matches (p, p + 2,
// p + 4, ...) a few at a time through four stages, each a distance ahead
// of the position being decided (builder/lane_pipeline.h):
//   1. the hash of every position, and the filter word it selects is asked
//      for;
//   2. the filter bit is tested, and the slot of each hash it lets through
//      is asked for;
//   3. the slot and its summary are read, and its entries are asked for
//      (or the old-file bytes of its one entry);
//   4. the entries are read, and the old-file bytes of every candidate are
//      asked for.
// Only then is a position decided, by exactly the rules of best_match_at,
// reading the index as it stands then. A match drops the positions in
// flight unless the walk goes on at one of them. What is found is the same
// as without the pipeline; only when the bytes arrive differs.
#pragma once

#include <cstdint>

#include "builder/lane_pipeline.h"
#include "builder/match_search.h"

namespace quorvanta {

// The candidate loop at `at` (best_match_at's rules) over what the stages
// found for its lane, every entry read again as it stands now.
std::optional<Match> pipeline_decide(LanePipeline& pipeline, const Lane& lane, std::uint32_t at);

// Step 4 of the search: walks the new file of `search` (index filled,
// caches loaded) from its start, hands every accepted match to `consumer`
// in order, withdraws the entry of every match shorter than 32, and tells
// `progress` of every position it visits.
void walk_new_file(MatchSearch& search, WalkProgress& progress, const MatchConsumer& consumer);

}  // namespace quorvanta
