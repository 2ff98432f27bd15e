// The walk on several threads, with exactly the matches of the walk on one.
//
// What a visited position yields depends on the two files and on which
// index entries were withdrawn before the walk got there; withdrawals only
// ever remove entries. So what a position offers, looked up against the
// index as it stood a little earlier, is everything it can offer later, and
// can be decided again later, exactly, from that record.
//
// The new file is cut into segments. Workers on other threads take the
// segments ahead of the walk, a bounded number ahead, and walk each from its
// start as the walk would, reading the live index (so that the walk's
// withdrawals reach them as they are made) and also treating as withdrawn
// what their own walk, or a worker's on an earlier segment, withdrew. For
// every position they visit that has candidates they record the candidates
// in slot order, each with its length, or marked not worked out when their
// own walk passed over it. Positions they visit without a record have no
// candidate at all.
//
// The walk itself (the consumer, on the calling thread) goes through the
// segments in order. Where it stands on a worker's path it decides each
// recorded position again from the record: a candidate withdrawn since is
// left out, the range rule is applied to what remains, and a candidate not
// worked out is worked out then. Where it leaves the path (a match that the
// worker's view of the withdrawals made different), it walks in full until
// the two meet again, which they do at the end of the next match they
// share. A segment no worker took, or the part of one a worker has not
// reached yet, it walks in full itself, and the worker goes on to another.
// Matches, their order, the withdrawals and the progress shown are those of
// the walk on one thread.
#pragma once

#include <cstdint>

#include "builder/match_search.h"
#include "builder/parallel_run.h"

namespace quorvanta {

// Whether the walk of `search` (index filled, caches loaded) can be shared
// among `threads` threads: both files in memory whole, and a new file of
// 16 segments or more (1 MiB).
bool speculative_walk_fits(const MatchSearch& search, std::uint32_t threads);

// The walk of walk_new_file on the crew's threads (speculative_walk_fits
// must hold for their number): the calling thread walks and hands every
// match to `consumer`; the others work ahead. An exception from `consumer`
// is thrown again once every worker has stopped.
void speculative_walk(MatchSearch& search, WalkProgress& progress, const MatchConsumer& consumer, WorkCrew& crew);

// Test seam: for its lifetime, segments of `bytes` new-file bytes (at
// least 2) instead of 64 KiB, so that the walk of a small file is shared
// out as a large one's is. Not for use while a walk runs.
class ScopedWalkSegments {
 public:
  explicit ScopedWalkSegments(std::uint32_t bytes);
  ~ScopedWalkSegments();
  ScopedWalkSegments(const ScopedWalkSegments&) = delete;
  ScopedWalkSegments& operator=(const ScopedWalkSegments&) = delete;

 private:
  std::uint32_t previous_;
};

}  // namespace quorvanta
