// The index pass over an old file held whole in memory, on one thread or on
// several.
//
// The positions filed are those of the piece-by-piece pass (see
// match_search.h): 0, stride, 2 x stride, ... inside every 4096-byte piece,
// each under the hash of its block completed with zeros at the end of its
// piece. What makes the index the same for every number of threads is the
// order within each slot: a slot receives its entries in increasing offset
// order, so its capacity, its entries and their order, its summary and the
// filter come out exactly as one thread filing the positions in turn makes
// them. Only where the arrays lie in the pool differs, which no lookup can
// see.
//
// With several threads the work runs in three steps, all threads taking
// part in each:
//   1. each thread hashes a run of consecutive positions;
//   2. each thread owns a range of slots (and a range of filter words), goes
//      through all hashes in offset order and files the positions whose slot
//      is its own, into a pool of its own;
//   3. the pools are placed one after another in the index's pool, each
//      thread moving its own and shifting its slots' array starts.
#pragma once

#include <cstdint>

#include "builder/block_index.h"

namespace quorvanta {

// How many threads the index pass of an old file with `positions` sampled
// positions uses when `requested` are asked for (0: one per processor
// core): at most that many, at most 64, and no more than one per 65536
// positions; one alone when that comes to fewer than six, or the file has
// fewer than 262144 positions, where sharing the pass out costs more than
// it gains. The one place the number is decided.
std::uint32_t index_pass_threads(std::uint32_t requested, std::uint32_t positions);

// Files the sampled positions of the `size` bytes at `data` into `index`,
// made by index_create, on the threads index_pass_threads gives for
// `requested`, and returns how many that was. Sets up the filter
// (index_create_filter). Memory shortage ends the run with "Out of
// memory.\n", as for any allocation of the builder.
std::uint32_t index_fill(BlockIndex& index, const std::uint8_t* data, std::uint32_t size, std::uint32_t stride,
                         std::uint32_t requested);

// The same on exactly `threads` threads (1 or more) whatever the file's
// size: what index_fill does once it has chosen how many. The index is the
// same for every count.
void index_fill_on(BlockIndex& index, const std::uint8_t* data, std::uint32_t size, std::uint32_t stride,
                   std::uint32_t threads);

}  // namespace quorvanta
