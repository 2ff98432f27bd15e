#include "jobs/apply_job.h"

#include <algorithm>
#include <functional>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "common/crc32.h"
#include "common/error.h"
#include "common/held_source.h"
#include "jobs/apply_stream.h"
#include "patchfile/format.h"
#include "patchfile/patch_applier.h"
#include "patchfile/record_io.h"

namespace quorvanta {
namespace {

// What the records of an accepted patch rebuild, in bytes, when the patch
// is sound as far as its records show (each one whole, each copy inside an
// old file of `old_size` bytes, the sum below 2 GiB); nullopt otherwise, so
// that the applier itself says what is wrong. Lets a memory output take
// exactly the memory the result needs, and no more than a sound patch asks.
std::optional<std::uint64_t> rebuilt_size(ByteSource& patch, const Trailer& trailer, std::uint64_t old_size) {
  try {
    RecordReader reader(patch, trailer.records_end);
    PatchRecord record;
    std::uint64_t total = 0;
    while (reader.next(record)) {
      if (record.copy && std::uint64_t{record.offset} + record.length > old_size) return std::nullopt;
      total += record.length;
      if (total >= kMaxFileSize) return std::nullopt;
    }
    return total;
  } catch (const Error&) {
    return std::nullopt;
  }
}

// The last bytes of a container's content as it is decoded, as many as
// its trailer can take, and how many bytes it had.
class TrailerSeeker final : public StreamDecoder::Output {
 public:
  void take(const std::uint8_t* data, std::size_t length) override {
    size_ += length;
    if (length >= kKept) {
      tail_.assign(data + length - kKept, data + length);
      return;
    }
    tail_.insert(tail_.end(), data, data + length);
    // Trimmed now and then, not at every piece: each byte moves at most once.
    if (tail_.size() > 2 * kKept) tail_.erase(tail_.begin(), tail_.end() - kKept);
  }

  std::uint64_t size() const { return size_; }
  TrailerVerdict read(Trailer& trailer) const {
    const std::span<const std::uint8_t> tail(tail_);
    return trailer_read_tail(tail.last(std::min(tail.size(), kKept)), size_, trailer);
  }

 private:
  static constexpr std::size_t kKept = format::kMaxTrailerSize;

  std::vector<std::uint8_t> tail_;
  std::uint64_t size_ = 0;
};

using Feed = std::function<void(const std::uint8_t* data, std::size_t length)>;

// A container's content, handed on as it is decoded.
class ContentFeed final : public StreamDecoder::Output {
 public:
  explicit ContentFeed(const Feed& feed) : feed_(feed) {}
  void take(const std::uint8_t* data, std::size_t length) override {
    feeding_ = true;
    feed_(data, length);
    feeding_ = false;
    fed_ += length;
  }
  // True when what was thrown came from the feed, not from the decoder.
  bool feeding() const { return feeding_; }
  std::uint64_t fed() const { return fed_; }

 private:
  const Feed& feed_;
  bool feeding_ = false;
  std::uint64_t fed_ = 0;
};

[[noreturn]] void refuse_changed(const PatchInput& patch) {
  throw Error(ErrorCode::input_changed, ErrorDetail::compressed_changed, patch.name())
      .with_related(container_name(patch.container));
}

// Hands `feed` the plain patch of `patch`, whose trailer was read: the
// records of the plain patch at hand, or a container's content as it is
// decoded again. A container that read well when its trailer was read and
// no longer does changed in between. A file cut short while it was read is
// said to have changed, whatever it made the reader find.
void feed_plain_patch(PatchInput& patch, const Feed& feed) {
  ByteSource& stored = *patch.stored;
  if (ByteSource* plain = patch.plain()) {
    try {
      patch_feed_records(*plain, patch.trailer.records_end, feed);
    } catch (const Error&) {
      plain->check_unchanged();
      throw;
    }
    plain->check_unchanged();
    return;
  }
  ContentFeed content(feed);
  try {
    decoder_run(*container_decoder(patch.container, patch.name(), patch.limit), stored, content);
  } catch (const Error& error) {
    stored.check_unchanged();
    if (content.feeding() || error.code() == ErrorCode::cant_read) throw;
    refuse_changed(patch);
  }
  stored.check_unchanged();
  if (content.fed() != patch.plain_size) refuse_changed(patch);
}

// What `patch` rebuilds, by the applier writing nowhere, which says what is
// wrong in its own facts (an old file changed under it included).
std::uint64_t replayed_size(JobInput& old_file, PatchInput& patch, const std::string& name) {
  NowhereSink nowhere(name);
  StreamApplier applier(*old_file.source, nowhere, patch.name(), patch.trailer);
  try {
    feed_plain_patch(patch, [&](const std::uint8_t* data, std::size_t length) { applier.feed(data, length); });
    return applier.finish().new_size;
  } catch (const Error& error) {
    apply_check_old_unchanged(error, old_file, &patch.trailer);
    throw;
  }
}

// The exact size of the result, for a memory output: measured from the
// records of a plain patch at hand, or, when they are not sound or the
// patch is in a container, by the applier writing nowhere, which says what
// is wrong in its own facts (and, should it find nothing wrong, counts the
// size).
std::uint64_t measured_size(JobInput& old_file, PatchInput& patch, const std::string& name) {
  if (ByteSource* plain = patch.plain()) {
    if (std::optional<std::uint64_t> size = rebuilt_size(*plain, patch.trailer, old_file.source->size())) {
      return *size;
    }
  }
  return replayed_size(old_file, patch, name);
}

// Whether `old_file`, refused by `refusal`, already is the file the patch
// makes: its length and CRC-32 are the recorded new ones. The CRC-32 is the
// one the refusal found, when it found one.
bool is_patch_result(const Error& refusal, JobInput& old_file, const RecordedChecksums& recorded) {
  if (refusal.code() != ErrorCode::wrong_old_file || !recorded.new_length || !recorded.new_crc) return false;
  ByteSource& bytes = *old_file.source;
  if (bytes.size() != *recorded.new_length) return false;
  const bool crc_found = refusal.detail() == ErrorDetail::old_crc_differs && refusal.actual().has_value();
  const std::uint32_t crc = crc_found ? static_cast<std::uint32_t>(refusal.actual().value_or(0)) : crc32_source(bytes);
  return crc == *recorded.new_crc;
}

// The end of an apply whose old file already is the new file, into a new
// file not written yet.
ApplyOutcome keep_up_to_date(JobInput& old_file, PatchInput& patch, JobOutput& new_file, JobEvents& events) {
  ApplyOutcome outcome;
  outcome.already_up_to_date = true;
  ByteSource& bytes = *old_file.source;
  outcome.new_size = bytes.size();
  // Rebuilding it in place would write what is there already.
  if (new_file.file() != nullptr && output_is_same_file(new_file.name(), InputSpec::file(old_file.path))) {
    new_file.sink().discard();
    old_file.close();
    patch.close();
    outcome.left_in_place = true;
    return outcome;
  }
  new_file.reserve(static_cast<std::size_t>(bytes.size()));
  copy_range(new_file.sink(), bytes, 0, static_cast<std::uint32_t>(bytes.size()));
  // What was copied must still be the new file, as what is rebuilt is.
  if (input_changed(old_file, patch.trailer.checksums.new_crc)) {
    throw_error(ErrorCode::input_changed, ErrorDetail::changed_while_applied, old_file.name());
  }
  events.saving();
  old_file.close();
  new_file.commit();
  patch.close();
  outcome.block = new_file.release();
  return outcome;
}

}  // namespace

ByteSource* PatchInput::plain() const {
  if (held != nullptr) return held.get();
  return container == PatchContainer::plain ? stored.get() : nullptr;
}

PatchInput patch_open(JobInput stored, std::uint64_t limit) {
  PatchInput patch;
  patch.stored_size = stored.source->size();
  patch.container = container_detect(*stored.source);
  patch.limit = limit;
  patch.stored = std::move(stored.source);
  return patch;
}

TrailerVerdict patch_trailer(PatchInput& patch, Trailer& trailer) {
  if (ByteSource* plain = patch.plain()) {
    patch.plain_size = plain->size();
    return trailer_read(*plain, trailer);
  }
  TrailerSeeker seeker;
  try {
    decoder_run(*container_decoder(patch.container, patch.name(), patch.limit), *patch.stored, seeker);
  } catch (const Error&) {
    patch.stored->check_unchanged();
    throw;
  }
  patch.plain_size = seeker.size();
  return seeker.read(trailer);
}

void patch_read_trailer(PatchInput& patch) {
  const TrailerVerdict verdict = patch_trailer(patch, patch.trailer);
  if (verdict != TrailerVerdict::accepted) patch_refuse(verdict, *patch.stored);
}

void patch_refuse(TrailerVerdict verdict, ByteSource& stored) {
  if (verdict == TrailerVerdict::not_a_patch) {
    if (const char* compressor = container_foreign(stored)) {
      throw Error(ErrorCode::not_a_patch, ErrorDetail::compressed_otherwise, stored.name()).with_related(compressor);
    }
  }
  trailer_refuse(verdict, stored.name());
}

void patch_hold(PatchInput& patch) {
  if (patch.plain() != nullptr) return;
  patch.held = std::make_unique<HeldSource>(container_hold(*patch.stored, patch.container, patch.limit));
}

bool patch_probe(const std::string& path, std::uint64_t limit) {
  try {
    JobInput stored = input_open(InputSpec::file(path));
    // A large container is not read only to see what it holds.
    if (container_detect(*stored.source) != PatchContainer::plain && stored.source->size() > limit) return false;
    PatchInput patch = patch_open(std::move(stored), limit);
    Trailer trailer;
    return patch_trailer(patch, trailer) == TrailerVerdict::accepted;
  } catch (const Error&) {
    return false;
  }
}

ApplyFiles apply_open(const ApplyRequest& request) {
  // Rebuilding the old file in place is fine: the old file is read whole
  // before the new one replaces it. Replacing the patch is not.
  output_check(request.new_file, request.rules, {&request.patch});
  stdout_check(request.new_file, {&request.old_file, &request.patch});
  ApplyFiles files;
  files.patch = patch_open(input_open(request.patch));
  patch_read_trailer(files.patch);
  const RecordedChecksums& recorded = files.patch.trailer.checksums;
  if (request.require_checksums && (!recorded.old_crc || !recorded.new_crc)) {
    throw_error(ErrorCode::invalid_argument, ErrorDetail::checksums_required, files.patch.name());
  }
  files.old_file = input_open(request.old_file);
  files.new_spec = request.new_file;
  files.up_to_date_succeeds = request.up_to_date_succeeds;
  return files;
}

ApplyOutcome apply_run(ApplyFiles& files, JobEvents& events) {
  if (!files.new_file) files.new_file = output_open(files.new_spec);
  try {
    return apply_run(files.old_file, files.patch, files.new_file, events);
  } catch (const Error& error) {
    if (!files.up_to_date_succeeds || !is_patch_result(error, files.old_file, files.patch.trailer.checksums)) throw;
  }
  // The refusal discarded the output; the copy goes to a fresh one.
  files.new_file = output_open(files.new_spec);
  return keep_up_to_date(files.old_file, files.patch, files.new_file, events);
}

ApplyOutcome apply_run(JobInput& old_file, PatchInput& patch, JobOutput& new_file, JobEvents& events) {
  const std::uint64_t old_size = old_file.source->size();
  std::uint64_t total = 0;
  if (new_file.kind() == OutputKind::memory) {
    total = measured_size(old_file, patch, new_file.name());
    new_file.reserve(static_cast<std::size_t>(total));
  }
  if (events.follows_writing()) {
    if (total == 0 && patch.trailer.checksums.new_length) total = *patch.trailer.checksums.new_length;
    if (total == 0 && patch.plain() != nullptr) {
      total = rebuilt_size(*patch.plain(), patch.trailer, old_size).value_or(0);
    }
  }
  // A whole patch and old file at hand, rebuilt into a file, are placed
  // straight. Every other output takes the bytes in order, and so does a
  // file whose writing is followed: what is told as written was written in
  // order, and what follows it is read from the old file only afterwards.
  if (ByteSource* plain = patch.plain(); plain != nullptr && new_file.file() != nullptr && !events.follows_writing() &&
                                         patch_can_place(*old_file.source, *plain)) {
    ApplyOutcome outcome = apply_placed(old_file, *plain, patch.trailer, new_file, events);
    patch.close();
    return outcome;
  }
  ApplyStream stream(old_file, new_file, patch.name(), patch.trailer, events, total);
  feed_plain_patch(patch, [&](const std::uint8_t* data, std::size_t length) { stream.feed(data, length); });
  ApplyOutcome outcome = stream.finish();
  patch.close();
  return outcome;
}

}  // namespace quorvanta
