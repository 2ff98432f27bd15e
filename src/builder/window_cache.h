// The file window cache: a bounded set of buffers ("chunks"), each holding
// one window of a file, kept in a list from most to least recently used.
//
// The builder reads the old file at scattered offsets and the new file
// mostly front to back, both through a cache. A request names an offset and
// a length and gets read access to those bytes inside a chunk; a request
// that no chunk holds whole refills the least recently used chunk from the
// requested offset on. Bytes past the end of the file read as zero.
//
// Geometry, fixed at load:
//   new-file cache                              64 chunks of 32,768 bytes (2 MiB)
//   old-file cache, whole file fits with 30 MiB 1 chunk of file size + 32 bytes
//     to spare (a trial allocation says so)
//   old-file cache, otherwise                   768 chunks of 16,384 bytes (12 MiB)
// A chunk is at least 32 bytes, so a 16-byte request always goes through one.
// The load fills the chunks with the start of the file, in file order, and
// lists them in that order; the rest of the file is read on demand.
//
// Which chunk serves a request never changes the bytes returned, only how
// often the file is read: what the builder writes is the same in every
// geometry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "common/byte_stream.h"

namespace quorvanta {

struct CacheChunk {
  const std::uint8_t* data = nullptr;      // the bytes held: `buffer`, or the file's own bytes()
  std::unique_ptr<std::uint8_t[]> buffer;  // `chunk_size` bytes; none when the chunk is the file's bytes()
  CacheChunk* next = nullptr;              // the next less recently used; none for the tail
  std::uint32_t start = 0;                 // file offset of data[0]
  std::uint32_t end = 0;                   // one past the last byte read into `data`
};

struct FileWindowCache {
  std::vector<CacheChunk> chunk_table;  // every chunk, in the order the load made them
  CacheChunk* head = nullptr;           // most recently used; none for an empty file
  ByteSource* file = nullptr;           // not owned
  std::uint32_t chunk_size = 0;
  std::uint32_t chunk_count = 0;
  std::uint32_t size = 0;  // the file's size as the load measured it
  // The one chunk holds the whole file and is never refilled: a request
  // that runs past the end is completed with zeros in `tail` instead.
  bool whole = false;
  std::vector<std::uint8_t> tail;
};

enum class CacheKind { old_file, new_file };

inline constexpr std::uint32_t kNewCacheChunkSize = 0x8000;
inline constexpr std::uint32_t kNewCacheChunkCount = 64;
inline constexpr std::uint32_t kOldCacheChunkSize = 0x4000;
inline constexpr std::uint32_t kOldCacheChunkCount = 768;
// Extra bytes of the single chunk, so that a 16-byte block at the end of the
// file reads zeros past it.
inline constexpr std::uint32_t kWholeFileSlack = 32;

// Takes `file`'s size into `size_out`, chooses the geometry for `kind` (the
// old file is held in one chunk when common/memory_rule.h says its size plus
// kWholeFileSlack fits), and fills the chunks. A file whose bytes() are in
// memory is not copied: one chunk of either cache is those bytes. A file of 2 GiB or more
// throws Error(too_big) naming it, before anything is read. A read that
// gives less than the file holds there (it shrank, or the read failed)
// throws Error(cant_read, source_ended_early) naming the file. `file` must
// outlive the cache.
void cache_load(ByteSource& file, FileWindowCache& cache, CacheKind kind, std::uint32_t& size_out);

// Read access to `len` bytes (1 <= len < chunk_size) standing for the file's
// bytes from `pos` on, zeros where they run past its end. Valid until the
// next fetch on the same cache. With the whole file in one chunk nothing is
// ever read again: a request that runs past the end gets its bytes and the
// zeros from a small buffer of its own, the chunk staying as it is. The chunk that served the request is the
// head afterwards, so a caller may read on from `head` while
// `head->start <= p` and `p + n <= head->end`; that changes nothing.
// A `pos` at or past the end of the file throws Error(cant_read,
// read_past_end); a read that gives less than the file holds there (a read
// error, a file that shrank) throws Error(cant_read, source_ended_early)
// naming the file, as `cache_load` does.
const std::uint8_t* cache_fetch(FileWindowCache& cache, std::uint32_t pos, std::uint32_t len);

}  // namespace quorvanta
