// The match search: finds, for the new file from front to back, the places
// where the old file holds the same bytes.
//
// Index pass. A sample of old-file positions is filed in a `BlockIndex`
// under the hash of the 16 bytes that start there. The old file is read in
// pieces of 4096 bytes; inside each piece the positions 0, stride,
// 2 x stride, ... are filed, so the sampling restarts at every piece, and a
// block that would run past its piece is completed with zeros, not with the
// next piece's bytes. stride = 1 + 17 x size / 20 MiB keeps the number of
// filed positions near 1.2 million whatever the size; the table asks for
// min(size, 20 MiB) / 12 slots.
//
// Walk. At each visited new-file position p the block there (zeros past the
// end) is looked up; every entry of its slot with the same hash is a
// candidate, taken in slot order:
//   - a candidate strictly inside the best match found so far at p (best
//     offset < c < best offset + best length) is passed over unread;
//   - the 16 old-file bytes at c (zeros past the end) must equal the block;
//   - its length is one less than the run of equal bytes from c and p, so
//     the last equal byte is never copied and the walk resumes on it;
//   - only a strictly longer candidate replaces the best: of equal lengths
//     the earlier entry wins.
// A best of 16 or more is handed to the consumer and the walk jumps past
// it; a match shorter than 32 withdraws its index entry so that this old
// position is not offered again. Otherwise the walk moves on two bytes.
//
// These rules fix the patch bytes: every copy of the tool must write the
// same patch for the same two files, so they must not be "improved".
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "builder/block_index.h"
#include "builder/build_events.h"
#include "builder/window_cache.h"
#include "common/byte_stream.h"

namespace quorvanta {

// Seconds of wall time each phase of a build took. `walk` leaves out the
// time spent writing records, which is `emission`.
struct BuildTimes {
  double index = 0;
  double load = 0;
  double walk = 0;
  double emission = 0;
};

// How a search may use the machine. None of it changes what is found.
struct SearchOptions {
  // Threads for the work that can be shared out, at most (0: one per
  // processor core); index_pass_threads (index_pass.h) decides how many
  // the index pass takes. 1 runs everything on the calling thread.
  std::uint32_t threads = 0;
  // Where to add the phase times; none: they are not taken.
  BuildTimes* times = nullptr;
};

struct MatchSearch {
  BlockIndex index;
  std::uint32_t stride = 1;
  std::uint32_t index_threads = 1;  // the threads the index pass used
  FileWindowCache old_cache;
  FileWindowCache new_cache;
  std::uint32_t old_len = 0;  // as the caches measured the files
  std::uint32_t new_len = 0;
  std::int32_t shown_percent = 0;
};

// An accepted match: `length` (16 or more) bytes of the new file from
// `new_pos` equal the old file's from `old_offset`. `slot` and `entry` name
// the index entry that offered it.
struct Match {
  std::uint32_t new_pos;
  std::uint32_t old_offset;
  std::uint32_t length;
  IndexSlot* slot;
  std::uint32_t entry;
};

using MatchConsumer = std::function<void(const Match&)>;

// The slots requested for an old file of `old_size` bytes, and its stride.
std::uint32_t search_table_request(std::uint32_t old_size);
std::uint32_t search_stride(std::uint32_t old_size);

// The percentage shown at `position` of a new file of `new_len` bytes: the
// double quotient times 100, truncated. Never 100 inside the file.
std::int32_t search_progress_percent(std::uint32_t position, std::uint32_t new_len);

// The progress the walk shows, position by position: `visit` every
// position the walk visits, in increasing order, and `events` hears of the
// percentage whenever it changes.
class WalkProgress {
 public:
  WalkProgress(MatchSearch& search, BuildEvents& events);
  void visit(std::uint32_t position) {
    if (position >= next_) show(position);
  }
  // visit(from), visit(from + 2), ... for every such position below `to`
  // (and inside the new file).
  void visit_every_other(std::uint32_t from, std::uint32_t to);

 private:
  void show(std::uint32_t position);
  MatchSearch& search_;
  BuildEvents& events_;
  std::uint32_t next_;  // the first position where the percentage can change
};

struct SearchResult {
  std::uint32_t new_size = 0;
  std::uint32_t index_threads = 1;  // the threads the index pass used
};

// The whole search of `new_file` against `old_file`: index pass, loading,
// and the walk, each phase and the walk's progress told to `events`;
// `consumer` gets every accepted match in increasing `new_pos` order and may
// read the new file itself. A file of 2 GiB or more throws Error(too_big),
// one that reads short Error(cant_read), both naming the file.
SearchResult search_matches(ByteSource& old_file, ByteSource& new_file, BuildEvents& events,
                            const MatchConsumer& consumer, const SearchOptions& options = {});

// Creates `search.index` and files the sampled positions of the first
// `old_size` bytes of `old_file`, on as many of `threads` threads as
// index_pass_threads gives when its bytes are in memory (on one when it is
// read piece by piece), and sets `search.index_threads`. A read that gives
// less throws Error(cant_read) naming the file.
void index_old_file(MatchSearch& search, ByteSource& old_file, std::uint32_t old_size, std::uint32_t threads = 1);

// The candidate loop at new-file `position`, whose block is the 16 bytes at
// `block` (a copy that stays valid while the caches are read).
std::optional<Match> best_match_at(MatchSearch& search, std::uint32_t position, const std::uint8_t* block);

// The length of a candidate at old `offset` verified against new `position`:
// the number of equal bytes from there on, minus one.
std::uint32_t extend_match(MatchSearch& search, std::uint32_t offset, std::uint32_t position);

}  // namespace quorvanta
