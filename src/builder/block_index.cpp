#include "builder/block_index.h"

#include <algorithm>
#include <bit>

#include "builder/block_hash.h"
#include "platform/platform.h"

namespace quorvanta {
namespace {

constexpr std::uint32_t kMaxSlotEntries = 128;
// The filter's size limit: 2^23 bits, 1 MiB.
constexpr std::uint32_t kFilterMaxBits = 23;

// Where a new array of `size` entries (2 to 128), all zero, starts in the pool.
std::uint32_t pool_take(BlockIndex& index, std::uint32_t size) {
  std::vector<std::uint32_t>& reusable = index.free_arrays[std::countr_zero(size) - 1];
  std::uint32_t start;
  if (!reusable.empty()) {
    start = reusable.back();
    reusable.pop_back();
    std::fill_n(index.pool.data() + start, size, IndexEntry{0, 0});
  } else {
    start = static_cast<std::uint32_t>(index.pool.size());
    index.pool.resize(index.pool.size() + size, IndexEntry{0, 0});
  }
  return start;
}

// The bit that stands for `hash` in an array slot's summary.
std::uint32_t summary_bit(std::uint32_t hash) { return 1u << (hash >> 27); }

bool has_small_factor(std::uint32_t c) {
  return c % 3 == 0 || c % 5 == 0 || c % 7 == 0 || c % 11 == 0 || c % 13 == 0;
}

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
  index.slots.assign(index.table_size, IndexSlot{{0, 0}, 0});
  return index;
}

void index_reserve(BlockIndex& index, std::uint32_t insertions) {
  if (index.pool.capacity() < insertions) {
    index.pool.reserve(insertions);
    platform::advise_large_pages(index.pool.data(), index.pool.capacity() * sizeof(IndexEntry));
  }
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
  if (!index.filter.empty()) {
    const std::uint32_t bit = hash >> index.filter_shift;
    index.filter[bit / 64] |= std::uint64_t{1} << (bit % 64);
  }
  IndexSlot& slot = index.slots[index_slot_number(index, hash)];
  const IndexEntry added{offset + 1, hash};
  if (slot.count == 0) {
    slot.entry = added;
    slot.count = 1;
    return;
  }
  if (slot.count == 1) {
    // A withdrawn inline entry moves across as it is and stays unusable.
    const std::uint32_t start = pool_take(index, 2);
    index.pool[start] = slot.entry;
    index.pool[start + 1] = added;
    slot.entry = {start, summary_bit(slot.entry.hash) | summary_bit(hash)};
    slot.count = 2;
    return;
  }
  const std::uint32_t capacity = slot.count;
  IndexEntry* entries = index.pool.data() + slot.entry.position;
  if (capacity == kMaxSlotEntries && entries[kMaxSlotEntries - 1].position != 0) return;
  // Entries below capacity/2 are never examined: while nothing is withdrawn
  // they are all in use, and the search finds the next entry not filled yet.
  std::uint32_t k = capacity / 2;
  while (k < capacity && entries[k].position != 0) ++k;
  if (k == capacity) {
    const std::uint32_t old_start = slot.entry.position;
    const std::uint32_t start = pool_take(index, capacity * 2);
    std::copy_n(index.pool.data() + old_start, capacity, index.pool.data() + start);
    index.free_arrays[std::countr_zero(capacity) - 1].push_back(old_start);
    slot.entry.position = start;
    slot.count = capacity * 2;
    entries = index.pool.data() + start;
  }
  entries[k] = added;
  slot.entry.hash |= summary_bit(hash);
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
  return slot.count == 0 ? nullptr : &slot;
}

std::span<IndexEntry> index_slot_entries(BlockIndex& index, IndexSlot& slot) {
  if (slot.count == 0) return {};
  if (slot.count == 1) return {&slot.entry, 1};
  return {index.pool.data() + slot.entry.position, slot.count};
}

void index_clear_entry(BlockIndex& index, IndexSlot& slot, std::uint32_t k) {
  index_slot_entries(index, slot)[k].position = 0;
}

}  // namespace quorvanta
