#include "patchfile/patch_applier.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "common/crc32.h"
#include "common/error.h"
#include "common/held_source.h"
#include "common/limits.h"
#include "common/stream_decoder.h"
#include "patchfile/record_io.h"

namespace quorvanta {
namespace {

// The old file is not the one the patch was made from: what the patch
// records of it, and what it is.
[[noreturn]] void refuse_old(ErrorDetail detail, const ByteSource& old_file, std::int64_t recorded,
                             std::int64_t found) {
  throw Error(ErrorCode::wrong_old_file, detail, old_file.name()).with_numbers(recorded, found);
}

// The old file against what the trailer records of it: its size (0: not
// recorded) and its CRC-32 (`crc`, taken by the caller, when recorded).
void check_old_size_against(const Trailer& trailer, const ByteSource& old_file, std::uint64_t old_size) {
  if (trailer.old_size != 0 && static_cast<std::int64_t>(old_size) != trailer.old_size) {
    refuse_old(ErrorDetail::old_size_differs, old_file, trailer.old_size, static_cast<std::int64_t>(old_size));
  }
}

void check_old_crc_against(const Trailer& trailer, const ByteSource& old_file, std::uint32_t crc) {
  if (trailer.checksums.old_crc && crc != *trailer.checksums.old_crc) {
    refuse_old(ErrorDetail::old_crc_differs, old_file, *trailer.checksums.old_crc, crc);
  }
}

// The old file's CRC-32, from its bytes when they are at hand.
std::uint32_t old_crc_of(ByteSource& old_file, const std::uint8_t* bytes, std::uint64_t size) {
  return bytes != nullptr ? crc32_update(0, bytes, static_cast<std::size_t>(size)) : crc32_source(old_file);
}

// The old file's bytes for the copy records: the source's own, or a copy
// held here, or none (each copy is then read from the source).
class OldBytes {
 public:
  explicit OldBytes(ByteSource& old_file) : source_(old_file), bytes_(old_file.bytes()) {
    if (bytes_ != nullptr) return;
    held_ = HeldSource::hold(old_file);
    if (held_ != nullptr) bytes_ = held_->bytes();
  }

  const std::uint8_t* bytes() const { return bytes_; }

  void append(ByteSink& out, std::uint32_t offset, std::uint32_t length) const {
    if (bytes_ != nullptr) out.append(bytes_ + offset, length);
    else copy_range(out, source_, offset, length);
  }

 private:
  ByteSource& source_;
  std::unique_ptr<HeldSource> held_;
  const std::uint8_t* bytes_;
};

// What goes to the new file passes through here, counted and, when the
// patch records the result's CRC-32, summed. Most records are short, and a
// short run is summed faster gathered with its neighbours than on its own
// (the long-run path of the checksum only pays from a few hundred bytes):
// then short records are gathered into a stage, which is summed and passed
// on whole, so each of their bytes is copied once on the way, as without
// the sum. finish() passes on what is still staged.
class CheckedSink final : public ByteSink {
 public:
  CheckedSink(ByteSink& out, bool sum) : out_(out), sum_(sum) {
    if (sum_) stage_ = std::make_unique_for_overwrite<std::uint8_t[]>(kStage);
  }
  const std::string& name() const override { return out_.name(); }
  void append(const void* data, std::size_t length) override {
    appended_ += length;
    if (!sum_) {
      out_.append(data, length);
    } else if (length >= kStage / 4) {
      finish();
      crc_ = crc32_update(crc_, data, length);
      out_.append(data, length);
    } else {
      if (staged_ + length > kStage) finish();
      std::memcpy(stage_.get() + staged_, data, length);
      staged_ += length;
    }
  }
  std::uint64_t appended() const override { return appended_; }
  void commit() override {}
  void discard() noexcept override {}

  void finish() {
    if (staged_ == 0) return;
    crc_ = crc32_update(crc_, stage_.get(), staged_);
    out_.append(stage_.get(), staged_);
    staged_ = 0;
  }
  // Of everything appended, once finish() has passed it on.
  std::uint32_t crc() const { return crc_; }
  std::size_t footprint() const { return sum_ ? kStage : 0; }

 private:
  // As large as an output file writes straight from the caller's bytes.
  static constexpr std::size_t kStage = 256 * 1024;

  ByteSink& out_;
  bool sum_;
  std::uint32_t crc_ = 0;
  std::uint64_t appended_ = 0;
  std::unique_ptr<std::uint8_t[]> stage_;
  std::size_t staged_ = 0;
};

// The last bytes of a streamed patch taken so far, which may still turn out
// to be its trailer. Twice the bytes it keeps, so that it moves what it
// keeps to its front at most once for every kKept bytes added.
class Tail {
 public:
  static constexpr std::size_t kKept = format::kMaxTrailerSize;

  void open() { buffer_ = std::make_unique_for_overwrite<std::uint8_t[]>(kCapacity); }
  const std::uint8_t* data() const { return buffer_.get() + begin_; }
  std::size_t size() const { return end_ - begin_; }
  std::size_t footprint() const { return buffer_ != nullptr ? kCapacity : 0; }

  void drop_front(std::size_t length) { begin_ += length; }
  // Adds `length` bytes; the tail must keep at most kKept bytes afterwards.
  void append(const std::uint8_t* data, std::size_t length) {
    if (end_ + length > kCapacity) {
      std::memmove(buffer_.get(), buffer_.get() + begin_, size());
      end_ -= begin_;
      begin_ = 0;
    }
    std::memcpy(buffer_.get() + end_, data, length);
    end_ += length;
  }
  // The last kKept bytes of what was taken are `data`.
  void assign(const std::uint8_t* data) {
    std::memcpy(buffer_.get(), data, kKept);
    begin_ = 0;
    end_ = kKept;
  }

 private:
  static constexpr std::size_t kCapacity = 2 * kKept;

  std::unique_ptr<std::uint8_t[]> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

// The faults of a record, each with its refusal.
enum class Fault { none, cut_off, copies_outside, rebuilds_too_much };

// A fault found in a record, with the numbers its refusal carries: for
// copies_outside the old file's size and where the copy ends, for
// rebuilds_too_much what the records would rebuild.
struct RecordFault {
  Fault fault = Fault::none;
  std::uint64_t expected = 0;
  std::uint64_t actual = 0;
};

// The longest record header: a flags byte and two 4-byte numbers.
constexpr std::size_t kLongestHeader = 9;

// Throws the refusal of `fault` (not none) for the patch `patch_name`.
[[noreturn]] void refuse_record(const RecordFault& fault, const std::string& patch_name) {
  switch (fault.fault) {
    case Fault::copies_outside:
      throw Error(ErrorCode::damaged, ErrorDetail::copy_outside_old, patch_name)
          .with_numbers(static_cast<std::int64_t>(fault.expected), static_cast<std::int64_t>(fault.actual));
    case Fault::rebuilds_too_much:
      throw Error(ErrorCode::damaged, ErrorDetail::rebuilds_too_much, patch_name)
          .with_actual(static_cast<std::int64_t>(fault.actual))
          .with_limit(static_cast<std::int64_t>(kMaxFileSize));
    case Fault::cut_off:
    case Fault::none: break;
  }
  record_refuse_cut(patch_name);
}

}  // namespace

class StreamApplier::State final : private StreamDecoder::Output {
 public:
  State(ByteSource& old_file, ByteSink& new_file, std::string patch_name, const Trailer* trailer);

  void feed(const std::uint8_t* data, std::size_t length);
  ApplyResult finish();
  const Trailer* trailer() const { return trailer_ ? &*trailer_ : nullptr; }
  std::size_t held() const { return tail_.size() + header_have_ + magic_have_; }
  std::size_t footprint() const {
    return sizeof(State) + tail_.footprint() + out_.footprint() + (decoder_ != nullptr ? decoder_->footprint() : 0);
  }

 private:
  void decide_container();
  void route(const std::uint8_t* data, std::size_t length);
  // The plain patch's next bytes, decoded or as they were fed.
  void take(const std::uint8_t* data, std::size_t length) override;
  // Replays bytes that are known to be records, not trailer.
  void replay(const std::uint8_t* data, std::size_t length);
  // Checks and starts the record whose header is `header`; the replay's
  // position is just past it. False when the replay stops at a fault that
  // waits for the trailer.
  bool begin_record(const std::uint8_t* header);
  bool fault(RecordFault fault, std::uint64_t record_end);
  void check_old_size(const Trailer& trailer) const;
  void check_old_crc(const Trailer& trailer) const;
  // Throws the refusal of `fault` (not none).
  [[noreturn]] void refuse(const RecordFault& fault) const;

  ByteSource& old_file_;
  const std::string patch_name_;
  const std::uint64_t old_size_;
  std::optional<OldBytes> old_bytes_;
  // Known from the start, or read once the patch has ended.
  std::optional<Trailer> trailer_;
  CheckedSink out_;
  bool finished_ = false;

  // The stored patch's first bytes, held until they tell its container.
  bool decided_ = false;
  std::array<std::uint8_t, kLongestContainerMagic> magic_{};
  std::size_t magic_have_ = 0;
  std::unique_ptr<StreamDecoder> decoder_;  // none for a plain patch

  std::uint64_t taken_ = 0;  // bytes of the plain patch taken
  Tail tail_;                // while the trailer is not known

  // The replay: where it stands in the plain patch, and how far the records
  // are known to go.
  std::uint64_t at_ = 0;
  bool bounded_ = false;
  std::uint64_t records_end_ = 0;
  std::array<std::uint8_t, kLongestHeader> header_{};  // a header split between pieces
  std::size_t header_have_ = 0;
  std::uint32_t literal_left_ = 0;  // bytes of the literal being replayed still to come
  std::uint64_t rebuilt_ = 0;
  // The first fault met before the trailer was known, and where its record
  // ends, which decides at the end whether it was cut off instead.
  RecordFault pending_;
  std::uint64_t pending_end_ = 0;
};

StreamApplier::State::State(ByteSource& old_file, ByteSink& new_file, std::string patch_name, const Trailer* trailer)
    : old_file_(old_file),
      patch_name_(std::move(patch_name)),
      old_size_(size_below_limit(old_file.size(), old_file.name())),
      // A streamed patch says whether it records the result's CRC-32 only
      // at its end: the sum is taken all along.
      out_(new_file, trailer == nullptr || trailer->checksums.new_crc.has_value()) {
  if (trailer != nullptr) check_old_size(*trailer);
  old_bytes_.emplace(old_file);
  if (trailer == nullptr) {
    tail_.open();
    return;
  }
  check_old_crc(*trailer);
  trailer_ = *trailer;
  decided_ = true;
  bounded_ = true;
  records_end_ = trailer->records_end;
}

void StreamApplier::State::check_old_size(const Trailer& trailer) const {
  check_old_size_against(trailer, old_file_, old_size_);
}

void StreamApplier::State::check_old_crc(const Trailer& trailer) const {
  if (!trailer.checksums.old_crc) return;
  check_old_crc_against(trailer, old_file_, old_crc_of(old_file_, old_bytes_->bytes(), old_size_));
}

void StreamApplier::State::refuse(const RecordFault& fault) const { refuse_record(fault, patch_name_); }

void StreamApplier::State::feed(const std::uint8_t* data, std::size_t length) {
  if (finished_) throw_error(ErrorCode::invalid_argument, ErrorDetail::fed_after_finish, patch_name_);
  if (length == 0) return;
  if (!decided_) {
    const std::size_t wanted = std::min(length, magic_.size() - magic_have_);
    std::memcpy(magic_.data() + magic_have_, data, wanted);
    magic_have_ += wanted;
    data += wanted;
    length -= wanted;
    if (magic_have_ < magic_.size()) return;
    decide_container();
  }
  route(data, length);
}

void StreamApplier::State::decide_container() {
  decoder_ = stream_decoder_for({magic_.data(), magic_have_}, patch_name_);
  decided_ = true;
  const std::size_t held = magic_have_;
  magic_have_ = 0;
  route(magic_.data(), held);
}

void StreamApplier::State::route(const std::uint8_t* data, std::size_t length) {
  if (length == 0) return;
  if (decoder_ != nullptr) decoder_->decode(data, length, *this);
  else take(data, length);
}

void StreamApplier::State::take(const std::uint8_t* data, std::size_t length) {
  const std::uint64_t from = taken_;
  taken_ += length;
  if (trailer_) {
    // The trailer was read already: what follows the records is no business
    // of the replay's.
    if (from < records_end_)
      replay(data, static_cast<std::size_t>(std::min<std::uint64_t>(length, records_end_ - from)));
    return;
  }
  // A plain patch of 2 GiB or more is refused by every reader before it is
  // read; so is this one, as soon as it gets there.
  if (taken_ >= kMaxFileSize) trailer_refuse(TrailerVerdict::too_big, patch_name_);
  // Only the last kKept bytes may still be the trailer: the rest are
  // records, replayed now.
  if (length >= Tail::kKept) {
    replay(tail_.data(), tail_.size());
    replay(data, length - Tail::kKept);
    tail_.assign(data + length - Tail::kKept);
    return;
  }
  if (tail_.size() + length > Tail::kKept) {
    const std::size_t due = tail_.size() + length - Tail::kKept;
    replay(tail_.data(), due);
    tail_.drop_front(due);
  }
  tail_.append(data, length);
}

void StreamApplier::State::replay(const std::uint8_t* data, std::size_t length) {
  if (pending_.fault != Fault::none) return;
  while (length > 0) {
    if (literal_left_ > 0) {
      const std::size_t part = std::min<std::size_t>(length, literal_left_);
      out_.append(data, part);
      data += part;
      length -= part;
      literal_left_ -= static_cast<std::uint32_t>(part);
      at_ += part;
      continue;
    }
    if (header_have_ == 0) {
      const unsigned size = record_header_size(data[0]);
      if (length >= size) {
        at_ += size;
        if (!begin_record(data)) return;
        data += size;
        length -= size;
        continue;
      }
    }
    // A header split between two pieces is gathered here first.
    header_[header_have_++] = *data++;
    --length;
    ++at_;
    if (header_have_ == record_header_size(header_[0])) {
      header_have_ = 0;
      if (!begin_record(header_.data())) return;
    }
  }
}

bool StreamApplier::State::begin_record(const std::uint8_t* header) {
  const PatchRecord record = record_header_read(header);
  if (record.copy) {
    const std::uint64_t copy_end = std::uint64_t{record.offset} + record.length;
    if (copy_end > old_size_) return fault({Fault::copies_outside, old_size_, copy_end}, at_);
    // No patch made from files below 2 GiB rebuilds one of 2 GiB or more;
    // a patch that would (a few bytes of copy records can ask for
    // terabytes) is refused before it fills the disk.
    rebuilt_ += record.length;
    if (rebuilt_ >= kMaxFileSize) return fault({Fault::rebuilds_too_much, 0, rebuilt_}, at_);
    old_bytes_->append(out_, record.offset, record.length);
    return true;
  }
  const std::uint64_t record_end = at_ + record.length;
  if (bounded_ && record_end > records_end_) return fault({Fault::cut_off}, record_end);
  rebuilt_ += record.length;
  if (rebuilt_ >= kMaxFileSize) return fault({Fault::rebuilds_too_much, 0, rebuilt_}, record_end);
  literal_left_ = record.length;
  return true;
}

bool StreamApplier::State::fault(RecordFault fault, std::uint64_t record_end) {
  if (bounded_) refuse(fault);
  // Whether the old file is the right one, and whether this is a patch at
  // all, is told only by the trailer, and that refusal comes first.
  pending_ = fault;
  pending_end_ = record_end;
  return false;
}

ApplyResult StreamApplier::State::finish() {
  if (finished_) throw_error(ErrorCode::invalid_argument, ErrorDetail::fed_after_finish, patch_name_);
  finished_ = true;
  if (!decided_) decide_container();
  if (decoder_ != nullptr) decoder_->finish();
  if (!trailer_) {
    Trailer trailer;
    const TrailerVerdict verdict = trailer_read_tail({tail_.data(), tail_.size()}, taken_, trailer);
    if (verdict != TrailerVerdict::accepted) trailer_refuse(verdict, patch_name_);
    check_old_size(trailer);
    check_old_crc(trailer);
    if (pending_.fault != Fault::none) {
      refuse(pending_end_ > trailer.records_end ? RecordFault{Fault::cut_off} : pending_);
    }
    // The tail begins where the replay stands, at or before the trailer; a
    // record that does not end in front of it is cut off.
    bounded_ = true;
    records_end_ = trailer.records_end;
    replay(tail_.data(), static_cast<std::size_t>(records_end_ - at_));
    trailer_ = std::move(trailer);
  }
  if (header_have_ > 0 || literal_left_ > 0 || at_ < records_end_) refuse({Fault::cut_off});
  out_.finish();
  // Zeros read in place of a file's lost bytes are no result.
  old_file_.check_unchanged();
  const RecordedChecksums& recorded = trailer_->checksums;
  if (recorded.new_length && out_.appended() != *recorded.new_length) {
    throw Error(ErrorCode::damaged, ErrorDetail::result_differs, patch_name_)
        .with_numbers(*recorded.new_length, static_cast<std::int64_t>(out_.appended()));
  }
  if (recorded.new_crc && out_.crc() != *recorded.new_crc) {
    throw Error(ErrorCode::damaged, ErrorDetail::result_differs, patch_name_)
        .with_numbers(*recorded.new_crc, out_.crc());
  }
  return ApplyResult{out_.appended()};
}

// A failure is kept, to be thrown again by any later call. An old file cut
// short while it was read may look damaged: that is said instead.
template <typename Step>
auto StreamApplier::guarded(Step step) {
  if (failure_) std::rethrow_exception(failure_);
  try {
    return step();
  } catch (const Error&) {
    failure_ = std::current_exception();
    try {
      old_file_.check_unchanged();
    } catch (const Error&) {
      failure_ = std::current_exception();
    }
    std::rethrow_exception(failure_);
  } catch (...) {
    failure_ = std::current_exception();
    throw;
  }
}

StreamApplier::StreamApplier(ByteSource& old_file, ByteSink& new_file, std::string patch_name) : old_file_(old_file) {
  guarded([&] { state_ = std::make_unique<State>(old_file, new_file, std::move(patch_name), nullptr); });
}

StreamApplier::StreamApplier(ByteSource& old_file, ByteSink& new_file, std::string patch_name, const Trailer& trailer)
    : old_file_(old_file) {
  guarded([&] { state_ = std::make_unique<State>(old_file, new_file, std::move(patch_name), &trailer); });
}

StreamApplier::~StreamApplier() = default;

void StreamApplier::feed(const void* data, std::size_t length) {
  guarded([&] { state_->feed(static_cast<const std::uint8_t*>(data), length); });
}

ApplyResult StreamApplier::finish() {
  return guarded([&] { return state_->finish(); });
}

const Trailer* StreamApplier::trailer() const { return state_ != nullptr ? state_->trailer() : nullptr; }

std::size_t StreamApplier::held() const { return state_->held(); }

std::size_t StreamApplier::footprint() const { return state_->footprint(); }

namespace {

// A mapped or held patch is fed straight from its bytes, in pieces large
// enough that a record seldom straddles two; one read on demand goes through
// a buffer of this size.
constexpr std::size_t kMappedPiece = 8 * 1024 * 1024;
constexpr std::size_t kReadPiece = 256 * 1024;

}  // namespace

void patch_feed_records(ByteSource& patch, std::uint64_t records_end,
                        const std::function<void(const std::uint8_t* data, std::size_t length)>& feed) {
  const std::uint8_t* bytes = patch.bytes();
  std::unique_ptr<std::uint8_t[]> buffer;
  if (bytes == nullptr) buffer = std::make_unique_for_overwrite<std::uint8_t[]>(kReadPiece);
  const std::uint64_t end = bytes != nullptr ? std::min(records_end, patch.size()) : records_end;
  std::uint64_t at = 0;
  while (at < end) {
    const std::uint64_t left = end - at;
    if (bytes != nullptr) {
      const auto piece = static_cast<std::size_t>(std::min<std::uint64_t>(left, kMappedPiece));
      feed(bytes + at, piece);
      at += piece;
      continue;
    }
    const std::size_t got =
        patch.read_at(at, buffer.get(), static_cast<std::size_t>(std::min<std::uint64_t>(left, kReadPiece)));
    if (got == 0) break;
    feed(buffer.get(), got);
    at += got;
  }
  if (at < records_end) source_ended_early(patch);
}

ApplyResult patch_apply(ByteSource& old_file, ByteSource& patch, const Trailer& trailer, ByteSink& new_file) {
  try {
    StreamApplier applier(old_file, new_file, patch.name(), trailer);
    patch_feed_records(patch, trailer.records_end,
                       [&](const std::uint8_t* data, std::size_t length) { applier.feed(data, length); });
    patch.check_unchanged();
    return applier.finish();
  } catch (const Error&) {
    // A file cut short while it was read may look damaged: say what happened.
    old_file.check_unchanged();
    patch.check_unchanged();
    throw;
  }
}

namespace {

// One record of a patch taken apart for placing: its `length` bytes go to
// `at` in the new file, from `from` in the old file (a copy) or in the
// patch (a literal's bytes). Every number is below 2 GiB, so 32 bits hold
// each, and the top bit of the length says which source it is: the array
// of them stays small enough to build in a moment.
struct PlacedRecord {
  static constexpr std::uint32_t kCopy = 0x80000000u;

  std::uint32_t at = 0;
  std::uint32_t from = 0;
  std::uint32_t length_and_kind = 0;

  std::uint32_t length() const { return length_and_kind & ~kCopy; }
  bool copy() const { return (length_and_kind & kCopy) != 0; }
  std::uint64_t end() const { return std::uint64_t{at} + length(); }
};

// Takes apart the records in the first `end` bytes of `patch`, with the
// checks the replay makes, in its order; records of no bytes are left out.
// Returns the first fault met, with `rebuilt` then what the records before
// it rebuild.
RecordFault take_records_apart(const std::uint8_t* patch, std::uint64_t end, std::uint64_t old_size,
                               std::vector<PlacedRecord>& records, std::uint64_t& rebuilt) {
  std::uint64_t at = 0;
  rebuilt = 0;
  // Records seldom take fewer than 16 bytes of a patch; what is reserved
  // and not used is never touched.
  records.reserve(static_cast<std::size_t>(end / 16));
  while (at < end) {
    const unsigned size = record_header_size(patch[at]);
    if (end - at < size) return {Fault::cut_off};
    const PatchRecord record = record_header_read(patch + at);
    at += size;
    PlacedRecord placed{static_cast<std::uint32_t>(rebuilt), record.offset,
                        record.length | (record.copy ? PlacedRecord::kCopy : 0u)};
    if (record.copy) {
      const std::uint64_t copy_end = std::uint64_t{record.offset} + record.length;
      if (copy_end > old_size) return {Fault::copies_outside, old_size, copy_end};
    } else {
      if (record.length > end - at) return {Fault::cut_off};
      placed.from = static_cast<std::uint32_t>(at);
      at += record.length;
    }
    if (rebuilt + record.length >= kMaxFileSize) return {Fault::rebuilds_too_much, 0, rebuilt + record.length};
    rebuilt += record.length;
    if (record.length > 0) records.push_back(placed);
  }
  return {};
}

// The new file is placed in pieces of this size: each one gathered in a
// buffer that stays in the processor's cache while it is summed and
// written, and large enough that a write costs little per byte.
constexpr std::size_t kPlacePiece = 512 * 1024;

// Places the pieces of the new file that `next` hands out, until none is
// left or a write failed somewhere; each piece's CRC-32 goes to its slot
// of `crcs` when `sum`.
class PiecePlacer {
 public:
  PiecePlacer(const std::vector<PlacedRecord>& records, const std::uint8_t* old_bytes, const std::uint8_t* patch_bytes,
              std::uint64_t total, bool sum, PlacingSink& out)
      : records_(records),
        old_bytes_(old_bytes),
        patch_bytes_(patch_bytes),
        total_(total),
        sum_(sum),
        out_(out),
        crcs_(pieces(), 0) {}

  std::size_t pieces() const { return static_cast<std::size_t>((total_ + kPlacePiece - 1) / kPlacePiece); }

  // Run on each thread with a buffer of kPlacePiece bytes of its own; the
  // caller's thread also tells `placed` the bytes placed so far after each
  // of its pieces.
  void work(std::uint8_t* buffer, const std::function<void(std::uint64_t placed)>* placed) {
    while (!failed_.load(std::memory_order_relaxed)) {
      const std::size_t piece = next_.fetch_add(1, std::memory_order_relaxed);
      if (piece >= crcs_.size()) return;
      const std::uint64_t begin = std::uint64_t{piece} * kPlacePiece;
      const auto length = static_cast<std::size_t>(std::min<std::uint64_t>(kPlacePiece, total_ - begin));
      const std::uint8_t* bytes = gather(begin, length, buffer);
      if (sum_) crcs_[piece] = crc32_update(0, bytes, length);
      int reason = 0;
      if (!out_.place(begin, bytes, length, reason)) {
        reason_.store(reason, std::memory_order_relaxed);
        failed_.store(true, std::memory_order_relaxed);
        return;
      }
      const std::uint64_t done = done_.fetch_add(length, std::memory_order_relaxed) + length;
      if (placed != nullptr && *placed) (*placed)(done);
    }
  }

  bool failed() const { return failed_.load(); }
  int reason() const { return reason_.load(); }
  std::uint32_t crc() const {
    std::uint32_t crc = 0;
    for (std::size_t piece = 0; piece < crcs_.size(); ++piece) {
      const std::uint64_t begin = std::uint64_t{piece} * kPlacePiece;
      crc = crc32_join(crc, crcs_[piece], std::min<std::uint64_t>(kPlacePiece, total_ - begin));
    }
    return crc;
  }

 private:
  const std::uint8_t* source(const PlacedRecord& record) const {
    return (record.copy() ? old_bytes_ : patch_bytes_) + record.from;
  }

  // The new file's `length` bytes from `begin`: straight from their source
  // when one record holds them all, else gathered into `buffer`.
  const std::uint8_t* gather(std::uint64_t begin, std::size_t length, std::uint8_t* buffer) const {
    // The first record that ends past `begin`: records are in order and
    // none is empty, so their ends rise.
    auto record = std::upper_bound(records_.begin(), records_.end(), begin,
                                   [](std::uint64_t at, const PlacedRecord& r) { return at < r.end(); });
    if (record->end() >= begin + length) return source(*record) + (begin - record->at);
    std::size_t filled = 0;
    while (filled < length) {
      const std::uint64_t at = begin + filled;
      const auto skip = static_cast<std::size_t>(at - record->at);
      const std::size_t part = std::min<std::size_t>(record->length() - skip, length - filled);
      std::memcpy(buffer + filled, source(*record) + skip, part);
      filled += part;
      ++record;
    }
    return buffer;
  }

  const std::vector<PlacedRecord>& records_;
  const std::uint8_t* old_bytes_;
  const std::uint8_t* patch_bytes_;
  const std::uint64_t total_;
  const bool sum_;
  PlacingSink& out_;
  std::vector<std::uint32_t> crcs_;
  std::atomic<std::size_t> next_{0};
  std::atomic<std::uint64_t> done_{0};
  std::atomic<bool> failed_{false};
  std::atomic<int> reason_{0};
};

// Starts `threads` threads that sum the `size` bytes at `bytes` in as many
// parts, the last to finish joining the parts' CRC-32s into `crc`. The
// result is there once every thread returned has been joined.
std::vector<std::jthread> sum_apart(const std::uint8_t* bytes, std::uint64_t size, unsigned threads,
                                    std::uint32_t& crc) {
  struct Parts {
    std::vector<std::uint32_t> crcs;
    std::atomic<unsigned> left;
  };
  const std::uint64_t part = (size + threads - 1) / threads;
  auto parts = std::make_shared<Parts>();
  parts->crcs.assign(threads, 0);
  parts->left = threads;
  std::vector<std::jthread> summing;
  for (unsigned i = 0; i < threads; ++i) {
    summing.emplace_back([=, &crc] {
      const std::uint64_t begin = std::min<std::uint64_t>(size, i * part);
      const std::uint64_t length = std::min<std::uint64_t>(size - begin, part);
      parts->crcs[i] = crc32_update(0, bytes + begin, static_cast<std::size_t>(length));
      if (parts->left.fetch_sub(1) != 1) return;
      std::uint32_t whole = 0;
      for (unsigned j = 0; j < threads; ++j) {
        const std::uint64_t from = std::min<std::uint64_t>(size, j * part);
        whole = crc32_join(whole, parts->crcs[j], std::min<std::uint64_t>(size - from, part));
      }
      crc = whole;
    });
  }
  return summing;
}

}  // namespace

bool patch_can_place(const ByteSource& old_file, const ByteSource& patch) {
  return old_file.bytes() != nullptr && patch.bytes() != nullptr;
}

ApplyResult patch_place(ByteSource& old_file, ByteSource& patch, const Trailer& trailer, PlacingSink& new_file,
                        unsigned threads, const std::function<void(std::uint64_t placed)>& placed) {
  try {
    const std::uint64_t old_size = size_below_limit(old_file.size(), old_file.name());
    check_old_size_against(trailer, old_file, old_size);
    const std::uint8_t* old_bytes = old_file.bytes();
    const std::uint8_t* patch_bytes = patch.bytes();
    if (patch.size() < trailer.records_end) source_ended_early(patch);
    threads = std::max(threads, 1u);

    // The old file's CRC-32 is taken while the records are taken apart;
    // both are done before anything is written.
    std::uint32_t old_crc = 0;
    std::vector<PlacedRecord> records;
    std::uint64_t total = 0;
    RecordFault fault;
    {
      std::vector<std::jthread> summing;
      if (trailer.checksums.old_crc) {
        if (threads > 1) summing = sum_apart(old_bytes, old_size, threads - 1, old_crc);
        else old_crc = old_crc_of(old_file, old_bytes, old_size);
      }
      fault = take_records_apart(patch_bytes, trailer.records_end, old_size, records, total);
    }
    check_old_crc_against(trailer, old_file, old_crc);
    if (fault.fault != Fault::none) refuse_record(fault, patch.name());

    new_file.size_to(total);
    const bool sum = trailer.checksums.new_crc.has_value();
    PiecePlacer placer(records, old_bytes, patch_bytes, total, sum, new_file);
    {
      // Allocated here, where a failure can be thrown.
      const std::size_t workers = std::max<std::size_t>(std::min<std::size_t>(threads, placer.pieces()), 1);
      std::vector<std::unique_ptr<std::uint8_t[]>> buffers;
      for (std::size_t i = 0; i < workers; ++i) {
        buffers.push_back(std::make_unique_for_overwrite<std::uint8_t[]>(kPlacePiece));
      }
      std::vector<std::jthread> helping;
      for (std::size_t i = 1; i < workers; ++i) {
        helping.emplace_back([&, i] { placer.work(buffers[i].get(), nullptr); });
      }
      placer.work(buffers[0].get(), &placed);
    }
    if (placer.failed()) new_file.fail_placing(placer.reason());
    // The helpers may have taken every piece before the caller's thread took
    // one: the whole is told once they are done.
    if (placed) placed(total);

    patch.check_unchanged();
    // Zeros read in place of a file's lost bytes are no result.
    old_file.check_unchanged();
    const RecordedChecksums& recorded = trailer.checksums;
    if (recorded.new_length && total != *recorded.new_length) {
      throw Error(ErrorCode::damaged, ErrorDetail::result_differs, patch.name())
          .with_numbers(*recorded.new_length, static_cast<std::int64_t>(total));
    }
    if (sum && placer.crc() != *recorded.new_crc) {
      throw Error(ErrorCode::damaged, ErrorDetail::result_differs, patch.name())
          .with_numbers(*recorded.new_crc, placer.crc());
    }
    return ApplyResult{total};
  } catch (const Error&) {
    // A file cut short while it was read may look damaged: say what happened.
    old_file.check_unchanged();
    patch.check_unchanged();
    throw;
  }
}

}  // namespace quorvanta
