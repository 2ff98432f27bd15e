#include "builder/parallel_walk.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <exception>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#include "builder/block_hash.h"
#include "builder/parallel_run.h"
#include "builder/prefetch.h"

namespace quorvanta {
namespace {

constexpr std::uint32_t kMinMatch = 16;
// Matches shorter than this withdraw the index entry that offered it.
constexpr std::uint32_t kKeepEntryLength = 32;
// The shortest segment a worker takes: below it, starting a walk out of
// step costs more than the walk itself.
constexpr std::uint32_t kMinSegment = 16 * 1024;
// Segments per thread, so that a slow segment does not hold up the merge
// while the threads stand idle.
constexpr std::uint32_t kSegmentsPerThread = 4;

// A candidate of a position: a filed entry of its slot with its hash, at
// old `offset`, and what is known of it so far: its extension length (15
// or more), or one of the two marks below.
struct Candidate {
  std::uint32_t offset;
  std::uint32_t length;
};
constexpr std::uint32_t kNotLearnt = 0;
constexpr std::uint32_t kDifferent = 1;  // its 16 bytes differ from the block
// A position with more candidates than this is left to the merge: what
// the worker learnt of it would take more memory than it saves.
constexpr std::uint32_t kMostRecorded = 24;

// A position whose candidates a worker recorded (or, `left`, would have).
struct Visit {
  std::uint32_t position;
  std::uint32_t hash;
  std::uint32_t first;
  std::uint32_t count;
  bool left;
};

// A stretch of positions from `start` to `end` inclusive, `step` (1 or 2)
// apart, each of which a worker looked at: one without a visit has no
// candidate.
struct Run {
  std::uint32_t start;
  std::uint32_t end;
  std::uint32_t step;
};

// What one worker learnt of its segment.
struct Segment {
  std::uint32_t begin = 0;
  std::uint32_t end = 0;
  std::vector<Run> runs;
  std::vector<Visit> visits;  // in position order
  std::vector<Candidate> candidates;
  std::exception_ptr failure;
  std::atomic<bool> done{false};
};

// A set of withdrawn entries, each named by its stored position (offset +
// 1): an old-file offset is filed under one hash only, so it names its
// entry. Open addressing; 0 marks a free cell.
class WithdrawnSet {
 public:
  WithdrawnSet() : cells_(64, 0) {}
  bool contains(std::uint32_t stored) const {
    if (size_ == 0) return false;
    for (std::size_t i = cell_of(stored);; i = (i + 1) & (cells_.size() - 1)) {
      if (cells_[i] == stored) return true;
      if (cells_[i] == 0) return false;
    }
  }
  void insert(std::uint32_t stored) {
    if ((size_ + 1) * 2 > cells_.size()) grow();
    for (std::size_t i = cell_of(stored);; i = (i + 1) & (cells_.size() - 1)) {
      if (cells_[i] == stored) return;
      if (cells_[i] == 0) {
        cells_[i] = stored;
        ++size_;
        return;
      }
    }
  }

 private:
  std::size_t cell_of(std::uint32_t stored) const {
    return static_cast<std::size_t>((stored * 0x9E3779B1u) >> 7) & (cells_.size() - 1);
  }
  void grow() {
    std::vector<std::uint32_t> old = std::move(cells_);
    cells_.assign(old.size() * 2, 0);
    size_ = 0;
    for (std::uint32_t stored : old) {
      if (stored != 0) insert(stored);
    }
  }
  std::vector<std::uint32_t> cells_;
  std::size_t size_ = 0;
};

// The two files, read-only: safe to share between threads.
struct Files {
  const std::uint8_t* old_bytes;
  std::uint32_t old_len;
  const std::uint8_t* new_bytes;
  std::uint32_t new_len;
  const BlockIndex* index;

  // The block at new `position`, zeros past the end.
  std::array<std::uint8_t, kBlockSize> new_block(std::uint32_t position) const {
    std::array<std::uint8_t, kBlockSize> block{};
    std::memcpy(block.data(), new_bytes + position, std::min<std::uint32_t>(kBlockSize, new_len - position));
    return block;
  }

  // Whether the old block at `offset` (zeros past the end) equals `block`,
  // and if so the extension length: the equal bytes after the 16, plus 15.
  void learn(Candidate& candidate, std::uint32_t position, const std::uint8_t* block) const {
    const std::uint32_t offset = candidate.offset;
    const std::uint32_t held = std::min<std::uint32_t>(kBlockSize, old_len - offset);
    if (std::memcmp(old_bytes + offset, block, held) != 0 ||
        std::any_of(block + held, block + kBlockSize, [](std::uint8_t b) { return b != 0; })) {
      candidate.length = kDifferent;
      return;
    }
    std::uint64_t o = std::uint64_t{offset} + kBlockSize;
    std::uint64_t n = std::uint64_t{position} + kBlockSize;
    if (o < old_len && n < new_len) {
      const std::uint64_t run = std::min<std::uint64_t>(old_len - o, new_len - n);
      const std::uint8_t* a = old_bytes + o;
      const std::uint8_t* b = new_bytes + n;
      std::uint64_t k = 0;
      for (; k + 8 <= run; k += 8) {
        std::uint64_t x;
        std::uint64_t y;
        std::memcpy(&x, a + k, sizeof x);
        std::memcpy(&y, b + k, sizeof y);
        if (x != y) break;
      }
      while (k < run && a[k] == b[k]) ++k;
      o += k;
    }
    candidate.length = static_cast<std::uint32_t>(o - 1 - offset);
  }

  // Appends to `out` the candidates of `position`, whose block hashes to
  // `hash`: every filed entry of its slot with that hash, in slot order,
  // withdrawn or not (the index itself is never changed while workers run).
  void gather(std::uint32_t hash, std::vector<Candidate>& out) const {
    if (!index_may_have(*index, hash)) return;
    const IndexSlot& slot = index->slots[index_slot_number(*index, hash)];
    if (slot.empty() || !index_slot_may_hold(slot, hash)) return;
    if (slot.holds_inline()) {
      const IndexEntry& entry = slot.inline_entry();
      if (entry.position != 0 && entry.hash == hash) out.push_back({entry.position - 1, kNotLearnt});
      return;
    }
    const IndexEntry* entries = index->pool.entries.data() + slot.array_start();
    for (std::uint32_t k = 0; k < slot.capacity(); ++k) {
      if (entries[k].position != 0 && entries[k].hash == hash) out.push_back({entries[k].position - 1, kNotLearnt});
    }
  }

  // The entry number of `offset` in the slot of `hash`.
  std::uint32_t entry_of(std::uint32_t hash, std::uint32_t offset) const {
    const IndexSlot& slot = index->slots[index_slot_number(*index, hash)];
    if (!slot.holds_array()) return 0;
    const IndexEntry* entries = index->pool.entries.data() + slot.array_start();
    std::uint32_t k = 0;
    while (k + 1 < slot.capacity() && entries[k].position != offset + 1) ++k;
    return k;
  }

  // The candidate loop's rule over the candidates of a position, given the
  // withdrawn entries; learns what it needs and has not learnt yet.
  struct Best {
    std::uint32_t length = 0;
    std::uint32_t offset = 0;
  };
  Best resolve(Candidate* candidates, std::uint32_t count, std::uint32_t position, const std::uint8_t* block,
               const WithdrawnSet& withdrawn) const {
    Best best;
    for (std::uint32_t i = 0; i < count; ++i) {
      Candidate& candidate = candidates[i];
      if (withdrawn.contains(candidate.offset + 1)) continue;
      const std::uint32_t c = candidate.offset;
      if (best.offset < c && c < best.offset + best.length) continue;
      if (candidate.length == kNotLearnt) learn(candidate, position, block);
      if (candidate.length == kDifferent) continue;
      if (candidate.length > best.length) best = {candidate.length, c};
    }
    return best;
  }
};

// A worker's walk of one segment, with its own withdrawals. Besides the
// positions it visits it looks at those a walk of the other parity would:
// the one after each visit that found no match, and after a match the
// positions of the other parity inside it up to the first that matches
// (where such a walk would jump to the same end). The merge then finds its
// positions looked at whichever parity it walks.
void walk_segment(const Files& files, Segment& segment, WithdrawnSet withdrawn, const std::atomic<bool>& stop) {
  // Records the candidates of `position`; the worker's own best when asked.
  auto look_at = [&](std::uint32_t position, bool resolve) {
    const std::array<std::uint8_t, kBlockSize> block = files.new_block(position);
    const std::uint32_t hash = block_hash(block.data());
    segment.runs.back().end = position;
    const auto first = static_cast<std::uint32_t>(segment.candidates.size());
    files.gather(hash, segment.candidates);
    const auto count = static_cast<std::uint32_t>(segment.candidates.size()) - first;
    if (count == 0) return Files::Best{};
    const bool left = count > kMostRecorded;
    segment.visits.push_back({position, hash, first, left ? 0 : count, left});
    Files::Best best;
    if (resolve) best = files.resolve(segment.candidates.data() + first, count, position, block.data(), withdrawn);
    if (left) segment.candidates.resize(first);
    return best;
  };
  std::uint32_t position = segment.begin;
  segment.runs.push_back({position, position, 1});
  while (position < segment.end) {
    if (stop.load(std::memory_order_relaxed)) return;
    // Ask early for the slot a few positions on.
    if (position + 16 + kBlockSize <= files.new_len) {
      const std::uint32_t ahead = block_hash(files.new_bytes + position + 16);
      if (index_may_have(*files.index, ahead)) index_prefetch(*files.index, ahead);
    }
    const Files::Best best = look_at(position, true);
    if (best.length >= kMinMatch) {
      if (best.length < kKeepEntryLength) withdrawn.insert(best.offset + 1);
      segment.runs.push_back({position + 1, position + 1, 2});
      for (std::uint32_t other = position + 1; other < position + best.length; other += 2) {
        if (look_at(other, true).length >= kMinMatch) break;
      }
      position += best.length;
      segment.runs.push_back({position, position, 1});
    } else {
      if (position + 1 < files.new_len) look_at(position + 1, false);
      position += 2;
    }
  }
  // A run that never got a position (the last match went past the end).
  if (segment.runs.back().start >= segment.end) segment.runs.pop_back();
}

// A quick first walk of a segment, recording nothing but the entries it
// withdraws: the second walk of each segment starts from those of the
// segments before it, much nearer the true walk's state there than from
// none.
std::vector<std::uint32_t> first_withdrawals(const Files& files, const Segment& segment) {
  WithdrawnSet withdrawn;
  std::vector<std::uint32_t> made;
  std::vector<Candidate> candidates;
  std::uint32_t position = segment.begin;
  while (position < segment.end) {
    const std::array<std::uint8_t, kBlockSize> block = files.new_block(position);
    const std::uint32_t hash = block_hash(block.data());
    if (position + 16 + kBlockSize <= files.new_len) {
      const std::uint32_t ahead = block_hash(files.new_bytes + position + 16);
      if (index_may_have(*files.index, ahead)) index_prefetch(*files.index, ahead);
    }
    candidates.clear();
    files.gather(hash, candidates);
    Files::Best best;
    if (!candidates.empty()) {
      best = files.resolve(candidates.data(), static_cast<std::uint32_t>(candidates.size()), position, block.data(),
                           withdrawn);
    }
    if (best.length >= kMinMatch) {
      if (best.length < kKeepEntryLength) {
        withdrawn.insert(best.offset + 1);
        made.push_back(best.offset + 1);
      }
      position += best.length;
    } else {
      position += 2;
    }
  }
  return made;
}

// Stops and joins the workers however the merge ends.
class Workers {
 public:
  ~Workers() {
    stop.store(true);
    for (std::thread& thread : threads) thread.join();
  }
  std::vector<std::thread> threads;
  std::atomic<bool> stop{false};
  std::atomic<std::uint32_t> next_segment{0};
};

}  // namespace

bool walk_worth_sharing(std::uint32_t new_len, std::uint32_t threads) {
  return threads > 1 && new_len >= 2 * kMinSegment;
}

void walk_in_parallel(MatchSearch& search, const std::uint8_t* old_bytes, const std::uint8_t* new_bytes,
                      std::uint32_t threads, const MatchConsumer& consumer) {
  const Files files{old_bytes, search.old_len, new_bytes, search.new_len, &search.index};
  const std::uint32_t new_len = search.new_len;
  const std::uint32_t segment_count =
      std::clamp<std::uint32_t>(new_len / kMinSegment, 1, threads * kSegmentsPerThread);
  std::vector<Segment> segments(segment_count);
  for (std::uint32_t k = 0; k < segment_count; ++k) {
    segments[k].begin = static_cast<std::uint32_t>(std::uint64_t{new_len} * k / segment_count);
    segments[k].end = static_cast<std::uint32_t>(std::uint64_t{new_len} * (k + 1) / segment_count);
  }

  std::vector<std::vector<std::uint32_t>> made(segment_count);
  {
    std::atomic<std::uint32_t> next{0};
    parallel_run(threads, [&](std::uint32_t) {
      for (std::uint32_t k = next.fetch_add(1); k < segment_count; k = next.fetch_add(1)) {
        made[k] = first_withdrawals(files, segments[k]);
      }
    });
  }

  Workers workers;
  auto work = [&] {
    for (;;) {
      const std::uint32_t k = workers.next_segment.fetch_add(1);
      if (k >= segment_count || workers.stop.load()) return;
      Segment& segment = segments[k];
      try {
        WithdrawnSet earlier;
        for (std::uint32_t j = 0; j < k; ++j) {
          for (std::uint32_t stored : made[j]) earlier.insert(stored);
        }
        walk_segment(files, segment, std::move(earlier), workers.stop);
      } catch (...) {
        segment.failure = std::current_exception();
      }
      segment.done.store(true, std::memory_order_release);
      segment.done.notify_all();
    }
  };
  workers.threads.reserve(threads);
  for (std::uint32_t t = 0; t < threads; ++t) {
    try {
      workers.threads.emplace_back(work);
    } catch (const std::system_error&) {
      break;
    }
  }
  // Without a single worker the merge works every position out itself.
  const bool speculated = !workers.threads.empty();

  // The merge: the true walk.
  WithdrawnSet withdrawn;
  WalkProgress progress(search);
  std::vector<Candidate> own;  // the candidates of a position no worker visited
  std::uint32_t position = 0;
  std::uint32_t current = 0;  // the segment `position` lies in
  std::size_t run = 0;
  std::size_t visit = 0;
  bool ready = false;
  while (position < new_len) {
    while (position >= segments[current].end) {
      // The segment is passed: what was learnt of it is no longer needed
      // (a worker still on it, when a match spanned it, keeps its data).
      Segment& passed = segments[current];
      if (passed.done.load(std::memory_order_acquire)) {
        passed.runs = {};
        passed.visits = {};
        passed.candidates = {};
      }
      ++current;
      run = visit = 0;
      ready = false;
    }
    Segment& segment = segments[current];
    if (speculated && !ready) {
      segment.done.wait(false, std::memory_order_acquire);
      if (segment.failure) std::rethrow_exception(segment.failure);
      ready = true;
    }
    Candidate* candidates = nullptr;
    std::uint32_t count = 0;
    std::uint32_t hash = 0;
    bool known = false;
    if (ready) {
      while (run < segment.runs.size() && segment.runs[run].end < position) ++run;
      if (run < segment.runs.size() && segment.runs[run].start <= position &&
          (position - segment.runs[run].start) % segment.runs[run].step == 0) {
        // A worker looked here: its visits say which positions have candidates.
        while (visit < segment.visits.size() && segment.visits[visit].position < position) ++visit;
        if (visit < segment.visits.size() && segment.visits[visit].position == position) {
          const Visit& here = segment.visits[visit];
          known = !here.left;
          candidates = segment.candidates.data() + here.first;
          count = here.count;
          hash = here.hash;
        } else {
          // No candidates until the next visit of this parity in the run.
          const Run& stretch = segment.runs[run];
          std::size_t ahead = visit;
          while (ahead < segment.visits.size() && segment.visits[ahead].position <= stretch.end &&
                 (segment.visits[ahead].position - position) % 2 != 0) {
            ++ahead;
          }
          std::uint32_t next = stretch.end + 1 + (stretch.end + 1 - position) % 2;
          if (ahead < segment.visits.size() && segment.visits[ahead].position <= stretch.end) {
            next = segment.visits[ahead].position;
          }
          progress.visit_every_other(position, next);
          position = next;
          continue;
        }
      }
    }
    const std::array<std::uint8_t, kBlockSize> block = files.new_block(position);
    if (!known) {
      hash = block_hash(block.data());
      own.clear();
      files.gather(hash, own);
      candidates = own.data();
      count = static_cast<std::uint32_t>(own.size());
    }
    progress.visit(position);
    const Files::Best best = files.resolve(candidates, count, position, block.data(), withdrawn);
    if (best.length >= kMinMatch) {
      IndexSlot* slot = &search.index.slots[index_slot_number(search.index, hash)];
      consumer(Match{position, best.offset, best.length, slot, files.entry_of(hash, best.offset)});
      if (best.length < kKeepEntryLength) withdrawn.insert(best.offset + 1);
      position += best.length;
    } else {
      position += 2;
    }
  }
}

}  // namespace quorvanta
