#include "builder/window_cache.h"

#include <cstdlib>
#include <cstring>

#include "common/console.h"
#include "common/patch_job.h"
#include "platform/platform.h"

namespace quorvanta {
namespace {

// A plain allocation: its failure is an answer, not an error, so it must not
// go through the allocator's out-of-memory handler.
bool try_allocation(std::size_t bytes) {
  void* block = std::malloc(bytes);
  if (block == nullptr) return false;
  std::free(block);
  return true;
}

CacheTrialAllocation trial_allocation = try_allocation;

// A file that gives less than it held when it was measured: it shrank while
// the patch was being made, or a read failed. Named, unlike a request past
// the end, which no file can answer.
constexpr const char* kReadShort = "Can't read \"%s\": it ended early or a read failed. Nothing was saved.\n";

}  // namespace

CacheTrialAllocation cache_set_trial_allocation(CacheTrialAllocation trial) {
  CacheTrialAllocation previous = trial_allocation;
  trial_allocation = trial != nullptr ? trial : try_allocation;
  return previous;
}

std::uint32_t size_within_limit(const File& file, std::uint64_t size) {
  if (size >= kMaxFileSize) {
    fatal("\"%s\" is 2 GiB or larger; only files below 2 GiB can be patched.\n", file.path().c_str());
  }
  return static_cast<std::uint32_t>(size);
}

bool cache_load(File& file, FileWindowCache& cache, CacheKind kind, std::uint32_t& size_out) {
  std::optional<std::uint64_t> measured = file.measure_size();
  if (!measured) {
    file.close();
    return false;
  }
  const std::uint32_t size = size_within_limit(file, *measured);
  if (!file.seek(0)) {
    file.close();
    return false;
  }
  size_out = size;

  std::uint32_t chunk_size = kNewCacheChunkSize;
  std::uint32_t chunk_limit = kNewCacheChunkCount;
  if (kind == CacheKind::old_file) {
    if (trial_allocation(std::size_t{size} + kWholeFileSlack + kOldCacheSpare)) {
      chunk_size = size + kWholeFileSlack;
      chunk_limit = 1;
    } else {
      chunk_size = kOldCacheChunkSize;
      chunk_limit = kOldCacheChunkCount;
    }
  }

  cache.chunk_table.clear();
  cache.chunk_table.reserve(chunk_limit);
  cache.file = &file;
  cache.chunk_size = chunk_size;
  cache.size = size;
  // Each chunk reads straight into its own buffer; a buffer whose read
  // returns nothing is dropped, so no chunk is ever empty.
  std::uint64_t at = 0;
  for (std::uint32_t i = 0; i < chunk_limit && at < size; ++i) {
    auto data = std::make_unique_for_overwrite<std::uint8_t[]>(chunk_size);
    // The whole old file is read at random, block by block.
    if (chunk_limit == 1) platform::advise_large_pages(data.get(), chunk_size);
    const std::size_t got = file.read(data.get(), chunk_size);
    if (got != std::min<std::uint64_t>(chunk_size, size - at)) fatal(kReadShort, file.path().c_str());
    CacheChunk& chunk = cache.chunk_table.emplace_back();
    chunk.data = std::move(data);
    chunk.start = static_cast<std::uint32_t>(at);
    at += got;
    chunk.end = static_cast<std::uint32_t>(at);
  }
  cache.chunk_count = static_cast<std::uint32_t>(cache.chunk_table.size());
  cache.head = nullptr;
  for (std::uint32_t i = cache.chunk_count; i-- > 0;) {
    cache.chunk_table[i].next = cache.head;
    cache.head = &cache.chunk_table[i];
  }
  return true;
}

const std::uint8_t* cache_fetch(FileWindowCache& cache, std::uint32_t pos, std::uint32_t len) {
  const std::uint64_t last = std::uint64_t{pos} + len;
  CacheChunk* before = nullptr;
  CacheChunk* chunk = cache.head;
  for (; chunk != nullptr; before = chunk, chunk = chunk->next) {
    if (chunk->start <= pos && last <= chunk->end) {
      if (before != nullptr) {
        before->next = chunk->next;
        chunk->next = cache.head;
        cache.head = chunk;
      }
      return chunk->data.get() + (pos - chunk->start);
    }
    if (chunk->next == nullptr) break;
  }
  // Miss: `chunk` is the tail, the least recently used, and is taken over.
  if (chunk == nullptr || pos >= cache.size) fatal("READ FAILURE!\n");
  if (!cache.file->seek(pos)) fatal("SEEK FAILURE!\n");
  const std::size_t got = cache.file->read(chunk->data.get(), cache.chunk_size);
  // Short of the measured end the bytes would be made up (as zeros).
  if (got != std::min<std::uint64_t>(cache.chunk_size, cache.size - pos)) {
    fatal(kReadShort, cache.file->path().c_str());
  }
  std::memset(chunk->data.get() + got, 0, cache.chunk_size - got);
  chunk->start = pos;
  chunk->end = static_cast<std::uint32_t>(pos + got);
  if (before != nullptr) {
    before->next = nullptr;
    chunk->next = cache.head;
    cache.head = chunk;
  }
  return chunk->data.get();
}

}  // namespace quorvanta
