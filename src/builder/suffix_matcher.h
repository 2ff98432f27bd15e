// The smallest-patch matcher: a second way to choose the records of a
// patch, in the same format, for downloads that must be small.
//
// The fixed matcher looks up sampled 16-byte blocks and writes what every
// copy of the tool writes. This one indexes every position of the old file
// in a suffix array (its suffixes in sorted order), so that the longest run
// of the old file equal to the new file at a position is found exactly, by
// a binary search over the sorted suffixes that carries the common prefix
// of the two bounds forward instead of comparing it again.
//
// The parse walks the new file from its start, keeping the diagonal (old
// offset - new position) of the last match it took. At each position p
// where it stands, the candidate is the run that goes on along that
// diagonal when it has the shorter minimum (SuffixRules::min_match) and no
// longest match elsewhere beats it with the longer one (min_jump); failing
// that, the longest match when it has the longer minimum, or the shorter
// one with its diagonal near the last (SuffixRules::near). None ever
// covers the new file's last byte, so the final literal record always
// holds at least one byte. Then:
//   - without a candidate, p goes to a literal: the walk moves on one byte;
//   - when the candidate at p + 1 is longer, p goes to a literal as well
//     (one step of lazy matching);
//   - otherwise the candidate is taken and the walk jumps past it.
// Where the walk stands next depends on nothing but the position and the
// diagonal, so two walks that ever stand on the same position on the same
// diagonal go on alike. The new file is cut into chunks, each walked on
// its own from its first byte, on as many threads as there are; the walks
// are then joined in order: where the previous one ended inside a chunk,
// the walk goes on from there, one step at a time, until it stands where
// the chunk's own walk stood, on the same diagonal, and takes the rest of
// the chunk's matches as they are. The matches are therefore exactly those
// of one walk over the whole file, whatever the number of threads and the
// size of the chunks.
//
// Memory: the suffix array takes 4 bytes per old-file byte; the matches
// found (12 bytes each) and a table of 65,537 bucket starts come on top.
// The two files are read where they lie when their bytes are in memory
// (mapped), and held whole otherwise.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "builder/build_events.h"
#include "builder/match_search.h"
#include "builder/patch_emitter.h"
#include "common/byte_stream.h"

namespace quorvanta {

// The old file's suffixes in sorted order, with the start of every run of
// suffixes that begin with the same two bytes.
struct SuffixIndex {
  const std::uint8_t* text = nullptr;  // not owned
  std::uint32_t size = 0;
  std::unique_ptr<std::int32_t[]> order;  // order[k]: the offset of the k-th smallest suffix
  // Suffixes whose first two bytes, read as a big-endian number, are b
  // take order[bucket[b]] to order[bucket[b + 1] - 1]. The last suffix, of
  // one byte x, counts as beginning with x and 0, and sorts first there.
  std::vector<std::uint32_t> bucket;
};

// Sorts the suffixes of the `size` bytes at `text` (below 2 GiB), which
// must outlive the index. Throws Error(out_of_memory) when memory runs out,
// and Error(invalid_argument) in a build without the suffix sorter.
SuffixIndex suffix_index_build(const std::uint8_t* text, std::uint32_t size);

struct SuffixMatch {
  std::uint32_t old_offset = 0;
  std::uint32_t length = 0;  // 0: nothing of two bytes or more
};

// The longest run of the old file equal to the first bytes of the
// `available` bytes at `pattern` (ties: one of them, always the same for
// the same pattern). Runs shorter than two bytes count as none.
SuffixMatch suffix_longest_match(const SuffixIndex& index, const std::uint8_t* pattern, std::uint32_t available);

// What decides the matches, beside the two files. Neither the threads nor
// the chunk size change them.
struct SuffixRules {
  // The shortest match the parse takes where it goes on along the diagonal
  // (old offset - new position) of the last match taken, and the shortest
  // elsewhere (and for the first match). A short run on the diagonal is
  // the rest of a stretch interrupted by a small edit; a short run
  // anywhere else in a large old file is mostly chance, and costs a copy
  // record where a literal would compress better.
  std::uint32_t min_match = 8;
  std::uint32_t min_jump = 32;
  // A longest match shorter than min_jump is still taken when its diagonal
  // lies this close to the last one: a few bytes inserted or deleted.
  std::uint32_t near = 256;
  // The diagonal of a match this many bytes behind the walk, with none
  // since, is forgotten: what follows a long new stretch is found afresh.
  // It also bounds how far the joining of two chunk walks must go.
  std::uint32_t forget = 4096;
  // The new file is walked in chunks of this many bytes (at least 1).
  std::uint32_t chunk_size = 1 << 20;
  std::uint32_t threads = 0;  // 0: one per processor core
};

struct SuffixParseMatch {
  std::uint32_t new_pos;
  std::uint32_t old_offset;
  std::uint32_t length;
  bool operator==(const SuffixParseMatch&) const = default;
};

// The matches of the parse of the `new_size` bytes at `new_bytes` against
// `index`, in increasing new_pos order, none overlapping. `progress` is
// called on the calling thread with the number of new-file bytes walked so
// far, when it grows (may be empty).
std::vector<SuffixParseMatch> suffix_parse(const SuffixIndex& index, const std::uint8_t* new_bytes,
                                           std::uint32_t new_size, const SuffixRules& rules,
                                           const std::function<void(std::uint32_t)>& progress = {});

// The search of `new_file` against `old_file` with the suffix array, in the
// shape of search_matches (match_search.h): the phases (sorting the
// suffixes is the indexing), the walk's progress, every match handed to
// `consumer` in increasing new_pos order, and the new file's size
// returned (the sort takes one thread). Match::slot is null. Throws Error: too_big for a file of 2 GiB
// or more, cant_read for one that reads short, out_of_memory when a file
// that is not in memory can't be held or the suffixes can't be sorted.
SearchResult suffix_search_matches(ByteSource& old_file, ByteSource& new_file, BuildEvents& events,
                                   const MatchConsumer& consumer, const SearchOptions& options = {});

// patch_build (patch_emitter.h) with the matches of this matcher: the same
// sources, sink, names, trailer fields, options, events and errors, and a
// patch of the same layout that every reader of the format applies. Throws
// Error(invalid_argument) in a build without the suffix sorter
// (common/features.h).
BuildResult patch_build_best(ByteSource& old_file, ByteSource& new_file, const std::string& old_name,
                             const std::string& new_name, ByteSink& patch, BuildEvents& events,
                             const BuildOptions& options = {});

}  // namespace quorvanta
