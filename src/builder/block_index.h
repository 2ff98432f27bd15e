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

namespace quorvanta {

struct IndexEntry {
  std::uint32_t position;  // old-file offset + 1; 0: none
  std::uint32_t hash;
  bool operator==(const IndexEntry&) const = default;
};

struct IndexSlot {
  // count 1: the slot's one entry. count 2 or more: `entry.position` is
  // where the slot's array starts in `BlockIndex::pool`, and `entry.hash`
  // has bit (h >> 27) set for every hash h filed in it (see
  // `index_slot_may_hold`).
  IndexEntry entry;
  // 0: empty. 1: one entry, inline. 2 or more: the capacity of its array
  // (not the number of entries in use).
  std::uint32_t count;
};

struct BlockIndex {
  std::vector<IndexSlot> slots;  // `table_size` of them
  std::uint32_t table_size = 0;
  // 2^64 / table_size rounded up: turns the remainder by `table_size` into
  // two multiplications, as a division would cost more than the rest of an
  // insertion or lookup.
  std::uint64_t remainder_factor = 0;
  // The arrays of the slots with count 2 or more, back to back. An array
  // that grows moves to a new place; the old place is kept for reuse by the
  // next array of its size (`free_arrays[log2(size) - 1]`).
  std::vector<IndexEntry> pool;
  std::vector<std::uint32_t> free_arrays[7];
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

// False when no entry with `hash` has been filed; true when one may have.
inline bool index_may_have(const BlockIndex& index, std::uint32_t hash) {
  if (index.filter.empty()) return true;
  const std::uint32_t bit = hash >> index.filter_shift;
  return ((index.filter[bit / 64] >> (bit % 64)) & 1u) != 0;
}

// Files old-file `offset` under the hash of the 16 bytes at `block` (nothing
// when `block` is null). Dropped without a word when the slot is full.
void index_insert(BlockIndex& index, const std::uint8_t* block, std::uint32_t offset);
// The same for a block whose hash the caller already has.
void index_insert_hashed(BlockIndex& index, std::uint32_t hash, std::uint32_t offset);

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
#if defined(__GNUC__)
  __builtin_prefetch(index.slots.data() + index_slot_number(index, hash));
#else
  (void)index;
  (void)hash;
#endif
}

// Once the slot of `hash` has arrived: asks for the part of its array where
// the next insertion looks for room (from capacity / 2 on). Changes nothing.
inline void index_prefetch_room(const BlockIndex& index, std::uint32_t hash) {
#if defined(__GNUC__)
  const IndexSlot& slot = index.slots[index_slot_number(index, hash)];
  if (slot.count >= 2) __builtin_prefetch(index.pool.data() + slot.entry.position + slot.count / 2);
#else
  (void)index;
  (void)hash;
#endif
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
  return slot.count == 1 || ((slot.entry.hash >> (hash >> 27)) & 1u) != 0;
}

// Withdraws entry `k` of a slot (0 for an inline slot): its position becomes
// 0; its hash, the slot's count and every other entry stay as they are.
void index_clear_entry(BlockIndex& index, IndexSlot& slot, std::uint32_t k);

}  // namespace quorvanta
