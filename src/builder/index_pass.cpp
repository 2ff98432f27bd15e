#include "builder/index_pass.h"

#include <algorithm>
#include <array>
#include <atomic>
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
// Below this many positions one thread files them faster than several
// start, sort and hand over (measured on files of 130 KB to 37 MB); above
// it each thread gets at least kPositionsPerThread.
constexpr std::uint32_t kPositionsForThreads = 262144;
constexpr std::uint32_t kPositionsPerThread = 65536;
// The shared pass does about three and a half times the work of one thread
// (the hand-over between its steps, fresh memory for each step's output):
// measured on esbuild and swc it is slower than one thread on 2 threads,
// even on 4 and faster from 6 on. So fewer threads than this file on one.
constexpr std::uint32_t kFewestThreads = 6;
// Past this many threads the sorting between them costs more memory than
// the filing gains in time (the runs between threads grow as its square).
constexpr std::uint32_t kMostThreads = 64;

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

// One position waiting to be filed.
struct Pending {
  std::uint32_t hash;
  std::uint32_t offset;
};

void fill_on_threads(BlockIndex& index, const Sampling& sampling, std::uint32_t threads) {
  // Thread k owns the slots s with s * threads / table_size == k.
  auto owner_of = [&](std::uint32_t slot) {
    return static_cast<std::uint32_t>(std::uint64_t{slot} * threads / index.table_size);
  };
  auto first_slot_of = [&](std::uint32_t k) {
    return static_cast<std::uint32_t>((std::uint64_t{k} * index.table_size + threads - 1) / threads);
  };

  // 1. Each thread hashes a run of consecutive positions and sorts them by
  // the thread that owns their slot, keeping offset order:
  // sorted[from * threads + to].
  std::vector<std::vector<Pending>> sorted(std::size_t{threads} * threads);
  parallel_run(threads, [&](std::uint32_t from) {
    const auto first = static_cast<std::uint32_t>(std::uint64_t{sampling.count} * from / threads);
    const auto last = static_cast<std::uint32_t>(std::uint64_t{sampling.count} * (from + 1) / threads);
    std::vector<Pending>* out = &sorted[std::size_t{from} * threads];
    const std::size_t expected = (last - first) / threads;
    for (std::uint32_t to = 0; to < threads; ++to) out[to].reserve(expected + expected / 8 + 64);
    for (std::uint32_t number = first; number < last; ++number) {
      const std::uint32_t offset = sampling.offset_of(number);
      const std::uint32_t hash = sampling.hash_at(offset);
      out[owner_of(index_slot_number(index, hash))].push_back({hash, offset});
    }
  });

  // 2. Each thread files its positions, from every run in turn, so each of
  // its slots receives its entries in offset order.
  std::vector<IndexPool> pools(threads);
  parallel_run(threads, [&](std::uint32_t to) {
    IndexPool& pool = pools[to];
    std::size_t mine = 0;
    for (std::uint32_t from = 0; from < threads; ++from) mine += sorted[std::size_t{from} * threads + to].size();
    pool.entries.reserve(mine + mine / 4 + 256);
    for (std::uint32_t from = 0; from < threads; ++from) {
      std::vector<Pending>& run = sorted[std::size_t{from} * threads + to];
      const auto count = static_cast<std::uint32_t>(run.size());
      for (std::uint32_t b = 0; b < count; ++b) {
        if (b + kPrefetchAhead < count) index_prefetch(index, run[b + kPrefetchAhead].hash);
        if (b + kPrefetchAhead / 2 < count) index_prefetch_room(index, pool, run[b + kPrefetchAhead / 2].hash);
        const Pending next = run[b];
        // Other threads set bits of the same words: the only shared writes.
        std::atomic_ref<std::uint64_t> word(index.filter[index_filter_word(index, next.hash)]);
        const std::uint64_t bit = index_filter_bit(index, next.hash);
        if ((word.load(std::memory_order_relaxed) & bit) == 0) word.fetch_or(bit, std::memory_order_relaxed);
        index_slot_insert(pool, index.slots[index_slot_number(index, next.hash)], next.hash, next.offset);
      }
      run = {};
    }
  });
  sorted = {};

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
    std::copy(pool.entries.begin(), pool.entries.end(), entries.data() + bases[k]);
    pool = IndexPool{};
    if (bases[k] == 0) return;
    const std::uint32_t last = k + 1 == threads ? index.table_size : first_slot_of(k + 1);
    for (std::uint32_t s = first_slot_of(k); s < last; ++s) {
      if (index.slots[s].holds_array()) index.slots[s].shift_array(bases[k]);
    }
  });
}

}  // namespace

std::uint32_t index_pass_threads(std::uint32_t requested, std::uint32_t positions) {
  if (positions < kPositionsForThreads) return 1;
  const std::uint32_t asked = requested != 0 ? requested : std::max(1u, std::thread::hardware_concurrency());
  const std::uint32_t threads =
      std::clamp<std::uint32_t>(positions / kPositionsPerThread, 1, std::min(asked, kMostThreads));
  return threads < kFewestThreads ? 1 : threads;
}

std::uint32_t index_fill(BlockIndex& index, const std::uint8_t* data, std::uint32_t size, std::uint32_t stride,
                         std::uint32_t requested) {
  const std::uint32_t threads = index_pass_threads(requested, Sampling(data, size, stride).count);
  index_fill_on(index, data, size, stride, threads);
  return threads;
}

void index_fill_on(BlockIndex& index, const std::uint8_t* data, std::uint32_t size, std::uint32_t stride,
                   std::uint32_t threads) {
  const Sampling sampling(data, size, stride);
  if (threads <= 1) {
    index_reserve(index, sampling.count);
    fill_in_turn(index, sampling);
    return;
  }
  index_create_filter(index, sampling.count);
  fill_on_threads(index, sampling, threads);
}

}  // namespace quorvanta
