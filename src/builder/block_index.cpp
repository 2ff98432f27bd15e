#include "builder/block_index.h"

#include <algorithm>
#include <atomic>
#include <bit>

#include "builder/block_hash.h"
#include "platform/platform.h"

namespace quorvanta {
namespace {

constexpr std::uint32_t kMaxSlotEntries = 128;
// The filter's size limit: 2^23 bits, 1 MiB.
constexpr std::uint32_t kFilterMaxBits = 23;

// Where a new array of `size` entries (2 to 128), all zero, starts in the pool.
std::uint32_t pool_take(IndexPool& pool, std::uint32_t size) {
  std::vector<std::uint32_t>& reusable = pool.free_arrays[std::countr_zero(size) - 1];
  std::uint32_t start;
  if (!reusable.empty()) {
    start = reusable.back();
    reusable.pop_back();
    std::fill_n(pool.entries.data() + start, size, IndexEntry{0, 0});
  } else {
    start = static_cast<std::uint32_t>(pool.entries.size());
    pool.entries.resize(pool.entries.size() + size, IndexEntry{0, 0});
  }
  return start;
}

// The bit that stands for `hash` in an array slot's summary.
std::uint32_t summary_bit(std::uint32_t hash) { return 1u << (hash >> 27); }

bool has_small_factor(std::uint32_t c) { return c % 3 == 0 || c % 5 == 0 || c % 7 == 0 || c % 11 == 0 || c % 13 == 0; }

}  // namespace

std::uint32_t index_table_size(std::uint32_t requested) {
  if (requested == 0) return 1;
  std::uint32_t c = requested;
  while (c > 0) {
    if (c % 2 == 0) c -= 1;
    else if (has_small_factor(c)) c -= 2;
    else break;
  }
  const std::uint64_t limit = std::uint64_t{requested} * 9 / 10;
  if (c >= limit) return c;
  c = requested;
  for (;;) {
    if (c % 2 == 0) c += 1;
    else if (has_small_factor(c)) c += 2;
    else return c;
  }
}

BlockIndex index_create(std::uint32_t requested) {
  BlockIndex index;
  index.table_size = index_table_size(requested);
  // For a table of one slot this wraps to 0, which gives remainder 0.
  index.remainder_factor = UINT64_MAX / index.table_size + 1;
  index.slots.reserve(index.table_size);
  platform::advise_large_pages(index.slots.data(), std::size_t{index.table_size} * sizeof(IndexSlot));
  index.slots.assign(index.table_size, IndexSlot{});
  return index;
}

void index_reserve(BlockIndex& index, std::uint32_t insertions) {
  std::vector<IndexEntry>& entries = index.pool.entries;
  if (entries.capacity() < insertions) {
    entries.reserve(insertions);
    platform::advise_large_pages(entries.data(), entries.capacity() * sizeof(IndexEntry));
  }
  index_create_filter(index, insertions);
}

void index_create_filter(BlockIndex& index, std::uint32_t insertions) {
  // 2^bits filter bits, the first power of two of at least four per entry.
  std::uint32_t bits = 6;
  while (bits < kFilterMaxBits && (std::uint64_t{1} << bits) < std::uint64_t{insertions} * 4) ++bits;
  index.filter.assign(std::size_t{1} << (bits - 6), 0);
  index.filter_shift = 32 - bits;
}

void index_insert(BlockIndex& index, const std::uint8_t* block, std::uint32_t offset) {
  if (block == nullptr) return;
  index_insert_hashed(index, block_hash(block), offset);
}

void index_insert_hashed(BlockIndex& index, std::uint32_t hash, std::uint32_t offset) {
  if (!index.filter.empty()) index.filter[index_filter_word(index, hash)] |= index_filter_bit(index, hash);
  index_slot_insert(index.pool, index.slots[index_slot_number(index, hash)], hash, offset);
}

void index_slot_insert(IndexPool& pool, IndexSlot& slot, std::uint32_t hash, std::uint32_t offset) {
  const IndexEntry added{offset + 1, hash};
  if (slot.empty()) {
    slot.hold_inline(added);
    return;
  }
  if (slot.holds_inline()) {
    // A withdrawn inline entry moves across as it is and stays unusable.
    const IndexEntry first = slot.inline_entry();
    const std::uint32_t start = pool_take(pool, 2);
    pool.entries[start] = first;
    pool.entries[start + 1] = added;
    slot.hold_array(start, 2, summary_bit(first.hash) | summary_bit(hash));
    return;
  }
  const std::uint32_t capacity = slot.capacity();
  IndexEntry* entries = pool.entries.data() + slot.array_start();
  if (capacity == kMaxSlotEntries && entries[kMaxSlotEntries - 1].position != 0) return;
  // Entries below capacity/2 are never examined: while nothing is withdrawn
  // they are all in use, and the search finds the next entry not filled yet.
  std::uint32_t k = capacity / 2;
  while (k < capacity && entries[k].position != 0) ++k;
  if (k == capacity) {
    const std::uint32_t old_start = slot.array_start();
    const std::uint32_t start = pool_take(pool, capacity * 2);
    std::copy_n(pool.entries.data() + old_start, capacity, pool.entries.data() + start);
    pool.free_arrays[std::countr_zero(capacity) - 1].push_back(old_start);
    slot.hold_array(start, capacity * 2, slot.array_summary());
    entries = pool.entries.data() + start;
  }
  entries[k] = added;
  slot.add_to_summary(summary_bit(hash));
}

IndexSlot* index_lookup(BlockIndex& index, const std::uint8_t* block, std::uint32_t& hash_out) {
  if (block == nullptr) return nullptr;
  const std::uint32_t hash = block_hash(block);
  IndexSlot* slot = index_lookup_hashed(index, hash);
  if (slot != nullptr) hash_out = hash;
  return slot;
}

IndexSlot* index_lookup_hashed(BlockIndex& index, std::uint32_t hash) {
  IndexSlot& slot = index.slots[index_slot_number(index, hash)];
  return slot.empty() ? nullptr : &slot;
}

std::span<IndexEntry> index_slot_entries(BlockIndex& index, IndexSlot& slot) {
  if (slot.empty()) return {};
  if (slot.holds_inline()) return {&slot.inline_entry(), 1};
  return {index.pool.entries.data() + slot.array_start(), slot.capacity()};
}

void index_clear_entry(BlockIndex& index, IndexSlot& slot, std::uint32_t k) {
  // Walkers on other threads may be reading the entry meanwhile.
  std::atomic_ref<std::uint32_t>(index_slot_entries(index, slot)[k].position).store(0, std::memory_order_relaxed);
}

}  // namespace quorvanta
