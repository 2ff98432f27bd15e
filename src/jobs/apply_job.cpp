#include "jobs/apply_job.h"

#include <optional>
#include <utility>

#include "common/error.h"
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

// The replay of the records into `out`. A result that is not what the patch
// records need not be the patch's fault: the old file may have been
// rewritten in place while its bytes were copied, after its size and CRC-32
// were found as recorded. So the old file is looked at again (its size and
// time, and its CRC-32, which the replay found to be the recorded one
// before the first record) and, when it changed, named instead of the
// patch.
ApplyResult replay(JobInput& old_file, PatchInput& patch, ByteSink& out) {
  try {
    return patch_apply(*old_file.source, *patch.source, patch.trailer, out);
  } catch (const Error& error) {
    if (error.detail() == ErrorDetail::result_differs && input_changed(old_file, patch.trailer.checksums.old_crc)) {
      throw_error(ErrorCode::input_changed, ErrorDetail::changed_while_applied, old_file.name());
    }
    throw;
  }
}

// The exact size of the result, for a memory output: measured from the
// records, or, when they are not sound, by the applier writing nowhere,
// which says what is wrong in its own facts (and, should it find nothing
// wrong, counts the size).
std::uint64_t measured_size(JobInput& old_file, PatchInput& patch, const std::string& name) {
  if (std::optional<std::uint64_t> size = rebuilt_size(*patch.source, patch.trailer, old_file.source->size())) {
    return *size;
  }
  CountingSink nowhere(name);
  replay(old_file, patch, nowhere);
  return nowhere.appended();
}

}  // namespace

PatchInput patch_open(JobInput stored, std::uint64_t limit) {
  PatchInput patch;
  patch.stored_size = stored.source->size();
  patch.container = container_detect(*stored.source);
  patch.source = container_unpack(std::move(stored.source), patch.container, limit);
  return patch;
}

void patch_read_trailer(PatchInput& patch) {
  const TrailerVerdict verdict = trailer_read(*patch.source, patch.trailer);
  if (verdict != TrailerVerdict::accepted) trailer_refuse(verdict, patch.name());
}

bool patch_probe(const std::string& path, std::uint64_t limit) {
  try {
    JobInput stored = input_open(InputSpec::file(path));
    // A large container is not read only to see what it holds.
    if (container_detect(*stored.source) != PatchContainer::plain && stored.source->size() > limit) return false;
    PatchInput patch = patch_open(std::move(stored), limit);
    Trailer trailer;
    return trailer_read(*patch.source, trailer) == TrailerVerdict::accepted;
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
    total = measured_size(old_file, patch, new_file.name());
    new_file.reserve(static_cast<std::size_t>(total));
  }
  std::optional<WritingSink> told;
  if (events.follows_writing()) {
    if (total == 0 && patch.trailer.checksums.new_length) total = *patch.trailer.checksums.new_length;
    if (total == 0) total = rebuilt_size(*patch.source, patch.trailer, old_bytes.size()).value_or(0);
    told.emplace(new_file.sink(), events, total);
  }
  ByteSink& out = told ? static_cast<ByteSink&>(*told) : new_file.sink();
  ApplyOutcome outcome;
  outcome.new_size = replay(old_file, patch, out).new_size;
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
