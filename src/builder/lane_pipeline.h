// The fetch stages ahead of the walk's decisions (walk_pipeline.h says why),
// shared by every walker of the new file: the walk on one thread, and the
// walkers that work ahead of it on other threads.
//
// A lane is one position the walk visits if nothing matches; lanes are
// numbered from a base position, lane n standing for base + 2n, and kept in
// a ring. Each stage runs on a few lanes at a time (kLaneBatch), its own
// distance ahead of the lane being decided:
//   hash      kHashAhead lanes ahead: the hash, and its filter word asked for
//   filter    kFilterAhead: the filter bit, and the slot asked for
//   slot      kSlotAhead: the slot and its summary, and its entries (or the
//             old-file bytes of its one entry) asked for
//   scan      kScanAhead: the entries with the hash, and their old-file
//             bytes asked for
// After a match the walk goes on at position + length. When that is a lane
// already in flight (an even length that lands inside the ring), the lanes
// from there on are kept: they are facts about the files, and an entry
// withdrawn since the scan is seen when the lane is decided, since deciding
// reads every entry again. Otherwise the pipeline starts again there, taking
// the first few lanes through every stage at once.
//
// The pipeline only reads: the index, and the two files, whole in memory or
// through the caches (which it never refills: only what a cache's head chunk
// holds is read ahead). Entries' positions are read as relaxed atomics, so
// that a walker on another thread may withdraw entries meanwhile.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstdint>
#include <cstring>

#include "builder/block_hash.h"
#include "builder/byte_compare.h"
#include "builder/match_search.h"
#include "builder/prefetch.h"

namespace quorvanta {

// The position of an entry as it stands now: 0 once withdrawn, by this
// thread or another.
inline std::uint32_t entry_position(IndexEntry& entry) {
  return std::atomic_ref<std::uint32_t>(entry.position).load(std::memory_order_relaxed);
}

enum class LaneState : std::uint8_t {
  slow,    // its block is not in memory as a whole: decided by best_match_at
  none,    // no entry can be a candidate
  hashed,  // on its way through the stages
  one,     // the slot's inline entry is the candidate
  array,   // `candidates` name the entries of the slot's array
};

struct Lane {
  std::uint32_t hash = 0;
  std::uint32_t slot = 0;
  LaneState state = LaneState::none;
  // Bit k: entry k of the array had the hash and a position when scanned.
  std::array<std::uint64_t, 2> candidates{};
};

class LanePipeline {
 public:
  static constexpr std::uint32_t kRing = 64;
  static constexpr std::uint32_t kLaneBatch = 4;
  static constexpr std::uint32_t kHashAhead = 24;
  static constexpr std::uint32_t kFilterAhead = 16;
  static constexpr std::uint32_t kSlotAhead = 8;
  static constexpr std::uint32_t kScanAhead = 4;

  explicit LanePipeline(MatchSearch& search)
      : search_(search),
        index_(search.index),
        old_bytes_(whole_bytes(search.old_cache)),
        new_bytes_(whole_bytes(search.new_cache)) {}

  // True when both files of `search` are in memory as a whole: then a
  // pipeline never touches a cache, and any number may run at once.
  static bool in_memory(const MatchSearch& search) {
    return whole_bytes(search.old_cache) != nullptr && whole_bytes(search.new_cache) != nullptr;
  }
  bool in_memory() const { return old_bytes_ != nullptr && new_bytes_ != nullptr; }
  MatchSearch& search() const { return search_; }
  BlockIndex& index() const { return index_; }

  // The walk goes on at `position`: keeps the lanes in flight when it is
  // one of them, else starts again there.
  void go_to(std::uint32_t position) {
    if (position >= base_ && (position - base_) % 2 == 0 && (position - base_) / 2 < hashed_) return;
    base_ = position;
    hashed_ = filtered_ = slotted_ = scanned_ = 0;
    lanes_ = position < search_.new_len ? (search_.new_len - position + 1) / 2 : 0;
  }

  // The lane of `position` (go_to'd, or reached from there in steps of two
  // or through go_to), through every stage.
  Lane& lane_at(std::uint32_t position) {
    const std::uint32_t n = (position - base_) / 2;
    advance(n);
    return ring_[n % kRing];
  }

  // The entries of the lane's array slot.
  IndexEntry* array_entries(const Lane& lane) const {
    return index_.pool.entries.data() + index_.slots[lane.slot].array_start();
  }

  // The block at new-file `at`, zeros past the end: in place when it lies
  // whole in memory, else copied into `copy` (reading the caches may
  // refill the chunk it came from).
  const std::uint8_t* block_at(std::uint32_t at, std::array<std::uint8_t, kBlockSize>& copy) {
    const std::uint32_t new_len = search_.new_len;
    if (new_bytes_ != nullptr) {
      if (std::uint64_t{at} + kBlockSize <= new_len) return new_bytes_ + at;
      copy.fill(0);
      std::memcpy(copy.data(), new_bytes_ + at, new_len - at);
      return copy.data();
    }
    const CacheChunk* head = search_.new_cache.head;
    const bool in_head = head != nullptr && head->start <= at && at + kBlockSize < head->end;
    const std::uint8_t* source =
        in_head ? head->data + (at - head->start) : cache_fetch(search_.new_cache, at, kBlockSize);
    std::memcpy(copy.data(), source, kBlockSize);
    return copy.data();
  }

  // The length of the candidate at old `offset` for the block at new `at`
  // (`block`, from block_at): 0 when its 16 bytes differ, else
  // extend_match's, or `most` when that is `most` or more (in memory only;
  // a walker that only needs to know that the match reaches so far).
  std::uint32_t candidate_length(std::uint32_t offset, std::uint32_t at, const std::uint8_t* block,
                                 std::uint32_t most = UINT32_MAX) {
    if (!in_memory()) {
      if (std::memcmp(cache_fetch(search_.old_cache, offset, kBlockSize), block, kBlockSize) != 0) return 0;
      return extend_match(search_, offset, at);
    }
    const std::uint32_t old_len = search_.old_len;
    const std::uint32_t new_len = search_.new_len;
    if (std::uint64_t{offset} + kBlockSize <= old_len) {
      if (!equal_block(old_bytes_ + offset, block)) return 0;
    } else {
      // The old file ends inside the block, which reads zeros past it.
      const std::uint32_t held = old_len - offset;
      if (std::memcmp(old_bytes_ + offset, block, held) != 0) return 0;
      for (std::uint32_t i = held; i < kBlockSize; ++i) {
        if (block[i] != 0) return 0;
      }
    }
    const std::uint64_t o = std::uint64_t{offset} + kBlockSize;
    const std::uint64_t n = std::uint64_t{at} + kBlockSize;
    if (most <= kBlockSize - 1) return most;
    std::uint32_t run = 0;
    if (o < old_len && n < new_len) {
      const std::uint64_t room = std::min<std::uint64_t>({old_len - o, new_len - n, most - (kBlockSize - 1)});
      run = equal_prefix(old_bytes_ + o, new_bytes_ + n, static_cast<std::uint32_t>(room));
    }
    return kBlockSize - 1 + run;
  }

 private:
  // The whole file, when the cache holds it in one chunk.
  static const std::uint8_t* whole_bytes(const FileWindowCache& cache) {
    return cache.whole && cache.chunk_count == 1 ? cache.chunk_table[0].data : nullptr;
  }

  // Brings every stage up to its distance ahead of lane n, and lane n
  // itself through all of them.
  void advance(std::uint32_t n) {
    run_stage(scanned_, slotted_, n + kScanAhead, [this](std::uint32_t k) { scan_lane(k); });
    run_stage(slotted_, filtered_, n + kSlotAhead, [this](std::uint32_t k) { slot_lane(k); });
    run_stage(filtered_, hashed_, n + kFilterAhead, [this](std::uint32_t k) { filter_lane(k); });
    run_stage(hashed_, lanes_, n + kHashAhead, [this](std::uint32_t k) { hash_lane(k); });
    if (scanned_ <= n) {
      // Just started: the first lanes through every stage at once, their
      // fetches in flight together.
      const std::uint32_t first = std::min(n + kLaneBatch, lanes_);
      while (hashed_ < first) hash_lane(hashed_++);
      while (filtered_ < first) filter_lane(filtered_++);
      while (slotted_ < first) slot_lane(slotted_++);
      while (scanned_ < first) scan_lane(scanned_++);
    }
  }

  // Runs `stage` on the lanes from `done` up to `target` (but not past
  // `ready`, where the stage before it stands), a batch or more at a time.
  template <class Stage>
  static void run_stage(std::uint32_t& done, std::uint32_t ready, std::uint32_t target, Stage stage) {
    target = std::min(target, ready);
    if (done + kLaneBatch > target) return;
    while (done < target) stage(done++);
  }

  Lane& lane_of(std::uint32_t n) { return ring_[n % kRing]; }

  void hash_lane(std::uint32_t n) {
    Lane& lane = lane_of(n);
    const std::uint32_t at = base_ + 2 * n;
    const std::uint32_t new_len = search_.new_len;
    if (new_bytes_ != nullptr) {
      if (std::uint64_t{at} + kBlockSize <= new_len) {
        lane.hash = block_hash(new_bytes_ + at);
      } else {
        std::array<std::uint8_t, kBlockSize> copy;
        lane.hash = block_hash(block_at(at, copy));
      }
    } else {
      const CacheChunk* head = search_.new_cache.head;
      if (head == nullptr || at < head->start || std::uint64_t{at} + kBlockSize > head->end) {
        lane.state = LaneState::slow;
        return;
      }
      lane.hash = block_hash(head->data + (at - head->start));
    }
    lane.state = LaneState::hashed;
    if (!index_.filter.empty()) prefetch(&index_.filter[index_filter_word(index_, lane.hash)]);
  }

  void filter_lane(std::uint32_t n) {
    Lane& lane = lane_of(n);
    if (lane.state != LaneState::hashed) return;
    if (!index_may_have(index_, lane.hash)) {
      lane.state = LaneState::none;
      return;
    }
    lane.slot = index_slot_number(index_, lane.hash);
    prefetch(index_.slots.data() + lane.slot);
  }

  void slot_lane(std::uint32_t n) {
    Lane& lane = lane_of(n);
    if (lane.state != LaneState::hashed) return;
    IndexSlot& slot = index_.slots[lane.slot];
    if (slot.holds_inline()) {
      IndexEntry& entry = slot.inline_entry();
      const std::uint32_t position = entry_position(entry);
      if (entry.hash == lane.hash && position != 0) {
        lane.state = LaneState::one;
        prefetch_old(position - 1);
      } else {
        lane.state = LaneState::none;
      }
    } else if (slot.holds_array() && index_slot_may_hold(slot, lane.hash)) {
      lane.state = LaneState::array;
      const IndexEntry* entries = array_entries(lane);
      for (std::uint32_t j = 0; j < slot.capacity(); j += 64 / sizeof(IndexEntry)) prefetch(entries + j);
    } else {
      lane.state = LaneState::none;
    }
  }

  void scan_lane(std::uint32_t n) {
    Lane& lane = lane_of(n);
    if (lane.state != LaneState::array) return;
    IndexEntry* entries = array_entries(lane);
    const std::uint32_t capacity = index_.slots[lane.slot].capacity();
    std::uint64_t any = 0;
    for (std::uint32_t word = 0; word < lane.candidates.size(); ++word) {
      std::uint64_t bits = 0;
      const std::uint32_t end = std::min(capacity, (word + 1) * 64);
      for (std::uint32_t k = word * 64; k < end; ++k) {
        const bool candidate = entries[k].hash == lane.hash && entry_position(entries[k]) != 0;
        bits |= std::uint64_t{candidate} << (k % 64);
      }
      lane.candidates[word] = bits;
      any |= bits;
    }
    if (any == 0) {
      lane.state = LaneState::none;
      return;
    }
    for (std::uint32_t word = 0; word < lane.candidates.size(); ++word) {
      for (std::uint64_t bits = lane.candidates[word]; bits != 0; bits &= bits - 1) {
        const std::uint32_t position =
            entry_position(entries[word * 64 + static_cast<std::uint32_t>(std::countr_zero(bits))]);
        if (position != 0) prefetch_old(position - 1);
      }
    }
  }

  void prefetch_old(std::uint32_t offset) const {
    if (old_bytes_ != nullptr) {
      prefetch(old_bytes_ + offset);
      return;
    }
    const CacheChunk* head = search_.old_cache.head;
    if (head != nullptr && head->start <= offset && offset < head->end) prefetch(head->data + (offset - head->start));
  }

  MatchSearch& search_;
  BlockIndex& index_;
  const std::uint8_t* old_bytes_;  // the whole old file when in memory, else null
  const std::uint8_t* new_bytes_;  // the whole new file when in memory, else null
  std::uint32_t base_ = 0;         // the position of lane 0
  std::uint32_t lanes_ = 0;        // lanes inside the new file
  // The lanes each stage has done: 0 to hashed_ - 1 are hashed, and so on.
  std::uint32_t hashed_ = 0;
  std::uint32_t filtered_ = 0;
  std::uint32_t slotted_ = 0;
  std::uint32_t scanned_ = 0;
  std::array<Lane, kRing> ring_{};
};

}  // namespace quorvanta
