#include "builder/index_pass.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "builder/block_hash.h"
#include "builder/parallel_run.h"
#include "platform/platform.h"

namespace quorvanta {
namespace {

constexpr std::uint32_t kIndexPiece = 4096;
// How many insertions ahead a slot is asked for: the slot table is far
// larger than the processor's caches, so each slot is fetched from memory
// while the insertions before it are done.
constexpr std::uint32_t kPrefetchAhead = 16;
// A thread costs about as much to start as filing this many positions.
constexpr std::uint32_t kPositionsPerThread = 4096;

// The sampled positions of one old file, numbered in offset order.
struct Sampling {
  const std::uint8_t* data;
  std::uint32_t size;
  std::uint32_t stride;
  std::uint32_t per_piece;  // positions of a whole piece
  std::uint32_t count;      // positions of the file

  Sampling(const std::uint8_t* bytes, std::uint32_t file_size, std::uint32_t step)
      : data(bytes), size(file_size), stride(step), per_piece((kIndexPiece + step - 1) / step), count(0) {
    if (size == 0) return;
    const std::uint32_t pieces = (size - 1) / kIndexPiece + 1;
    const std::uint32_t last = size - (pieces - 1) * kIndexPiece;
    count = (pieces - 1) * per_piece + (last + stride - 1) / stride;
  }

  std::uint32_t offset_of(std::uint32_t number) const {
    return number / per_piece * kIndexPiece + number % per_piece * stride;
  }

  // The hash of the block at `offset`, completed with zeros at the end of
  // its piece (never with the next piece's bytes).
  std::uint32_t hash_at(std::uint32_t offset) const {
    const std::uint32_t piece_end = std::min(size, (offset / kIndexPiece + 1) * kIndexPiece);
    if (piece_end - offset >= kBlockSize) return block_hash(data + offset);
    std::array<std::uint8_t, kBlockSize> block{};
    std::memcpy(block.data(), data + offset, piece_end - offset);
    return block_hash(block.data());
  }
};

// Files the positions of one thread's piece run, or of the whole file, in
// offset order, with the prefetching of the piece-by-piece pass.
void fill_in_turn(BlockIndex& index, const Sampling& sampling) {
  std::array<std::uint32_t, kIndexPiece> hashes;
  for (std::uint32_t base = 0; base < sampling.size; base += kIndexPiece) {
    const std::uint32_t piece_end = std::min(sampling.size, base + kIndexPiece);
    std::uint32_t count = 0;
    for (std::uint32_t at = base; at < piece_end; at += sampling.stride) hashes[count++] = sampling.hash_at(at);
    for (std::uint32_t k = 0; k < count; ++k) {
      if (k + kPrefetchAhead < count) index_prefetch(index, hashes[k + kPrefetchAhead]);
      if (k + kPrefetchAhead / 2 < count) index_prefetch_room(index, index.pool, hashes[k + kPrefetchAhead / 2]);
      index_insert_hashed(index, hashes[k], base + k * sampling.stride);
    }
  }
}

// A range [first, last) of `total` items: share `k` of `shares`.
struct Range {
  std::uint32_t first;
  std::uint32_t last;
};
Range share_of(std::uint64_t total, std::uint32_t k, std::uint32_t shares) {
  return {static_cast<std::uint32_t>(total * k / shares), static_cast<std::uint32_t>(total * (k + 1) / shares)};
}

void fill_on_threads(BlockIndex& index, const Sampling& sampling, std::uint32_t threads) {
  auto hashes = std::make_unique_for_overwrite<std::uint32_t[]>(sampling.count);
  std::vector<IndexPool> pools(threads);

  // 1. Every position's hash.
  parallel_run(threads, [&](std::uint32_t k) {
    const Range mine = share_of(sampling.count, k, threads);
    for (std::uint32_t number = mine.first; number < mine.last; ++number) {
      hashes[number] = sampling.hash_at(sampling.offset_of(number));
    }
  });

  // 2. Each thread files, in offset order, the positions whose slot is in
  // its range, and sets the filter bits in its range of words.
  const auto filter_words = static_cast<std::uint32_t>(index.filter.size());
  parallel_run(threads, [&](std::uint32_t k) {
    const Range slots = share_of(index.table_size, k, threads);
    const Range words = share_of(filter_words, k, threads);
    IndexPool& pool = pools[k];
    pool.entries.reserve(sampling.count / threads + 1024);
    struct Pending {
      std::uint32_t hash;
      std::uint32_t offset;
    };
    std::vector<Pending> batch;
    batch.reserve(kIndexPiece);
    auto file_batch = [&] {
      const auto count = static_cast<std::uint32_t>(batch.size());
      for (std::uint32_t b = 0; b < count; ++b) {
        if (b + kPrefetchAhead < count) index_prefetch(index, batch[b + kPrefetchAhead].hash);
        if (b + kPrefetchAhead / 2 < count) index_prefetch_room(index, pool, batch[b + kPrefetchAhead / 2].hash);
        const Pending& next = batch[b];
        index_slot_insert(pool, index.slots[index_slot_number(index, next.hash)], next.hash, next.offset);
      }
      batch.clear();
    };
    std::uint32_t piece_base = 0;
    std::uint32_t in_piece = 0;
    for (std::uint32_t number = 0; number < sampling.count; ++number) {
      const std::uint32_t hash = hashes[number];
      const std::uint32_t slot = index_slot_number(index, hash);
      if (slot >= slots.first && slot < slots.last) {
        batch.push_back({hash, piece_base + in_piece * sampling.stride});
        if (batch.size() == kIndexPiece) file_batch();
      }
      const std::uint32_t word = index_filter_word(index, hash);
      if (word >= words.first && word < words.last) index.filter[word] |= index_filter_bit(index, hash);
      if (++in_piece == sampling.per_piece) {
        in_piece = 0;
        piece_base += kIndexPiece;
      }
    }
    file_batch();
  });
  hashes.reset();

  // 3. The pools one after another in the index's pool.
  std::vector<std::uint32_t> bases(threads);
  std::size_t total = 0;
  for (std::uint32_t k = 0; k < threads; ++k) {
    bases[k] = static_cast<std::uint32_t>(total);
    total += pools[k].entries.size();
  }
  std::vector<IndexEntry>& entries = index.pool.entries;
  entries.clear();
  entries.reserve(total);
  platform::advise_large_pages(entries.data(), entries.capacity() * sizeof(IndexEntry));
  entries.resize(total);
  for (std::uint32_t k = 0; k < threads; ++k) {
    for (std::uint32_t size = 0; size < 7; ++size) {
      for (std::uint32_t start : pools[k].free_arrays[size]) index.pool.free_arrays[size].push_back(start + bases[k]);
    }
  }
  parallel_run(threads, [&](std::uint32_t k) {
    IndexPool& pool = pools[k];
    std::copy(pool.entries.begin(), pool.entries.end(), entries.begin() + bases[k]);
    pool = IndexPool{};
    if (bases[k] == 0) return;
    const Range slots = share_of(index.table_size, k, threads);
    for (std::uint32_t s = slots.first; s < slots.last; ++s) {
      if (index.slots[s].holds_array()) index.slots[s].shift_array(bases[k]);
    }
  });
}

}  // namespace

std::uint32_t index_thread_count(std::uint32_t requested) {
  if (requested != 0) return requested;
  return std::max(1u, std::thread::hardware_concurrency());
}

void index_fill(BlockIndex& index, const std::uint8_t* data, std::uint32_t size, std::uint32_t stride,
                std::uint32_t threads) {
  const Sampling sampling(data, size, stride);
  threads = std::clamp<std::uint32_t>(sampling.count / kPositionsPerThread, 1, std::max(threads, 1u));
  if (threads == 1) {
    index_reserve(index, sampling.count);
    fill_in_turn(index, sampling);
    return;
  }
  index_create_filter(index, sampling.count);
  fill_on_threads(index, sampling, threads);
}

}  // namespace quorvanta
