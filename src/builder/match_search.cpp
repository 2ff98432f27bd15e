#include "builder/match_search.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "builder/block_hash.h"
#include "common/console.h"

namespace quorvanta {
namespace {

constexpr const char* kOldUnreadable = "Can't read \"%s\": it ended early or a read failed. Nothing was saved.\n";

constexpr std::uint32_t kIndexPiece = 4096;
constexpr std::uint64_t kIndexSpan = 20971520;  // 20 MiB
constexpr std::uint32_t kMinMatch = 16;
// Matches shorter than this withdraw the index entry that offered them.
constexpr std::uint32_t kKeepEntryLength = 32;

// Read access to the bytes of `cache` from `pos` on and how many of them the
// same chunk holds, through the head chunk when it holds `pos`.
const std::uint8_t* cache_run(FileWindowCache& cache, std::uint32_t pos, std::uint32_t& available) {
  const CacheChunk* head = cache.head;
  if (head == nullptr || head->start > pos || pos >= head->end) {
    cache_fetch(cache, pos, 1);
    head = cache.head;
  }
  available = head->end - pos;
  return head->data.get() + (pos - head->start);
}

void load_cache(File& file, FileWindowCache& cache, CacheKind kind, std::uint32_t& size_out) {
  if (!cache_load(file, cache, kind, size_out)) {
    fatal("Can't read \"%s\": its size can't be measured.\n", file.path().c_str());
  }
}

}  // namespace

std::uint32_t search_table_request(std::uint32_t old_size) {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(old_size, kIndexSpan) / 12);
}

std::uint32_t search_stride(std::uint32_t old_size) {
  return static_cast<std::uint32_t>(1 + 17 * std::uint64_t{old_size} / kIndexSpan);
}

std::int32_t search_progress_percent(std::uint32_t position, std::uint32_t new_len) {
  const double quotient = static_cast<double>(position) / static_cast<double>(new_len);
  const double product = quotient * 100.0;
  return static_cast<std::int32_t>(product);
}

void index_old_file(MatchSearch& search, File& old_file, std::uint32_t old_size) {
  search.index = index_create(search_table_request(old_size));
  search.stride = search_stride(old_size);
  // A block may start at any of the piece's offsets: 15 zeros always follow.
  std::array<std::uint8_t, kIndexPiece + kBlockSize - 1> piece{};
  // Every piece is read whole: a read that comes back short before the
  // measured end (a read error, a file that shrank) would shift the pieces
  // or end the index early, and silently make another patch.
  if (!old_file.seek(0)) fatal(kOldUnreadable, old_file.path().c_str());
  std::uint32_t base = 0;
  while (base < old_size) {
    const std::uint32_t want = std::min(kIndexPiece, old_size - base);
    const auto got = static_cast<std::uint32_t>(old_file.read(piece.data(), want));
    if (got != want) fatal(kOldUnreadable, old_file.path().c_str());
    std::memset(piece.data() + got, 0, kIndexPiece - got);
    for (std::uint32_t j = 0; j < got; j += search.stride) index_insert(search.index, piece.data() + j, base + j);
    base += got;
  }
  old_file.seek(0);
}

std::uint32_t extend_match(MatchSearch& search, std::uint32_t offset, std::uint32_t position) {
  // The next pair to compare; the 16 verified bytes are behind them.
  std::uint32_t o = offset + kBlockSize;
  std::uint32_t n = position + kBlockSize;
  while (o < search.old_len && n < search.new_len) {
    std::uint32_t old_run = 0;
    std::uint32_t new_run = 0;
    const std::uint8_t* a = cache_run(search.old_cache, o, old_run);
    const std::uint8_t* b = cache_run(search.new_cache, n, new_run);
    const std::uint32_t run = std::min({old_run, new_run, search.old_len - o, search.new_len - n});
    std::uint32_t k = 0;
    while (k < run && a[k] == b[k]) ++k;
    o += k;
    n += k;
    if (k < run) break;
  }
  return o - 1 - offset;
}

std::optional<Match> best_match_at(MatchSearch& search, std::uint32_t position, const std::uint8_t* block) {
  std::uint32_t hash = 0;
  IndexSlot* slot = index_lookup(search.index, block, hash);
  if (slot == nullptr) return std::nullopt;
  std::uint32_t best_length = 0;
  std::uint32_t best_offset = 0;
  std::uint32_t best_entry = 0;
  const std::span<IndexEntry> entries = index_slot_entries(search.index, *slot);
  for (std::uint32_t k = 0; k < entries.size(); ++k) {
    const IndexEntry entry = entries[k];
    if (entry.position == 0 || entry.hash != hash) continue;
    const std::uint32_t candidate = entry.position - 1;
    if (best_offset < candidate && candidate < best_offset + best_length) continue;
    if (std::memcmp(cache_fetch(search.old_cache, candidate, kBlockSize), block, kBlockSize) != 0) continue;
    const std::uint32_t length = extend_match(search, candidate, position);
    if (length > best_length) {
      best_length = length;
      best_offset = candidate;
      best_entry = k;
    }
  }
  if (best_length < kMinMatch) return std::nullopt;
  return Match{position, best_offset, best_length, slot, best_entry};
}

std::uint32_t search_matches(PatchJob& job, std::uint32_t old_size, const MatchConsumer& consumer) {
  MatchSearch search;
  report("Building indexes...\n");
  index_old_file(search, job.old_file, old_size);
  report("Loading files to memory...\n");
  load_cache(job.old_file, search.old_cache, CacheKind::old_file, search.old_len);
  load_cache(job.new_file, search.new_cache, CacheKind::new_file, search.new_len);
  report("Analysing...\n");

  std::array<std::uint8_t, kBlockSize> block;
  std::uint32_t position = 0;
  while (position < search.new_len) {
    // The candidate loop may refill the chunk the block came from: copy it.
    const CacheChunk* head = search.new_cache.head;
    const std::uint8_t* source = head != nullptr && head->start <= position && position + kBlockSize < head->end
                                     ? head->data.get() + (position - head->start)
                                     : cache_fetch(search.new_cache, position, kBlockSize);
    std::memcpy(block.data(), source, kBlockSize);

    const std::int32_t percent = search_progress_percent(position, search.new_len);
    if (percent != search.shown_percent) {
      search.shown_percent = percent;
      report_progress(percent);
    }

    if (std::optional<Match> match = best_match_at(search, position, block.data())) {
      consumer(*match);
      if (match->length < kKeepEntryLength) index_clear_entry(search.index, *match->slot, match->entry);
      position += match->length;
    } else {
      position += 2;
    }
  }
  return search.new_len;
}

}  // namespace quorvanta
