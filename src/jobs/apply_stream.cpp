#include "jobs/apply_stream.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "common/error.h"
#include "platform/platform.h"

namespace quorvanta {

void apply_check_old_unchanged(const Error& error, JobInput& old_file, const Trailer* trailer) {
  bool changed = false;
  switch (error.detail()) {
    case ErrorDetail::result_differs:
      changed = input_changed(old_file, trailer != nullptr ? trailer->checksums.old_crc : std::nullopt);
      break;
    // A streamed patch's trailer comes last, so the old file's size and
    // CRC-32 are held against it only after its bytes were copied: a file
    // rewritten meanwhile would look like the wrong old file. Its size and
    // time tell the two apart (its bytes can't: they differ either way).
    case ErrorDetail::old_size_differs:
    case ErrorDetail::old_crc_differs: changed = input_changed(old_file, std::nullopt); break;
    default: break;
  }
  if (changed) throw_error(ErrorCode::input_changed, ErrorDetail::changed_while_applied, old_file.name());
}

ApplyOutcome apply_placed(JobInput& old_file, ByteSource& patch, const Trailer& trailer, JobOutput& new_file,
                          JobEvents& events) {
  // A few threads: past that the disk, not the copying, sets the pace.
  constexpr unsigned kMostThreads = 4;
  try {
    ApplyOutcome outcome;
    outcome.new_size = patch_place(*old_file.source, patch, trailer, *new_file.file(),
                                   std::min(platform::usable_processors(), kMostThreads))
                           .new_size;
    events.saving();
    // Closed before the commit, as the stream's is: it may be the file
    // rebuilt in place.
    old_file.close();
    new_file.commit();
    outcome.block = new_file.release();
    return outcome;
  } catch (const Error& error) {
    new_file.sink().discard();
    apply_check_old_unchanged(error, old_file, &trailer);
    throw;
  } catch (...) {
    new_file.sink().discard();
    throw;
  }
}

template <typename Step>
auto ApplyStream::guarded(Step step) {
  if (failure_) std::rethrow_exception(failure_);
  try {
    return step();
  } catch (const Error& error) {
    failure_ = std::current_exception();
    if (new_file_) new_file_.sink().discard();
    try {
      apply_check_old_unchanged(error, old_file_, applier_ != nullptr ? applier_->trailer() : nullptr);
    } catch (const Error&) {
      failure_ = std::current_exception();
    }
    std::rethrow_exception(failure_);
  } catch (...) {
    failure_ = std::current_exception();
    if (new_file_) new_file_.sink().discard();
    throw;
  }
}

ApplyStream::ApplyStream(JobInput& old_file, JobOutput& new_file, std::string patch_name, JobEvents& events)
    : old_file_(old_file), new_file_(new_file), events_(events), patch_name_(std::move(patch_name)), streamed_(true) {
  guarded([&] {
    ByteSink* out = &new_file.sink();
    if (events.follows_writing()) out = &told_.emplace(*out, events, &JobEvents::writing, 0);
    applier_ = std::make_unique<StreamApplier>(*old_file.source, *out, patch_name_);
  });
}

ApplyStream::ApplyStream(JobInput& old_file, JobOutput& new_file, std::string patch_name, const Trailer& trailer,
                         JobEvents& events, std::uint64_t total)
    : old_file_(old_file), new_file_(new_file), events_(events), patch_name_(std::move(patch_name)) {
  guarded([&] {
    ByteSink* out = &new_file.sink();
    if (events.follows_writing()) out = &told_.emplace(*out, events, &JobEvents::writing, total);
    applier_ = std::make_unique<StreamApplier>(*old_file.source, *out, patch_name_, trailer);
  });
}

ApplyStream::~ApplyStream() = default;

void ApplyStream::feed(const void* data, std::size_t length) {
  guarded([&] {
    if (applier_ == nullptr) throw_error(ErrorCode::invalid_argument, ErrorDetail::fed_after_finish, patch_name_);
    if (streamed_ && length > 0 && start_have_ < start_.size()) {
      const std::size_t kept = std::min(length, start_.size() - start_have_);
      std::memcpy(start_.data() + start_have_, data, kept);
      start_have_ += kept;
    }
    applier_->feed(data, length);
  });
}

ApplyOutcome ApplyStream::finish() {
  return guarded([&] {
    if (applier_ == nullptr) throw_error(ErrorCode::invalid_argument, ErrorDetail::fed_after_finish, patch_name_);
    ApplyOutcome outcome;
    try {
      outcome.new_size = applier_->finish().new_size;
    } catch (const Error& error) {
      // Another compressor's file is named, as it is when the whole patch
      // is at hand.
      const char* compressor = streamed_ && error.detail() == ErrorDetail::not_a_patch
                                   ? container_foreign({start_.data(), start_have_})
                                   : nullptr;
      if (compressor == nullptr) throw;
      throw Error(ErrorCode::not_a_patch, ErrorDetail::compressed_otherwise, patch_name_).with_related(compressor);
    }
    // The applier reads the old file, which is closed below.
    applier_.reset();
    if (told_) told_->tell_whole();
    events_.saving();
    // The old file is closed before the commit (it may be rebuilt in place,
    // and a file that is still open can't be replaced everywhere).
    old_file_.close();
    new_file_.commit();
    outcome.block = new_file_.release();
    return outcome;
  });
}

}  // namespace quorvanta
