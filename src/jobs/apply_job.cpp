#include "jobs/apply_job.h"

#include <algorithm>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/held_source.h"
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

// A sink that keeps nothing and only counts: the applier's checks run on it
// without a byte being held.
class CountingSink final : public ByteSink {
 public:
  explicit CountingSink(std::string name) : name_(std::move(name)) {}
  const std::string& name() const override { return name_; }
  void append(const void*, std::size_t length) override { appended_ += length; }
  std::uint64_t appended() const override { return appended_; }
  void commit() override {}
  void discard() noexcept override {}

 private:
  std::string name_;
  std::uint64_t appended_ = 0;
};

// A sink that passes everything on to another and tells the events, about
// every MiB, how many bytes went through.
class WritingSink final : public ByteSink {
 public:
  WritingSink(ByteSink& inner, JobEvents& events, std::uint64_t total)
      : inner_(inner), events_(events), total_(total) {}

  const std::string& name() const override { return inner_.name(); }
  void append(const void* data, std::size_t length) override {
    inner_.append(data, length);
    appended_ += length;
    if (appended_ >= next_report_) {
      events_.writing(appended_, total_);
      next_report_ = appended_ + kStep;
    }
  }
  std::uint64_t appended() const override { return appended_; }
  void commit() override { inner_.commit(); }
  void discard() noexcept override { inner_.discard(); }

 private:
  static constexpr std::uint64_t kStep = 1 << 20;

  ByteSink& inner_;
  JobEvents& events_;
  std::uint64_t total_;
  std::uint64_t appended_ = 0;
  std::uint64_t next_report_ = kStep;
};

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

// A container's content, fed to the applier as it is decoded.
class ApplierFeed final : public StreamDecoder::Output {
 public:
  explicit ApplierFeed(StreamApplier& applier) : applier_(applier) {}
  void take(const std::uint8_t* data, std::size_t length) override {
    feeding_ = true;
    applier_.feed(data, length);
    feeding_ = false;
    fed_ += length;
  }
  // True when what was thrown came from the applier.
  bool feeding() const { return feeding_; }
  std::uint64_t fed() const { return fed_; }

 private:
  StreamApplier& applier_;
  bool feeding_ = false;
  std::uint64_t fed_ = 0;
};

[[noreturn]] void refuse_changed(const PatchInput& patch) {
  throw Error(ErrorCode::input_changed, ErrorDetail::compressed_changed, patch.name())
      .with_related(container_name(patch.container));
}

// Replays the records of `patch`, whose trailer was read, into `out`: from
// the plain patch at hand, or from a container's content as it is decoded
// again. A container that read well when its trailer was read and no
// longer does changed in between.
ApplyResult replay(ByteSource& old_file, PatchInput& patch, ByteSink& out) {
  if (ByteSource* plain = patch.plain()) return patch_apply(old_file, *plain, patch.trailer, out);
  StreamApplier applier(old_file, out, patch.name(), patch.trailer);
  ApplierFeed feed(applier);
  try {
    decoder_run(*container_decoder(patch.container, patch.name(), patch.limit), *patch.stored, feed);
  } catch (const Error& error) {
    // A mapped file cut short reads as zeros: say what happened.
    patch.stored->check_unchanged();
    if (feed.feeding() || error.code() == ErrorCode::cant_read) throw;
    refuse_changed(patch);
  }
  patch.stored->check_unchanged();
  if (feed.fed() != patch.plain_size) refuse_changed(patch);
  return applier.finish();
}

// The exact size of the result, for a memory output: measured from the
// records of a plain patch at hand, or, when they are not sound or the
// patch is in a container, by the applier writing nowhere, which says what
// is wrong in its own facts (and, should it find nothing wrong, counts the
// size).
std::uint64_t measured_size(ByteSource& old_file, PatchInput& patch, const std::string& name) {
  if (ByteSource* plain = patch.plain()) {
    if (std::optional<std::uint64_t> size = rebuilt_size(*plain, patch.trailer, old_file.size())) return *size;
  }
  CountingSink nowhere(name);
  replay(old_file, patch, nowhere);
  return nowhere.appended();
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
  if (verdict != TrailerVerdict::accepted) trailer_refuse(verdict, patch.name());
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
  ApplyFiles files;
  files.patch = patch_open(input_open(request.patch));
  patch_read_trailer(files.patch);
  const RecordedChecksums& recorded = files.patch.trailer.checksums;
  if (request.require_checksums && (!recorded.old_crc || !recorded.new_crc)) {
    throw_error(ErrorCode::invalid_argument, ErrorDetail::checksums_required, files.patch.name());
  }
  files.old_file = input_open(request.old_file);
  files.new_spec = request.new_file;
  return files;
}

ApplyOutcome apply_run(ApplyFiles& files, JobEvents& events) {
  if (!files.new_file) files.new_file = output_open(files.new_spec);
  return apply_run(files.old_file, files.patch, files.new_file, events);
}

ApplyOutcome apply_run(JobInput& old_file, PatchInput& patch, JobOutput& new_file, JobEvents& events) {
  ByteSource& old_bytes = *old_file.source;
  std::uint64_t total = 0;
  if (new_file.kind() == OutputKind::memory) {
    total = measured_size(old_bytes, patch, new_file.name());
    new_file.reserve(static_cast<std::size_t>(total));
  }
  std::optional<WritingSink> told;
  if (events.follows_writing()) {
    if (total == 0 && patch.trailer.checksums.new_length) total = *patch.trailer.checksums.new_length;
    if (total == 0 && patch.plain() != nullptr) {
      total = rebuilt_size(*patch.plain(), patch.trailer, old_bytes.size()).value_or(0);
    }
    told.emplace(new_file.sink(), events, total);
  }
  ByteSink& out = told ? static_cast<ByteSink&>(*told) : new_file.sink();
  ApplyOutcome outcome;
  outcome.new_size = replay(old_bytes, patch, out).new_size;
  // The old file is closed before the commit (it may be rebuilt in place,
  // and a file that is still open can't be replaced everywhere), the patch
  // after it.
  old_file.close();
  new_file.commit();
  patch.close();
  outcome.block = new_file.release();
  return outcome;
}

}  // namespace quorvanta
