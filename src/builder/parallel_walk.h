// The walk on several threads, with exactly the matches of the walk on one.
//
// What a visited position yields depends on two things: facts about the two
// files (which slot entries have the block's hash, whether their 16 bytes
// equal it, how far each extends) and which entries are withdrawn when the
// walk gets there. Withdrawals (a match shorter than 32 withdraws the entry
// that offered it) are the only state the walk carries, and they can change
// what any later position yields, so segments of the new file can't simply
// be walked apart and joined.
//
// Instead, workers walk segments of the new file speculatively, each with
// its own withdrawals, and record for every position they visit that has
// candidates at all the candidates in slot order, with what was learnt of
// them (equal or not, extension length). A position visited without a
// record has no candidate whatever the withdrawals. One merge, on the
// calling thread, then follows the true walk from the start: where a worker
// visited the position it recomputes the result from the record under the
// true withdrawals (working out what the worker never needed), elsewhere it
// computes the position in full. The facts recorded don't depend on the
// withdrawals, and the result is computed from them by the same rule as on
// one thread, so the matches, their order and the progress shown are the
// same. The walks fall back into step at the end of the next match they
// share, since both resume on the last equal byte of the run.
#pragma once

#include <cstdint>

#include "builder/match_search.h"

namespace quorvanta {

// Whether the new file is long enough for the walk to be worth sharing out
// among `threads` threads.
bool walk_worth_sharing(std::uint32_t new_len, std::uint32_t threads);

// The whole walk of `search` (index filled, sizes set, no entry withdrawn)
// over the old and new files held whole at `old_bytes` and `new_bytes`, on
// `threads` worker threads and the calling thread. Hands every match to
// `consumer` and shows the progress exactly as the walk on one thread does.
// An exception from a worker or from the consumer is thrown again once all
// workers have stopped.
void walk_in_parallel(MatchSearch& search, const std::uint8_t* old_bytes, const std::uint8_t* new_bytes,
                      std::uint32_t threads, const MatchConsumer& consumer);

}  // namespace quorvanta
