#include "builder/window_cache.h"

#include <algorithm>
#include <cstring>

#include "common/error.h"
#include "common/limits.h"
#include "common/memory_rule.h"
#include "platform/platform.h"

namespace quorvanta {
namespace {

// A request at or past the end, which no file can answer: a fault of the
// caller, not of the file.
[[noreturn]] void read_failure(const ByteSource& file) {
  throw_error(ErrorCode::cant_read, ErrorDetail::read_past_end, file.name());
}

}  // namespace

void cache_load(ByteSource& file, FileWindowCache& cache, CacheKind kind, std::uint32_t& size_out) {
  const std::uint32_t size = size_below_limit(file.size(), file.name());
  size_out = size;

  std::uint32_t chunk_size = kNewCacheChunkSize;
  std::uint32_t chunk_limit = kNewCacheChunkCount;
  cache.chunk_table.clear();
  cache.tail.clear();
  cache.file = &file;
  cache.size = size;
  cache.whole = false;
  if (const std::uint8_t* bytes = file.bytes()) {
    // The file's own bytes are the one chunk, read by nobody again.
    cache.chunk_size = size + kWholeFileSlack;
    cache.whole = true;
    if (size > 0) {
      CacheChunk& chunk = cache.chunk_table.emplace_back();
      chunk.data = bytes;
      chunk.end = size;
    }
    cache.chunk_count = static_cast<std::uint32_t>(cache.chunk_table.size());
    cache.head = cache.chunk_count > 0 ? &cache.chunk_table[0] : nullptr;
    return;
  }
  if (kind == CacheKind::old_file) {
    if (memory_can_hold(std::uint64_t{size} + kWholeFileSlack)) {
      chunk_size = size + kWholeFileSlack;
      chunk_limit = 1;
      cache.whole = true;
    } else {
      chunk_size = kOldCacheChunkSize;
      chunk_limit = kOldCacheChunkCount;
    }
  }

  cache.chunk_table.reserve(chunk_limit);
  cache.chunk_size = chunk_size;
  // Each chunk reads straight into its own buffer; a buffer whose read
  // returns nothing is dropped, so no chunk is ever empty.
  std::uint64_t at = 0;
  for (std::uint32_t i = 0; i < chunk_limit && at < size; ++i) {
    auto data = std::make_unique_for_overwrite<std::uint8_t[]>(chunk_size);
    // The whole old file is read at random, block by block.
    if (chunk_limit == 1) platform::advise_large_pages(data.get(), chunk_size);
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(chunk_size, size - at));
    const std::size_t got = file.read_at(at, data.get(), want);
    if (got != want) source_ended_early(file);
    CacheChunk& chunk = cache.chunk_table.emplace_back();
    chunk.data = data.get();
    chunk.buffer = std::move(data);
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
}

const std::uint8_t* cache_fetch(FileWindowCache& cache, std::uint32_t pos, std::uint32_t len) {
  const std::uint64_t last = std::uint64_t{pos} + len;
  if (cache.whole) {
    if (pos >= cache.size) read_failure(*cache.file);
    const CacheChunk& chunk = cache.chunk_table[0];
    if (last <= cache.size) return chunk.data + pos;
    cache.tail.assign(len, 0);
    std::memcpy(cache.tail.data(), chunk.data + pos, cache.size - pos);
    return cache.tail.data();
  }
  CacheChunk* before = nullptr;
  CacheChunk* chunk = cache.head;
  for (; chunk != nullptr; before = chunk, chunk = chunk->next) {
    if (chunk->start <= pos && last <= chunk->end) {
      if (before != nullptr) {
        before->next = chunk->next;
        chunk->next = cache.head;
        cache.head = chunk;
      }
      return chunk->data + (pos - chunk->start);
    }
    if (chunk->next == nullptr) break;
  }
  // Miss: `chunk` is the tail, the least recently used, and is taken over.
  if (chunk == nullptr || pos >= cache.size) read_failure(*cache.file);
  const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(cache.chunk_size, cache.size - pos));
  const std::size_t got = cache.file->read_at(pos, chunk->buffer.get(), want);
  // Short of the measured end the bytes would be made up (as zeros).
  if (got != want) source_ended_early(*cache.file);
  std::memset(chunk->buffer.get() + got, 0, cache.chunk_size - got);
  chunk->start = pos;
  chunk->end = static_cast<std::uint32_t>(pos + got);
  if (before != nullptr) {
    before->next = nullptr;
    chunk->next = cache.head;
    cache.head = chunk;
  }
  return chunk->data;
}

}  // namespace quorvanta
