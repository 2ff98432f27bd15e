// The block index: a hash table from block hash to the old-file positions
// where a block with that hash starts.
//
// The table has `table_size` slots, an odd number free of the factors 3 to
// 13; a block's slot is its hash modulo `table_size`. Every entry keeps its
// own hash, since blocks with different hashes share slots.
//
// An entry is a stored position (old-file offset + 1, so that 0 means "no
// position": not filled yet, or withdrawn) and the hash it was filed under.
// A slot with one entry keeps it inline; a second entry moves both into an
// array of capacity 2, which doubles (4, 8, ... 128) whenever an insertion
// finds no free entry from capacity/2 upward. Entries fill in insertion
// order. Once a slot's capacity is 128 and its entry 127 is in use, later
// insertions into it are dropped: a slot keeps the first 128 positions filed
// into it, which bounds the candidates one lookup can yield however often a
// block repeats.
//
// All insertions come before the first lookup; afterwards the only change is
// `index_clear_entry`, which withdraws one entry in place.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "builder/prefetch.h"

namespace quorvanta {

struct IndexEntry {
  std::uint32_t position;  // old-file offset + 1; 0: none
  std::uint32_t hash;
  bool operator==(const IndexEntry&) const = default;
};

// One slot of the table: three 32-bit words in one of three states, told
// apart by the third word and read only through the accessors below.
//   empty          no entry
//   inline         one entry held in the slot itself (`inline_entry()`)
//   array          2 to 128 entries in the index's pool: where the array
//                  starts there (`array_start()`), its capacity, which is
//                  not the number of entries in use, and a summary with bit
//                  (h >> 27) set for every hash h filed in it
//                  (`array_summary()`, see `index_slot_may_hold`)
class IndexSlot {
 public:
  bool empty() const { return count_ == 0; }
  bool holds_inline() const { return count_ == 1; }
  bool holds_array() const { return count_ >= 2; }
  // The entries a reader goes through: 0, 1, or the array's capacity.
  std::uint32_t capacity() const { return count_; }

  // holds_inline() only.
  IndexEntry& inline_entry() { return words_.entry; }
  const IndexEntry& inline_entry() const { return words_.entry; }
  // holds_array() only.
  std::uint32_t array_start() const { return words_.array.start; }
  std::uint32_t array_summary() const { return words_.array.summary; }

  void hold_inline(IndexEntry entry) {
    words_.entry = entry;
    count_ = 1;
  }
  void hold_array(std::uint32_t start, std::uint32_t capacity, std::uint32_t summary) {
    words_.array = {start, summary};
    count_ = capacity;
  }
  void add_to_summary(std::uint32_t bits) { words_.array.summary |= bits; }
  // The pool the array lives in was placed `by` entries further on.
  void shift_array(std::uint32_t by) { words_.array.start += by; }

 private:
  struct ArrayWords {
    std::uint32_t start;
    std::uint32_t summary;
  };
  union Words {
    IndexEntry entry;
    ArrayWords array;
  };
  Words words_{IndexEntry{0, 0}};
  // 0: empty. 1: inline. 2 or more: the array's capacity.
  std::uint32_t count_ = 0;
};
static_assert(sizeof(IndexSlot) == 12, "a slot is three words: the table takes about as many bytes as the old file");

// The arrays of the slots in the array state, back to back. An array that
// grows moves to a new place; the old place is kept for reuse by the next
// array of its size (`free_arrays[log2(size) - 1]`).
struct IndexPool {
  std::vector<IndexEntry> entries;
  std::vector<std::uint32_t> free_arrays[7];
};

struct BlockIndex {
  std::vector<IndexSlot> slots;  // `table_size` of them
  std::uint32_t table_size = 0;
  // 2^64 / table_size rounded up: turns the remainder by `table_size` into
  // two multiplications, as a division would cost more than the rest of an
  // insertion or lookup.
  std::uint64_t remainder_factor = 0;
  IndexPool pool;
  // One bit per range of hashes, set once an entry with a hash in that
  // range is filed (never cleared): a lookup whose bit is clear finds no
  // entry without touching the slot table. Empty: no such knowledge.
  std::vector<std::uint64_t> filter;
  std::uint32_t filter_shift = 0;  // a hash's bit is hash >> filter_shift
};

// The number of slots `index_create(requested)` makes: 1 for a request of 0;
// otherwise the largest qualifying number (odd, not divisible by 3, 5, 7, 11
// or 13) not above the request when it is at least 9/10 of it, else the
// smallest qualifying number above the request.
std::uint32_t index_table_size(std::uint32_t requested);

// A new index with `index_table_size(requested)` empty slots. Memory
// shortage ends the run with "Out of memory.\n".
BlockIndex index_create(std::uint32_t requested);

// Makes room for the arrays of about `insertions` entries in one go, in
// large pages where the system has them, and sets up the filter (about
// four bits per entry, at most 1 MiB, small enough to stay in the
// processor's caches where the slot table can't). Only a matter of speed:
// call it before the first insertion or not at all.
void index_reserve(BlockIndex& index, std::uint32_t insertions);
// The filter part of `index_reserve` alone, for a caller that fills the
// pool itself.
void index_create_filter(BlockIndex& index, std::uint32_t insertions);

// False when no entry with `hash` has been filed; true when one may have.
inline bool index_may_have(const BlockIndex& index, std::uint32_t hash) {
  if (index.filter.empty()) return true;
  const std::uint32_t bit = hash >> index.filter_shift;
  return ((index.filter[bit / 64] >> (bit % 64)) & 1u) != 0;
}

// The filter word that `hash` sets, and the bit within it; only with a filter.
inline std::uint32_t index_filter_word(const BlockIndex& index, std::uint32_t hash) {
  return (hash >> index.filter_shift) / 64;
}
inline std::uint64_t index_filter_bit(const BlockIndex& index, std::uint32_t hash) {
  return std::uint64_t{1} << ((hash >> index.filter_shift) % 64);
}

// Files old-file `offset` under the hash of the 16 bytes at `block` (nothing
// when `block` is null). Dropped without a word when the slot is full.
void index_insert(BlockIndex& index, const std::uint8_t* block, std::uint32_t offset);
// The same for a block whose hash the caller already has.
void index_insert_hashed(BlockIndex& index, std::uint32_t hash, std::uint32_t offset);
// The slot's part of an insertion alone: files (offset + 1, hash) in `slot`,
// growing its array in `pool`, with the filter left to the caller. Lets
// several threads fill disjoint slots, each with a pool of its own.
void index_slot_insert(IndexPool& pool, IndexSlot& slot, std::uint32_t hash, std::uint32_t offset);

// The slot number of `hash`: hash modulo `table_size`.
inline std::uint32_t index_slot_number(const BlockIndex& index, std::uint32_t hash) {
#if defined(__SIZEOF_INT128__)
  // Exact for every 32-bit hash and table size (Lemire, Kaser and Kurz,
  // "Faster remainder by direct computation").
  __extension__ using Wide = unsigned __int128;
  const std::uint64_t fraction = index.remainder_factor * hash;
  return static_cast<std::uint32_t>((static_cast<Wide>(fraction) * index.table_size) >> 64);
#else
  return hash % index.table_size;
#endif
}

// Asks the processor to start fetching the slot of `hash`, for a lookup or
// insertion a little later; changes nothing.
inline void index_prefetch(const BlockIndex& index, std::uint32_t hash) {
  prefetch(index.slots.data() + index_slot_number(index, hash));
}

// Once the slot of `hash` has arrived: asks for the part of its array in
// `pool` where the next insertion looks for room (from capacity / 2 on).
// Changes nothing.
inline void index_prefetch_room(const BlockIndex& index, const IndexPool& pool, std::uint32_t hash) {
  const IndexSlot& slot = index.slots[index_slot_number(index, hash)];
  if (slot.holds_array()) prefetch(pool.entries.data() + slot.array_start() + slot.capacity() / 2);
}

// The slot that the hash of the 16 bytes at `block` selects, with that hash
// in `hash_out`; nullptr (and `hash_out` untouched) when the slot is empty or
// `block` is null. A slot whose entries were all withdrawn is still returned.
IndexSlot* index_lookup(BlockIndex& index, const std::uint8_t* block, std::uint32_t& hash_out);
// The slot of a hash the caller already has; nullptr when it is empty.
IndexSlot* index_lookup_hashed(BlockIndex& index, std::uint32_t hash);

// The entries of a non-empty slot, in order: the inline one, or the whole
// array (entries not filled yet have position 0). A candidate is an entry
// whose position is not 0 and whose hash equals the block's. Valid until the
// next insertion.
std::span<IndexEntry> index_slot_entries(BlockIndex& index, IndexSlot& slot);

// False when no entry of the slot can have `hash`, which a slot with an
// array tells without reading the array: most lookups of the walk are for
// blocks that the old file does not have.
inline bool index_slot_may_hold(const IndexSlot& slot, std::uint32_t hash) {
  return slot.holds_inline() || ((slot.array_summary() >> (hash >> 27)) & 1u) != 0;
}

// Withdraws entry `k` of a slot (0 for an inline slot): its position becomes
// 0; its hash, the slot's count and every other entry stay as they are.
void index_clear_entry(BlockIndex& index, IndexSlot& slot, std::uint32_t k);

}  // namespace quorvanta
