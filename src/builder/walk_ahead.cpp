#include "builder/walk_ahead.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "builder/index_pass.h"
#include "builder/lane_pipeline.h"
#include "builder/parallel_run.h"
#include "builder/walk_pipeline.h"
#include "platform/platform.h"

namespace quorvanta {
namespace {

constexpr std::uint32_t kMinMatch = 16;
// Matches shorter than this withdraw the index entry that offered them.
constexpr std::uint32_t kKeepEntryLength = 32;
// New-file bytes per segment. Where the walk enters a segment it is
// usually off the worker's path until the next match, so a segment must be
// long against the gaps between matches; and short against the file, so
// that the workers share it evenly.
constexpr std::uint32_t kSegmentBytes = 64 * 1024;
std::atomic<std::uint32_t> segment_bytes{kSegmentBytes};  // ScopedWalkSegments changes it
// Fewer segments than this are walked on one thread: the walk of a file of
// less than 1 MiB takes about as long as starting the workers.
constexpr std::uint32_t kFewestSegments = 16;
// What a worker may record for one segment: at most this many positions,
// and candidates as long as the pool has room (a segment can need a few
// hundred thousand, where a block recurs all over the old file). A segment
// that needs more is left to the walk from where the worker stopped.
constexpr std::uint32_t kVisitsPerSegment = 8192;
constexpr std::uint32_t kCandidateChunk = 4096;
constexpr std::uint32_t kChunksPerRecords = 12;
// The most candidates one position has (a full slot).
constexpr std::uint32_t kMostCandidates = 128;
// How often (in positions decided) a worker looks whether it should stop.
constexpr std::uint32_t kPollEvery = 64;
// How many visits ahead the walk asks for the records it will replay.
constexpr std::uint32_t kReplayAhead = 8;
// A candidate's length not worked out, and one that was only found to
// reach past the end of its segment.
constexpr std::uint32_t kNotLearnt = UINT32_MAX;
constexpr std::uint32_t kReachesOut = UINT32_MAX - 1;

// A candidate of a recorded position: its old-file offset, its length (0
// when its 16 bytes differ from the block, kReachesOut, or kNotLearnt),
// its number among the filed positions and its entry in the slot, and
// whether the worker's walk took it as withdrawn.
struct Candidate {
  std::uint32_t offset;
  std::uint32_t length;
  std::uint32_t packed;  // number * 256 + skipped * 128 + entry: entries are below 128

  static Candidate of(std::uint32_t offset, std::uint32_t number, std::uint32_t entry, bool skipped) {
    return {offset, kNotLearnt, number << 8 | (skipped ? 0x80u : 0u) | entry};
  }
  std::uint32_t number() const { return packed >> 8; }
  std::uint32_t entry() const { return packed & 0x7Fu; }
  bool skipped() const { return (packed & 0x80u) != 0; }
  bool learnt() const { return length != kNotLearnt && length != kReachesOut; }
};

// A position a worker visited that had candidates: `count` of them from
// `first` on, in slot order, and the length its walk took there (0: none).
// Entries the range rule passed over are not recorded (those would be
// most of a full slot's): `passed_over` says there were some, which is
// only known to hold again while the walk's best so far agrees with the
// worker's at every step.
struct Visit {
  std::uint32_t position;
  std::uint32_t slot;
  std::uint32_t first;
  std::uint32_t count;
  std::uint32_t chosen;
  bool passed_over;
};

// A recorded position decided again: the best candidate by the rules of
// best_match_at, or `unsure` when the entries not recorded may count.
struct Decision {
  std::uint32_t length = 0;
  std::uint32_t offset = 0;
  const Candidate* best = nullptr;
  bool unsure = false;
};

// Decides `visit` again over its `candidates`, under `withdrawn(number)`,
// working out with `learn(candidate)` the lengths it needs and does not
// have, beside the decision of the worker that recorded it. `reach`: the
// length a candidate recorded as kReachesOut had for the worker.
template <class Withdrawn, class Learn>
Decision decide_recorded(const Visit& visit, const Candidate* candidates, std::uint32_t reach, Withdrawn withdrawn,
                         Learn learn) {
  Decision now;
  std::uint32_t then_length = 0;
  std::uint32_t then_offset = 0;
  bool apart = false;
  for (std::uint32_t i = 0; i < visit.count; ++i) {
    const Candidate& candidate = candidates[visit.first + i];
    const std::uint32_t offset = candidate.offset;
    // As the worker took it.
    if (!candidate.skipped() && !(then_offset < offset && offset < then_offset + then_length)) {
      const std::uint32_t length = candidate.length == kReachesOut ? reach : candidate.length;
      if (length > then_length) {
        then_length = length;
        then_offset = offset;
      }
    }
    // As it stands now.
    if (!withdrawn(candidate.number()) && !(now.offset < offset && offset < now.offset + now.length)) {
      const std::uint32_t length = candidate.learnt() ? candidate.length : learn(candidate);
      if (length > now.length) {
        now.length = length;
        now.offset = offset;
        now.best = &candidate;
      }
    }
    // A best that reaches out of the segment for the worker covers at
    // least what it covered for the worker.
    const bool agree =
        now.offset == then_offset && (now.length == then_length || (then_length == reach && now.length >= reach));
    apart = apart || !agree;
  }
  now.unsure = apart && visit.passed_over;
  return now;
}

enum SegmentOwner : int { unclaimed, by_worker, by_walk };

// The candidates of all records, in chunks handed to the records that
// need them and given back once the walk is done with them; the chunk
// given back last is taken first, so the memory in use stays what is
// needed at once.
class CandidatePool {
 public:
  explicit CandidatePool(std::uint32_t chunks)
      : candidates_(std::make_unique_for_overwrite<Candidate[]>(std::size_t{chunks} * kCandidateChunk)) {
    for (std::uint32_t k = chunks; k-- > 0;) free_.push_back(k * kCandidateChunk);
  }
  Candidate* data() const { return candidates_.get(); }
  // The first of a chunk's candidates; false when every chunk is taken.
  bool take(std::uint32_t& first) {
    const std::lock_guard<std::mutex> hold(lock_);
    if (free_.empty()) return false;
    first = free_.back();
    free_.pop_back();
    return true;
  }
  void give_back(std::vector<std::uint32_t>& chunks) {
    const std::lock_guard<std::mutex> hold(lock_);
    free_.insert(free_.end(), chunks.begin(), chunks.end());
    chunks.clear();
  }

 private:
  std::unique_ptr<Candidate[]> candidates_;
  std::mutex lock_;
  std::vector<std::uint32_t> free_;
};

// What one worker recorded of one segment. Published as it goes: every
// position of the worker's path below `covered` is decided, and its visits
// are among the first `visit_count`.
struct Records {
  Records() { chunks.reserve(kChunksPerRecords * 4); }
  std::unique_ptr<Visit[]> visits = std::make_unique_for_overwrite<Visit[]>(kVisitsPerSegment);
  std::atomic<std::uint32_t> visit_count{0};
  std::atomic<std::uint32_t> covered{0};
  // The worker's own: the chunks of the pool it holds, and where the next
  // candidate goes.
  std::vector<std::uint32_t> chunks;
  std::uint32_t next_candidate = 0;
  std::uint32_t chunk_end = 0;
  std::atomic<bool> abandon{false};  // the walk needs no more of them
  std::atomic<bool> idle{true};      // no worker writes here
};

// A set of bits shared between threads, one per filed position.
class SharedBits {
 public:
  explicit SharedBits(std::uint32_t count) : words_(count / 64 + 1) {}
  bool test(std::uint32_t k) const { return ((words_[k / 64].load(std::memory_order_relaxed) >> (k % 64)) & 1u) != 0; }
  void set(std::uint32_t k) { words_[k / 64].fetch_or(std::uint64_t{1} << (k % 64), std::memory_order_relaxed); }
  // The same when this thread alone ever sets bits: no locked instruction,
  // which would wait for every store before it.
  void set_alone(std::uint32_t k) {
    std::atomic<std::uint64_t>& word = words_[k / 64];
    word.store(word.load(std::memory_order_relaxed) | std::uint64_t{1} << (k % 64), std::memory_order_relaxed);
  }

 private:
  std::vector<std::atomic<std::uint64_t>> words_;
};

// Where the walk stands against a worker's path.
enum class Meeting {
  on,      // at a position of the path that the worker has decided
  off,     // not on the path
  behind,  // the worker has not decided the path this far yet
};

// The way through one segment's records: where the worker's walk went,
// from the segment's start, position by position, read as the worker
// publishes it.
class Path {
 public:
  Path(Records& records, std::uint32_t start) : records_(records), next_(start) {}

  // Moves on to the path's first position at or after `at`, as far as the
  // worker has decided it, and says where `at` stands.
  Meeting meet(std::uint32_t at) {
    while (next_ < at) {
      if (next_ >= covered_ && !refresh()) return Meeting::behind;
      if (visit_here()) {
        take_visit();
        continue;
      }
      // No candidate from next_ up to the next visit.
      const std::uint32_t limit = std::min(plain_until(), at);
      next_ += (limit - next_ + 1) / 2 * 2;
    }
    if (next_ != at) return Meeting::off;
    if (at >= covered_ && !refresh()) return Meeting::behind;
    return Meeting::on;
  }
  // Whether the worker recorded the position met.
  bool visit_here() const { return visit_ < visit_count_ && records_.visits[visit_].position == next_; }
  const Visit& visit() const { return records_.visits[visit_]; }
  void take_visit() {
    const Visit& v = visit();
    next_ += v.chosen != 0 ? v.chosen : 2;
    ++visit_;
  }
  // The visit `ahead` after the next, when the worker has published it.
  const Visit* visit_ahead(std::uint32_t ahead) const {
    return visit_ + ahead < visit_count_ ? &records_.visits[visit_ + ahead] : nullptr;
  }
  // Where the run of positions without candidates from the position met
  // ends (at most where the worker has got to).
  std::uint32_t plain_until() const {
    return std::min(visit_ < visit_count_ ? records_.visits[visit_].position : covered_, covered_);
  }

 private:
  // Takes in what the worker has published since; true when that decides
  // next_.
  bool refresh() {
    covered_ = records_.covered.load(std::memory_order_acquire);
    visit_count_ = records_.visit_count.load(std::memory_order_acquire);
    return next_ < covered_;
  }

  Records& records_;
  std::uint32_t next_;
  std::uint32_t covered_ = 0;
  std::uint32_t visit_count_ = 0;
  std::uint32_t visit_ = 0;
};

class SpeculativeWalk {
 public:
  SpeculativeWalk(MatchSearch& search, WalkProgress& progress, const MatchConsumer& consumer, std::uint32_t threads)
      : search_(search),
        progress_(progress),
        consumer_(consumer),
        samples_(search.old_len, search.stride),
        segment_bytes_(segment_bytes.load(std::memory_order_relaxed)),
        segment_count_((search.new_len - 1) / segment_bytes_ + 1),
        owners_(segment_count_),
        records_(std::min(segment_count_, threads + 4)),
        pool_(static_cast<std::uint32_t>(records_.size()) * kChunksPerRecords),
        withdrawn_(samples_.count),
        withdrawn_ahead_(samples_.count),
        withdrawn_at_(std::make_unique<std::atomic<std::uint16_t>[]>(samples_.count)),
        walk_pipeline_(search) {}

  void run(WorkCrew& crew) {
    crew.run(crew.threads(), [this](std::uint32_t share) {
      if (share == 0) {
        walk_all();
      } else {
        work();
      }
    });
  }

 private:
  std::uint32_t segment_begin(std::uint32_t s) const { return s * segment_bytes_; }
  std::uint32_t segment_end(std::uint32_t s) const {
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t{s + 1} * segment_bytes_, search_.new_len));
  }
  Records& records_of(std::uint32_t s) { return records_[s % records_.size()]; }

  // --- the walk -------------------------------------------------------------

  void walk_all() {
    try {
      std::uint32_t at = 0;
      for (std::uint32_t s = 0; s < segment_count_; ++s) {
        set_walk_segment(s);
        int expected = unclaimed;
        const bool own = owners_[s].compare_exchange_strong(expected, by_walk, std::memory_order_acq_rel);
        const std::uint32_t end = segment_end(s);
        if (own) {
          if (at < end) at = walk_in_full(at, end, nullptr);
          continue;
        }
        Records& records = records_of(s);
        if (at < end) {
          at = replay(records, s, at, end);
        } else {
          records.abandon.store(true, std::memory_order_relaxed);  // jumped over
        }
        // Done with them: their room goes back to the pool now, unless
        // their worker is still at it (then it goes when they are next
        // taken).
        if (hold(records)) {
          pool_.give_back(records.chunks);
          records.next_candidate = records.chunk_end = 0;
          records.idle.store(true, std::memory_order_release);
        }
      }
    } catch (...) {
      stop_workers();
      throw;
    }
    stop_workers();
  }

  void set_walk_segment(std::uint32_t s) {
    bool wake = false;
    {
      const std::lock_guard<std::mutex> hold(segment_lock_);
      walk_segment_.store(s, std::memory_order_release);
      wake = waiting_ > 0;
    }
    // One segment more for the workers ahead: one of them can take it.
    // Waking them all for each would cost the walk more than it gains.
    if (wake) segment_moved_.notify_one();
  }

  // Waits until the walk is past segment `walking`, or the workers are to
  // stop. (A condition variable, not the atomic's own wait: that is not
  // woken reliably everywhere.)
  void wait_for_walk(std::uint32_t walking) {
    std::unique_lock<std::mutex> hold(segment_lock_);
    ++waiting_;
    segment_moved_.wait(hold, [&] {
      return stop_.load(std::memory_order_acquire) || walk_segment_.load(std::memory_order_acquire) != walking;
    });
    --waiting_;
  }

  void stop_workers() {
    {
      const std::lock_guard<std::mutex> hold(segment_lock_);
      stop_.store(true, std::memory_order_release);
      walk_segment_.store(segment_count_ + static_cast<std::uint32_t>(records_.size()), std::memory_order_release);
    }
    segment_moved_.notify_all();
  }

  // The walk from `at` through segment s, which a worker took.
  std::uint32_t replay(Records& records, std::uint32_t s, std::uint32_t at, std::uint32_t end) {
    Path path(records, segment_begin(s));
    while (at < end) {
      const Meeting meeting = path.meet(at);
      if (meeting == Meeting::behind) {
        // The rest is the walk's; the worker goes on elsewhere. (Waiting for
        // it instead costs more where other work on the machine keeps the
        // worker from running.)
        records.abandon.store(true, std::memory_order_relaxed);
        return walk_in_full(at, end, nullptr);
      }
      if (meeting == Meeting::off) {
        at = walk_in_full(at, end, &path);
        continue;
      }
      if (path.visit_here()) {
        const Visit visit = path.visit();
        path.take_visit();
        // The records were written on another processor: ask for them
        // before they are needed.
        if (const Visit* ahead = path.visit_ahead(kReplayAhead)) {
          prefetch(ahead + kReplayAhead);
          prefetch(&pool_.data()[ahead->first]);
        }
        progress_.visit(at);
        const std::optional<Match> match = decide_again(visit, s);
        at += match ? match->length : 2;
        continue;
      }
      const std::uint32_t limit = path.plain_until();
      progress_.visit_every_other(at, limit);
      at += (limit - at + 1) / 2 * 2;
    }
    return at;
  }

  // The recorded position `visit` of segment s decided under the
  // withdrawals as they stand: best_match_at's rules over the candidates
  // that remain, or best_match_at itself where the record is not enough.
  std::optional<Match> decide_again(const Visit& visit, std::uint32_t s) {
    const std::uint32_t at = visit.position;
    const std::uint8_t* block = nullptr;
    std::array<std::uint8_t, kBlockSize> copy;
    const Decision decision = decide_recorded(
        visit, pool_.data(), segment_end(s) - at + 1, [this](std::uint32_t number) { return withdrawn_.test(number); },
        [&](const Candidate& candidate) {
          if (block == nullptr) block = walk_pipeline_.block_at(at, copy);
          return walk_pipeline_.candidate_length(candidate.offset, at, block);
        });
    if (decision.unsure) {
      if (block == nullptr) block = walk_pipeline_.block_at(at, copy);
      const std::optional<Match> match = best_match_at(search_, at, block);
      if (match) accept(*match, samples_.number_of(match->old_offset));
      return match;
    }
    if (decision.length < kMinMatch) return std::nullopt;
    const Match match{at, decision.offset, decision.length, &search_.index.slots[visit.slot], decision.best->entry()};
    accept(match, decision.best->number());
    return match;
  }

  // The walk from `at` on its own, to `end` or, given a path, to the first
  // position where it meets that path again. The records of a worker that
  // falls behind are left.
  std::uint32_t walk_in_full(std::uint32_t at, std::uint32_t end, Path* path) {
    walk_pipeline_.go_to(at);
    while (at < end) {
      if (path != nullptr) {
        const Meeting meeting = path->meet(at);
        if (meeting == Meeting::on) return at;
        if (meeting == Meeting::behind) path = nullptr;
      }
      progress_.visit(at);
      const std::optional<Match> match = pipeline_decide(walk_pipeline_, walk_pipeline_.lane_at(at), at);
      if (!match) {
        at += 2;
        continue;
      }
      accept(*match, samples_.number_of(match->old_offset));
      at += match->length;
      walk_pipeline_.go_to(at);
    }
    return at;
  }

  void accept(const Match& match, std::uint32_t number) {
    consumer_(match);
    if (match.length < kKeepEntryLength) {
      index_clear_entry(search_.index, *match.slot, match.entry);
      withdrawn_.set_alone(number);
    }
  }

  // --- the workers ----------------------------------------------------------

  void work() {
    // Work ahead must never keep the walk from a processor.
    platform::lower_thread_priority();
    LanePipeline pipeline(search_);
    const auto ring = static_cast<std::uint32_t>(records_.size());
    while (!stop_.load(std::memory_order_acquire)) {
      // The next segment ahead, once its records are free to take.
      const std::uint32_t walking = walk_segment_.load(std::memory_order_acquire);
      std::uint32_t s = next_segment_.load(std::memory_order_relaxed);
      if (s >= segment_count_) return;
      if (s >= walking + ring) {
        wait_for_walk(walking);
      } else if (!records_of(s).idle.load(std::memory_order_acquire)) {
        std::this_thread::yield();  // its last worker is about to notice that the walk has passed
      } else if (next_segment_.compare_exchange_weak(s, s + 1, std::memory_order_relaxed)) {
        walk_ahead(pipeline, s);
      }
    }
  }

  // A worker's walk of segment s, recorded.
  void walk_ahead(LanePipeline& pipeline, std::uint32_t s) {
    Records& records = records_of(s);
    // The records are this worker's until it is done (however its walk
    // ends: memory can run out on the way); another worker may still be
    // in them, about to notice that the walk has passed its segment. Then
    // this segment is left to the walk.
    if (!hold(records)) return;
    struct Done {
      Records& records;
      ~Done() { records.idle.store(true, std::memory_order_release); }
    } done{records};
    if (s <= walk_segment_.load(std::memory_order_acquire)) return;  // the walk is there already
    pool_.give_back(records.chunks);
    records.next_candidate = records.chunk_end = 0;
    records.visit_count.store(0, std::memory_order_relaxed);
    records.covered.store(segment_begin(s), std::memory_order_relaxed);
    records.abandon.store(false, std::memory_order_relaxed);
    int expected = unclaimed;
    if (owners_[s].compare_exchange_strong(expected, by_worker, std::memory_order_acq_rel)) {
      walk_recorded(pipeline, records, s);
    }
  }

  // Takes `records` for the calling thread; false when someone has them.
  static bool hold(Records& records) {
    bool idle = true;
    return records.idle.compare_exchange_strong(idle, false, std::memory_order_acq_rel);
  }

  // Room in `records` for the candidates of one more position; false
  // when the pool has none left.
  bool room_for_position(Records& records) {
    if (records.next_candidate + kMostCandidates <= records.chunk_end) return true;
    std::uint32_t first = 0;
    if (!pool_.take(first)) return false;
    records.chunks.push_back(first);
    records.next_candidate = first;
    records.chunk_end = first + kCandidateChunk;
    return true;
  }

  // Walks segment s as the walk would, recording every position with
  // candidates and publishing as it goes, until the segment's end or
  // until told to stop.
  void walk_recorded(LanePipeline& pipeline, Records& records, std::uint32_t s) {
    const std::uint32_t end = segment_end(s);
    std::uint32_t at = segment_begin(s);
    std::uint32_t visits = 0;
    std::uint32_t poll = 0;
    pipeline.go_to(at);
    while (at < end) {
      if (++poll % kPollEvery == 0 &&
          (records.abandon.load(std::memory_order_relaxed) || stop_.load(std::memory_order_relaxed))) {
        break;
      }
      const Lane& lane = pipeline.lane_at(at);
      std::uint32_t chosen = 0;
      if (lane.state != LaneState::none) {
        if (visits == kVisitsPerSegment || !room_for_position(records)) break;
        Visit& visit = records.visits[visits];
        visit = {at, lane.slot, records.next_candidate, 0, 0, false};
        chosen = record_at(pipeline, lane, at, s, pool_.data() + visit.first, visit);
        visit.chosen = chosen;
        if (visit.count > 0) {
          records.next_candidate += visit.count;
          records.visit_count.store(++visits, std::memory_order_release);
        }
      }
      at += chosen != 0 ? chosen : 2;
      if (chosen != 0) pipeline.go_to(at);
      records.covered.store(at, std::memory_order_release);
    }
  }

  // Records the candidates of the lane at `at` into `visit` (from `out`)
  // and decides the position as the walk would if the withdrawals were
  // those the walk has made and those of the workers' walks of earlier
  // segments and of segment s so far; returns the length taken there, 0
  // for none.
  std::uint32_t record_at(LanePipeline& pipeline, const Lane& lane, std::uint32_t at, std::uint32_t s, Candidate* out,
                          Visit& visit) {
    const std::uint32_t reach = segment_end(s) - at + 1;
    std::array<std::uint8_t, kBlockSize> copy;
    const std::uint8_t* block = pipeline.block_at(at, copy);
    std::uint32_t best_length = 0;
    std::uint32_t best_offset = 0;
    std::uint32_t best_number = 0;
    auto consider = [&](std::uint32_t entry, std::uint32_t position) {
      if (position == 0) return;  // withdrawn by the walk: never offered again
      const std::uint32_t offset = position - 1;
      if (best_offset < offset && offset < best_offset + best_length) {
        visit.passed_over = true;
        return;
      }
      const std::uint32_t number = samples_.number_of(offset);
      const bool skipped = withdrawn_before(number, s);
      Candidate& candidate = out[visit.count++];
      candidate = Candidate::of(offset, number, entry, skipped);
      if (skipped) return;
      const std::uint32_t length = pipeline.candidate_length(offset, at, block, reach);
      // A match that leaves the segment ends the walk there, whatever its
      // length: that is left for the walk to work out if it needs it.
      candidate.length = length < reach ? length : kReachesOut;
      if (length > best_length) {
        best_length = length;
        best_offset = offset;
        best_number = number;
      }
    };
    if (lane.state == LaneState::one) {
      consider(0, entry_position(pipeline.index().slots[lane.slot].inline_entry()));
    } else {
      IndexEntry* entries = pipeline.array_entries(lane);
      for (std::uint32_t word = 0; word < lane.candidates.size(); ++word) {
        for (std::uint64_t bits = lane.candidates[word]; bits != 0; bits &= bits - 1) {
          const std::uint32_t k = word * 64 + static_cast<std::uint32_t>(std::countr_zero(bits));
          consider(k, entry_position(entries[k]));
        }
      }
    }
    if (best_length < kMinMatch) return 0;
    if (best_length < kKeepEntryLength) withdraw_ahead(best_number, s);
    return best_length;
  }

  // Whether the walk of segment s should take filed position `number` as
  // withdrawn: the walk has withdrawn it, or a worker's walk of segment s
  // (so far) or of an earlier one.
  bool withdrawn_before(std::uint32_t number, std::uint32_t s) const {
    if (withdrawn_.test(number)) return true;
    if (!withdrawn_ahead_.test(number)) return false;
    const std::uint32_t mark = withdrawn_at_[number].load(std::memory_order_relaxed);
    return mark != 0 && mark - 1 <= s;
  }

  // The workers' walks from segment s on take the entry as withdrawn.
  void withdraw_ahead(std::uint32_t number, std::uint32_t s) {
    std::atomic<std::uint16_t>& at = withdrawn_at_[number];
    const auto mark = static_cast<std::uint16_t>(s + 1);
    std::uint16_t seen = at.load(std::memory_order_relaxed);
    while ((seen == 0 || seen > mark) && !at.compare_exchange_weak(seen, mark, std::memory_order_relaxed)) {
    }
    withdrawn_ahead_.set(number);
  }

  MatchSearch& search_;
  WalkProgress& progress_;
  const MatchConsumer& consumer_;
  const IndexSamples samples_;
  const std::uint32_t segment_bytes_;
  const std::uint32_t segment_count_;
  std::vector<std::atomic<int>> owners_;  // a SegmentOwner for each segment
  std::vector<Records> records_;          // segment s in records_[s % size]
  CandidatePool pool_;
  // The filed positions the walk has withdrawn (it alone writes them).
  SharedBits withdrawn_;
  // Those a worker's walk has withdrawn, and for each the first segment
  // whose walk did, plus 1 (0: none yet). The bits are what is read first:
  // they stay in the processor's caches. Segments are fewer than 2^16 - 1
  // (speculative_walk_fits).
  SharedBits withdrawn_ahead_;
  std::unique_ptr<std::atomic<std::uint16_t>[]> withdrawn_at_;
  std::atomic<std::uint32_t> next_segment_{1};  // the next one for a worker; the walk takes the first
  std::atomic<std::uint32_t> walk_segment_{0};  // the segment the walk is in
  std::mutex segment_lock_;                     // for the workers that wait for the walk
  std::condition_variable segment_moved_;
  std::uint32_t waiting_ = 0;  // workers waiting, under segment_lock_
  std::atomic<bool> stop_{false};
  LanePipeline walk_pipeline_;  // the walk's, for what it walks in full
};

}  // namespace

bool speculative_walk_fits(const MatchSearch& search, std::uint32_t threads) {
  const std::uint32_t bytes = segment_bytes.load(std::memory_order_relaxed);
  const std::uint32_t segments = search.new_len == 0 ? 0 : (search.new_len - 1) / bytes + 1;
  return threads > 1 && segments >= kFewestSegments && segments < UINT16_MAX && LanePipeline::in_memory(search);
}

ScopedWalkSegments::ScopedWalkSegments(std::uint32_t bytes)
    : previous_(segment_bytes.exchange(std::max(bytes, 2u), std::memory_order_relaxed)) {}

ScopedWalkSegments::~ScopedWalkSegments() { segment_bytes.store(previous_, std::memory_order_relaxed); }

void speculative_walk(MatchSearch& search, WalkProgress& progress, const MatchConsumer& consumer, WorkCrew& crew) {
  SpeculativeWalk(search, progress, consumer, crew.threads()).run(crew);
}

}  // namespace quorvanta
