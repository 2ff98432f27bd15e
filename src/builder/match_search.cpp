#include "builder/match_search.h"

#include <algorithm>
#include <array>
#include <bit>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "builder/block_hash.h"
#include "builder/byte_compare.h"
#include "builder/index_pass.h"
#include "builder/prefetch.h"
#include "builder/walk_ahead.h"
#include "builder/walk_pipeline.h"
#include "common/error.h"
#include "common/held_source.h"
#include "common/limits.h"

namespace quorvanta {
namespace {

constexpr std::uint64_t kIndexSpan = 20971520;  // 20 MiB
constexpr std::uint32_t kMinMatch = 16;
// How many insertions ahead the index pass asks for a slot.
constexpr std::uint32_t kPrefetchAhead = 16;

// Read access to the bytes of `cache` from `pos` on and how many of them the
// same chunk holds, through the head chunk when it holds `pos`.
const std::uint8_t* cache_run(FileWindowCache& cache, std::uint32_t pos, std::uint32_t& available) {
  const CacheChunk* head = cache.head;
  if (head == nullptr || head->start > pos || pos >= head->end) {
    cache_fetch(cache, pos, 1);
    head = cache.head;
  }
  available = head->end - pos;
  return head->data + (pos - head->start);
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

void index_old_file(MatchSearch& search, ByteSource& old_file, std::uint32_t old_size) {
  search.index = index_create(search_table_request(old_size));
  search.stride = search_stride(old_size);
  if (const std::uint8_t* bytes = old_file.bytes()) {
    // The bytes in memory are all there is: an index of more would read
    // past them.
    if (old_file.size() < old_size) source_ended_early(old_file);
    WorkCrew alone(1);
    search.index_threads =
        index_fill(search.index, bytes, old_size, search.stride, search.crew != nullptr ? *search.crew : alone);
    return;
  }
  // Without the bytes in memory the file is indexed piece by piece as it is
  // read, on one thread.
  search.index_threads = 1;
  // Every slot that gets a second entry moves its entries to the pool.
  index_reserve(search.index, old_size / search.stride);
  // A block may start at any of the piece's offsets: 15 zeros always follow.
  std::array<std::uint8_t, kIndexPiece + kBlockSize - 1> piece{};
  // The hashes of one piece's positions, taken first so that each slot can
  // be fetched from memory while the insertions before it are done: the
  // slot table is far larger than the processor's caches.
  std::array<std::uint32_t, kIndexPiece> hashes;
  // Every piece is read whole: a read that comes back short (a read error,
  // a file that shrank) would shift the pieces or end the index early, and
  // silently make another patch.
  SourceReader reader(old_file);
  std::uint32_t base = 0;
  while (base < old_size) {
    const std::uint32_t want = std::min(kIndexPiece, old_size - base);
    std::uint32_t got = 0;
    while (got < want) {
      std::size_t available = 0;
      const std::uint8_t* bytes = reader.peek(available);
      if (available == 0) source_ended_early(old_file);
      const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(available, want - got));
      std::memcpy(piece.data() + got, bytes, n);
      reader.skip(n);
      got += n;
    }
    std::memset(piece.data() + got, 0, kIndexPiece - got);
    std::uint32_t count = 0;
    for (std::uint32_t j = 0; j < got; j += search.stride) hashes[count++] = block_hash(piece.data() + j);
    for (std::uint32_t k = 0; k < count; ++k) {
      if (k + kPrefetchAhead < count) index_prefetch(search.index, hashes[k + kPrefetchAhead]);
      if (k + kPrefetchAhead / 2 < count) {
        index_prefetch_room(search.index, search.index.pool, hashes[k + kPrefetchAhead / 2]);
      }
      index_insert_hashed(search.index, hashes[k], base + k * search.stride);
    }
    base += got;
  }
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
    const std::uint32_t k = equal_prefix(a, b, run);
    o += k;
    n += k;
    if (k < run) break;
  }
  return o - 1 - offset;
}

namespace {

// The candidate loop for a block whose hash the walk already has.
std::optional<Match> best_match_hashed(MatchSearch& search, std::uint32_t position, const std::uint8_t* block,
                                       std::uint32_t hash) {
  if (!index_may_have(search.index, hash)) return std::nullopt;
  IndexSlot* slot = index_lookup_hashed(search.index, hash);
  if (slot == nullptr || !index_slot_may_hold(*slot, hash)) return std::nullopt;
  std::uint32_t best_length = 0;
  std::uint32_t best_offset = 0;
  std::uint32_t best_entry = 0;
  const std::span<IndexEntry> entries = index_slot_entries(search.index, *slot);
  // A long array spans many cache lines: ask for all of them at once, and
  // then for the old-file bytes of every candidate, rather than wait for
  // each in turn. The loop below still takes them strictly in order.
  if (entries.size() > 1) {
    for (std::size_t k = 0; k < entries.size(); k += 64 / sizeof(IndexEntry)) prefetch(entries.data() + k);
    const CacheChunk* old_head = search.old_cache.head;
    if (old_head != nullptr) {
      for (const IndexEntry& entry : entries) {
        const std::uint32_t offset = entry.position - 1;
        if (entry.hash == hash && entry.position != 0 && old_head->start <= offset && offset < old_head->end) {
          prefetch(old_head->data + (offset - old_head->start));
        }
      }
    }
  }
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

// Adds the time since the last lap to a phase of `times`, when there are
// times to take.
class PhaseClock {
 public:
  explicit PhaseClock(BuildTimes* times) : times_(times), last_(Clock::now()) {}
  void lap(double BuildTimes::*phase) {
    if (times_ == nullptr) return;
    const Clock::time_point now = Clock::now();
    times_->*phase += std::chrono::duration<double>(now - last_).count();
    last_ = now;
  }

 private:
  using Clock = std::chrono::steady_clock;
  BuildTimes* times_;
  Clock::time_point last_;
};

// The first position at or after `position` where the percentage shown
// would differ from `shown`, so that the walk need not work it out at every
// position. The percentage never falls as the position grows.
std::uint32_t next_progress_position(std::uint32_t position, std::int32_t shown, std::uint32_t new_len) {
  // A first guess from integer arithmetic, then corrected by the exact rule
  // of search_progress_percent, which rounds through doubles.
  std::uint64_t guess = (std::uint64_t{static_cast<std::uint32_t>(shown) + 1} * new_len + 99) / 100;
  guess = std::max<std::uint64_t>(guess, position);
  auto at = static_cast<std::uint32_t>(std::min<std::uint64_t>(guess, new_len));
  while (at > position && search_progress_percent(at - 1, new_len) != shown) --at;
  while (at < new_len && search_progress_percent(at, new_len) == shown) ++at;
  return at;
}

}  // namespace

WalkProgress::WalkProgress(MatchSearch& search, BuildEvents& events)
    : search_(search), events_(events), next_(next_progress_position(0, search.shown_percent, search.new_len)) {}

void WalkProgress::show(std::uint32_t position) {
  const std::int32_t percent = search_progress_percent(position, search_.new_len);
  if (percent != search_.shown_percent) {
    search_.shown_percent = percent;
    events_.progress(percent);
  }
  next_ = next_progress_position(position, search_.shown_percent, search_.new_len);
}

void WalkProgress::visit_every_other(std::uint32_t from, std::uint32_t to) {
  const std::uint64_t end = std::min(to, search_.new_len);
  std::uint64_t position = from;
  while (position < end) {
    if (position < next_) {
      // The first position of the same parity at or after next_.
      position += (next_ - position + 1) & ~std::uint64_t{1};
      continue;
    }
    show(static_cast<std::uint32_t>(position));
    position += 2;
  }
}

std::optional<Match> best_match_at(MatchSearch& search, std::uint32_t position, const std::uint8_t* block) {
  return best_match_hashed(search, position, block, block_hash(block));
}

SearchResult search_matches(ByteSource& old_file, ByteSource& new_file, BuildEvents& events,
                            const MatchConsumer& consumer, const SearchOptions& options) {
  MatchSearch search;
  WorkCrew crew(build_threads(options.threads));
  search.crew = &crew;
  PhaseClock clock(options.times);
  const std::uint32_t old_size = size_below_limit(old_file.size(), old_file.name());
  size_below_limit(new_file.size(), new_file.name());
  events.phase(BuildPhase::indexing);
  // The old file is read at random: when it fits, it is held whole, read
  // once, and both the index pass and the old-file cache work on those
  // bytes (a source that has its bytes in memory already is used as it is).
  std::unique_ptr<HeldSource> held;
  if (old_file.bytes() == nullptr) held = HeldSource::hold(old_file, kWholeFileSlack);
  ByteSource* old_source = held != nullptr ? held.get() : &old_file;
  index_old_file(search, *old_source, old_size);
  clock.lap(&BuildTimes::index);
  events.phase(BuildPhase::loading);
  cache_load(*old_source, search.old_cache, CacheKind::old_file, search.old_len);
  cache_load(new_file, search.new_cache, CacheKind::new_file, search.new_len);
  clock.lap(&BuildTimes::load);
  events.phase(BuildPhase::analysing);

  WalkProgress progress(search, events);
  if (speculative_walk_fits(search, crew.threads())) {
    speculative_walk(search, progress, consumer, crew);
  } else {
    walk_new_file(search, progress, consumer);
  }
  clock.lap(&BuildTimes::walk);
  return SearchResult{search.new_len, search.index_threads};
}

}  // namespace quorvanta
