#include "builder/suffix_matcher.h"

#ifdef QUORVANTA_HAVE_DIVSUFSORT
#include <divsufsort.h>
#endif

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cstring>
#include <new>
#include <optional>
#include <thread>

#include "builder/byte_compare.h"
#include "builder/parallel_run.h"
#include "common/error.h"
#include "common/features.h"
#include "common/held_source.h"
#include "common/limits.h"
#include "platform/platform.h"

namespace quorvanta {
namespace {

constexpr std::uint32_t kBuckets = 65536;

[[noreturn]] void out_of_memory() { throw_error(ErrorCode::out_of_memory, ErrorDetail::out_of_memory); }

// Which runs of `length` bytes (4 to 8) the old file holds, as a set that
// may answer yes wrongly (at most about a fifth of the time) but never no:
// where it says no, no match of that length or more starts, and the walk
// need not search there. Most positions of a stretch the new file does not
// share with the old one are answered here, in one memory access instead
// of a search of a dozen (a third of the walk's time on a 100 MB binary
// largely rebuilt). Half a byte to a byte per old-file byte.
class GramFilter {
 public:
  GramFilter(const std::uint8_t* text, std::uint32_t size, std::uint32_t length, std::uint32_t threads)
      : length_(length) {
    const std::uint64_t bits = std::max<std::uint64_t>(64, std::bit_ceil(std::uint64_t{size} * 4));
    shift_ = 64 - std::countr_zero(bits);
    words_.assign(static_cast<std::size_t>(bits / 64), 0);
    if (size < length) return;
    const std::uint32_t grams = size - length + 1;
    // Shares of the old file set their bits on their own threads: the set
    // is the same however it is shared out.
    const std::uint32_t shares = std::clamp<std::uint32_t>(grams >> 20, 1, std::max(threads, 1u));
    parallel_run(shares, [&](std::uint32_t share) {
      const std::uint32_t begin = static_cast<std::uint32_t>(std::uint64_t{grams} * share / shares);
      const std::uint32_t end = static_cast<std::uint32_t>(std::uint64_t{grams} * (share + 1) / shares);
      for (std::uint32_t k = begin; k < end; ++k) {
        const std::uint64_t slot = slot_of(text + k, size - k);
        std::atomic_ref<std::uint64_t>(words_[static_cast<std::size_t>(slot / 64)])
            .fetch_or(std::uint64_t{1} << (slot % 64), std::memory_order_relaxed);
      }
    });
  }

  // Its pages go back to the system: see suffix_search_matches.
  ~GramFilter() { platform::release_pages(words_.data(), words_.size() * sizeof words_[0]); }
  GramFilter(const GramFilter&) = delete;
  GramFilter& operator=(const GramFilter&) = delete;

  // False when the old file holds no run equal to the `length` bytes at
  // `bytes` (all of them there).
  bool may_hold(const std::uint8_t* bytes) const {
    const std::uint64_t slot = slot_of(bytes, length_);
    return (words_[static_cast<std::size_t>(slot / 64)] >> (slot % 64) & 1) != 0;
  }

 private:
  // Where the `length` bytes at `bytes` (`available` there, at least
  // `length`) are filed: the same for the same bytes, on any processor.
  std::uint64_t slot_of(const std::uint8_t* bytes, std::uint32_t available) const {
    std::uint64_t gram = 0;
    if (available >= 8) {
      std::memcpy(&gram, bytes, 8);
    } else {
      std::memcpy(&gram, bytes, available);
    }
    if (length_ < 8) {
      if constexpr (std::endian::native == std::endian::little) {
        gram &= (std::uint64_t{1} << (8 * length_)) - 1;
      } else {
        gram >>= 8 * (8 - length_);
      }
    }
    return (gram * 0x9E3779B97F4A7C15u) >> shift_;
  }

  std::uint32_t length_;
  int shift_ = 0;
  std::vector<std::uint64_t> words_;
};

// One walk of the parse, over part of the new file.
struct ChunkWalk {
  std::vector<SuffixParseMatch> matches;
  std::uint32_t end = 0;  // where the walk stood when it left its chunk
};

// The diagonal of a walk that has taken no match yet.
constexpr std::int64_t kNoDiagonal = INT64_MIN;

std::int64_t diagonal_of(const SuffixParseMatch& match) {
  return std::int64_t{match.old_offset} - std::int64_t{match.new_pos};
}

// The parse's one step, which depends on nothing but the position and the
// last match taken.
class ParseStep {
 public:
  ParseStep(const SuffixIndex& index, const GramFilter* filter, const std::uint8_t* data, std::uint32_t size,
            const SuffixRules& rules)
      : index_(index),
        filter_(filter),
        data_(data),
        size_(size),
        min_match_(std::max(rules.min_match, 2u)),
        min_jump_(std::max(rules.min_jump, min_match_)),
        near_(rules.near),
        forget_(rules.forget) {}

  // From `position` (inside the new file) to where the walk stands next;
  // a match taken on the way is appended to `out` and becomes `last`
  // (length 0: none yet).
  std::uint32_t from(std::uint32_t position, SuffixParseMatch& last, std::vector<SuffixParseMatch>& out) const {
    // The last byte is never copied: it is the final literal record's.
    const std::uint32_t room = size_ - 1 - position;
    const SuffixParseMatch here = candidate(position, diagonal_at(last, position), room);
    if (here.length == 0) return position + 1;
    // Only whether the next position does better matters, so its searches
    // stop one byte past this match (or at the shortest jump, which decides
    // what a longest match elsewhere counts for).
    const std::uint32_t enough = std::min(room - 1, std::max(here.length + 1, min_jump_));
    if (candidate(position + 1, diagonal_at(last, position + 1), enough).length > here.length) return position + 1;
    out.push_back(here);
    last = here;
    return position + here.length;
  }

  // The diagonal a walk whose last match is `last` goes on from at
  // `position`: none before the first match, or once the walk has gone
  // `forget` bytes past the last one without another.
  std::int64_t diagonal_at(const SuffixParseMatch& last, std::uint32_t position) const {
    if (last.length == 0 || position - (last.new_pos + last.length) >= forget_) return kNoDiagonal;
    return diagonal_of(last);
  }

 private:
  // The run of equal bytes from `position` on `diagonal`, up to `room`.
  std::uint32_t run_on(std::uint32_t position, std::int64_t diagonal, std::uint32_t room) const {
    if (diagonal == kNoDiagonal) return 0;
    const std::int64_t old_at = std::int64_t{position} + diagonal;
    if (old_at < 0 || old_at >= std::int64_t{index_.size}) return 0;
    const auto at = static_cast<std::uint32_t>(old_at);
    return equal_prefix(data_ + position, index_.text + at, std::min(room, index_.size - at));
  }

  // The match a walk on `diagonal` takes at `position`, of at most `room`
  // bytes (length 0: none). The run that goes on along the last match's
  // diagonal is taken from the shorter minimum, unless a longest match
  // elsewhere is both longer and long enough to jump to; a longest match
  // near the diagonal needs only the shorter minimum too.
  SuffixParseMatch candidate(std::uint32_t position, std::int64_t diagonal, std::uint32_t room) const {
    // Every match the walk takes has min_match bytes at least, none of
    // which the old file then lacks.
    if (room < min_match_) return {position, 0, 0};
    if (filter_ != nullptr && !filter_->may_hold(data_ + position)) return {position, 0, 0};
    const SuffixMatch longest = suffix_longest_match(index_, data_ + position, room);
    const std::uint32_t run = run_on(position, diagonal, room);
    if (run >= min_match_ && (run >= longest.length || longest.length < min_jump_)) {
      return {position, static_cast<std::uint32_t>(std::int64_t{position} + diagonal), run};
    }
    const SuffixParseMatch found{position, longest.old_offset, longest.length};
    if (longest.length >= min_jump_) return found;
    if (longest.length >= min_match_ && diagonal != kNoDiagonal) {
      const std::int64_t shift = diagonal_of(found) - diagonal;
      if (shift <= std::int64_t{near_} && -shift <= std::int64_t{near_}) return found;
    }
    return {position, 0, 0};
  }

  const SuffixIndex& index_;
  const GramFilter* filter_;  // none: every position is searched
  const std::uint8_t* data_;
  std::uint32_t size_;
  std::uint32_t min_match_;
  std::uint32_t min_jump_;
  std::uint32_t near_;
  std::uint32_t forget_;
};

// Joins the walks of the chunks into the one walk over the whole file.
std::vector<SuffixParseMatch> join_walks(const ParseStep& step, std::vector<ChunkWalk>& walks, std::uint32_t size,
                                         std::uint32_t chunk_size) {
  std::vector<SuffixParseMatch> joined;
  std::uint32_t stands = 0;  // where the whole-file walk stands
  SuffixParseMatch last{0, 0, 0};
  for (std::size_t k = 0; k < walks.size(); ++k) {
    const auto chunk_start = static_cast<std::uint32_t>(k * chunk_size);
    const auto chunk_end =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(size, std::uint64_t{chunk_start} + chunk_size));
    if (stands >= chunk_end) continue;  // a match ran over the whole chunk
    const std::vector<SuffixParseMatch>& own = walks[k].matches;
    // The chunk's walk stood on every position of the chunk but those
    // strictly inside its matches, after the last of its matches before.
    // Where the whole-file walk stands on such a position, going on from
    // the same diagonal (the same last match, or none), the two go on
    // alike. Since a diagonal is forgotten after a while without a match,
    // that is never far.
    std::size_t next = 0;
    for (;;) {
      while (next < own.size() && own[next].new_pos + own[next].length <= stands) ++next;
      if (next == own.size() || own[next].new_pos >= stands) {
        const SuffixParseMatch own_last = next == 0 ? SuffixParseMatch{0, 0, 0} : own[next - 1];
        const std::int64_t own_diagonal = step.diagonal_at(own_last, stands);
        if (own_diagonal == step.diagonal_at(last, stands) && (own_diagonal == kNoDiagonal || own_last == last)) {
          joined.insert(joined.end(), own.begin() + static_cast<std::ptrdiff_t>(next), own.end());
          if (!joined.empty()) last = joined.back();
          stands = walks[k].end;
          break;
        }
      }
      stands = step.from(stands, last, joined);
      if (stands >= chunk_end) break;
    }
    walks[k] = ChunkWalk{};  // its matches are in `joined` now
  }
  return joined;
}

}  // namespace

SuffixIndex suffix_index_build(const std::uint8_t* text, std::uint32_t size) {
  feature_require(Feature::best_matcher);
  SuffixIndex index;
  index.text = text;
  index.size = size;
  index.bucket.assign(kBuckets + 1, 0);
  if (size == 0) return index;
  // Not zeroed first: the sort writes every entry.
  index.order.reset(new (std::nothrow) std::int32_t[size]);
  if (index.order == nullptr) out_of_memory();
#ifdef QUORVANTA_HAVE_DIVSUFSORT
  if (divsufsort(text, index.order.get(), static_cast<std::int32_t>(size)) != 0) {
    out_of_memory();
  }
#endif
  for (std::uint32_t k = 0; k < size; ++k) {
    const std::uint32_t second = k + 1 < size ? text[k + 1] : 0;
    ++index.bucket[(std::uint32_t{text[k]} << 8 | second) + 1];
  }
  for (std::uint32_t b = 0; b < kBuckets; ++b) index.bucket[b + 1] += index.bucket[b];
  return index;
}

SuffixMatch suffix_longest_match(const SuffixIndex& index, const std::uint8_t* pattern, std::uint32_t available) {
  if (available < 2 || index.size < 2) return {};
  const std::uint32_t key = std::uint32_t{pattern[0]} << 8 | pattern[1];
  std::uint32_t low = index.bucket[key];
  std::uint32_t high = index.bucket[key + 1];
  if (low == high) return {};
  const std::int32_t* order = index.order.get();
  const std::uint8_t* text = index.text;
  // The common prefix of the pattern and the k-th suffix, knowing that it
  // is `known` bytes at least.
  auto prefix_at = [&](std::uint32_t k, std::uint32_t known) {
    const auto offset = static_cast<std::uint32_t>(order[k]);
    const std::uint32_t limit = std::min(available, index.size - offset);
    return known + equal_prefix(pattern + known, text + offset + known, limit - known);
  };
  // Between the two bounds every suffix shares the smaller of their common
  // prefixes with the pattern, so each comparison starts there; the longest
  // common prefix of all lies next to where the pattern would sort.
  --high;
  std::uint32_t low_prefix = prefix_at(low, 0);
  if (low == high || low_prefix == available) {
    return {static_cast<std::uint32_t>(order[low]), low_prefix < 2 ? 0 : low_prefix};
  }
  std::uint32_t high_prefix = prefix_at(high, 0);
  if (high_prefix == available) return {static_cast<std::uint32_t>(order[high]), high_prefix};
  while (high - low > 1) {
    const std::uint32_t middle = low + (high - low) / 2;
    const std::uint32_t prefix = prefix_at(middle, std::min(low_prefix, high_prefix));
    if (prefix == available) return {static_cast<std::uint32_t>(order[middle]), prefix};
    const auto offset = static_cast<std::uint32_t>(order[middle]);
    // A suffix that ends within the prefix sorts before the pattern.
    if (offset + prefix == index.size || text[offset + prefix] < pattern[prefix]) {
      low = middle;
      low_prefix = prefix;
    } else {
      high = middle;
      high_prefix = prefix;
    }
  }
  const bool take_low = low_prefix >= high_prefix;
  const std::uint32_t length = take_low ? low_prefix : high_prefix;
  return {static_cast<std::uint32_t>(order[take_low ? low : high]), length < 2 ? 0 : length};
}

std::vector<SuffixParseMatch> suffix_parse(const SuffixIndex& index, const std::uint8_t* new_bytes,
                                           std::uint32_t new_size, const SuffixRules& rules,
                                           const std::function<void(std::uint32_t)>& progress) {
  if (new_size == 0) return {};
  const std::uint32_t chunk_size = std::max(rules.chunk_size, 1u);
  const std::uint32_t chunk_count = (new_size - 1) / chunk_size + 1;
  std::vector<ChunkWalk> walks(chunk_count);
  const std::uint32_t cores = rules.threads != 0 ? rules.threads : std::max(1u, std::thread::hardware_concurrency());
  const std::uint32_t threads = std::min(cores, chunk_count);
  // Shorter runs than 4 bytes are in almost any old file: no filter.
  std::optional<GramFilter> filter;
  const std::uint32_t gram = std::min(rules.min_match, 8u);
  if (gram >= 4) filter.emplace(index.text, index.size, gram, cores);
  const ParseStep step(index, filter ? &*filter : nullptr, new_bytes, new_size, rules);
  // Chunks are handed out in order as threads come free; only the calling
  // thread (share 0) reports progress.
  std::atomic<std::uint32_t> next_chunk{0};
  std::atomic<std::uint32_t> walked{0};
  parallel_run(threads, [&](std::uint32_t share) {
    for (;;) {
      const std::uint32_t k = next_chunk.fetch_add(1);
      if (k >= chunk_count) return;
      const std::uint32_t start = k * chunk_size;
      const std::uint32_t end = start + std::min(chunk_size, new_size - start);
      ChunkWalk& walk = walks[k];
      std::uint32_t position = start;
      SuffixParseMatch last{0, 0, 0};
      while (position < end) position = step.from(position, last, walk.matches);
      walk.end = position;
      const std::uint32_t done = walked.fetch_add(end - start) + (end - start);
      if (share == 0 && progress) progress(done);
    }
  });
  return join_walks(step, walks, new_size, chunk_size);
}

SearchResult suffix_search_matches(ByteSource& old_file, ByteSource& new_file, BuildEvents& events,
                                   const MatchConsumer& consumer, const SearchOptions& options) {
  using Clock = std::chrono::steady_clock;
  Clock::time_point lap = Clock::now();
  auto add_time = [&](double BuildTimes::*phase) {
    if (options.times == nullptr) return;
    const Clock::time_point now = Clock::now();
    options.times->*phase += std::chrono::duration<double>(now - lap).count();
    lap = now;
  };
  const std::uint32_t old_size = size_below_limit(old_file.size(), old_file.name());
  const std::uint32_t new_size = size_below_limit(new_file.size(), new_file.name());
  // Both files are read at random: from where they lie in memory, or held.
  auto in_memory = [](ByteSource& file, std::unique_ptr<HeldSource>& held) {
    if (file.bytes() != nullptr) return file.bytes();
    held = HeldSource::hold(file);
    if (held == nullptr) out_of_memory();
    return held->bytes();
  };
  events.phase(BuildPhase::indexing);
  std::unique_ptr<HeldSource> old_held;
  const std::uint8_t* old_bytes = in_memory(old_file, old_held);
  std::vector<SuffixParseMatch> matches;
  {
    const SuffixIndex index = suffix_index_build(old_bytes, old_size);
    add_time(&BuildTimes::index);
    events.phase(BuildPhase::loading);
    std::unique_ptr<HeldSource> new_held;
    const std::uint8_t* new_bytes = in_memory(new_file, new_held);
    add_time(&BuildTimes::load);
    events.phase(BuildPhase::analysing);
    std::int32_t shown = 0;
    auto progress = [&](std::uint32_t walked) {
      if (walked >= new_size) return;
      const std::int32_t percent = search_progress_percent(walked, new_size);
      if (percent > shown) {
        shown = percent;
        events.progress(percent);
      }
    };
    SuffixRules rules;
    rules.threads = options.threads;
    matches = suffix_parse(index, new_bytes, new_size, rules, progress);
    // The index is done with. Freed memory is kept in the process for
    // reuse, but what comes next (an xz container's compressing threads)
    // allocates elsewhere: its pages go back to the system instead of
    // adding to the peak.
    platform::release_pages(index.order.get(), std::size_t{index.size} * sizeof index.order[0]);
    platform::release_pages(const_cast<std::uint32_t*>(index.bucket.data()),
                            index.bucket.size() * sizeof index.bucket[0]);
  }
  for (const SuffixParseMatch& match : matches) {
    consumer(Match{match.new_pos, match.old_offset, match.length, nullptr, 0});
  }
  // The consumer's time is taken out of the walk by whoever timed it.
  add_time(&BuildTimes::walk);
  SearchResult result;
  result.new_size = new_size;
  result.index_threads = 1;
  return result;
}

BuildResult patch_build_best(ByteSource& old_file, ByteSource& new_file, const std::string& old_name,
                             const std::string& new_name, ByteSink& patch, BuildEvents& events,
                             const BuildOptions& options) {
  feature_require(Feature::best_matcher);
  return patch_build_with(suffix_search_matches, old_file, new_file, old_name, new_name, patch, events, options);
}

}  // namespace quorvanta
