#include "jobs/create_job.h"

#include <cerrno>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "builder/index_pass.h"
#include "builder/suffix_matcher.h"
#include "common/error.h"
#include "common/features.h"
#include "common/file_source.h"
#include "jobs/patch_check.h"
#include "jobs/patch_check_along.h"
#include "patchfile/checksum_fields.h"

namespace quorvanta {
namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The checksums of both inputs taken on a thread of their own while the
// build runs, for inputs whose bytes are in memory: the build needs them
// only for its trailer.
class ChecksumsMeanwhile {
 public:
  // Throws std::system_error when the thread can't be started.
  ChecksumsMeanwhile(ByteSource& old_file, ByteSource& new_file)
      : thread_([this, &old_file, &new_file] {
          try {
            sums_ = checksums_of(old_file, new_file);
          } catch (...) {
            failure_ = std::current_exception();
          }
        }) {}
  ~ChecksumsMeanwhile() {
    if (thread_.joinable()) thread_.join();
  }
  ChecksumsMeanwhile(const ChecksumsMeanwhile&) = delete;
  ChecksumsMeanwhile& operator=(const ChecksumsMeanwhile&) = delete;

  // Waits for them; what taking them threw is thrown here.
  const RecordedChecksums& get() {
    if (thread_.joinable()) thread_.join();
    if (failure_) std::rethrow_exception(failure_);
    return sums_;
  }

 private:
  RecordedChecksums sums_;
  std::exception_ptr failure_;
  std::thread thread_;  // last: it starts once the rest is there
};

}  // namespace

CreateFiles create_open(const CreateRequest& request) {
  output_check(request.patch, request.rules, {&request.old_file, &request.new_file});
  stdout_check(request.patch, {&request.old_file, &request.new_file});
  CreateFiles files;
  files.old_file = input_open(request.old_file);
  files.new_file = input_open(request.new_file);
  files.patch = output_open(request.patch);
  return files;
}

CreateOutcome create_run(CreateFiles& files, const CreateOptions& options, JobEvents& events) {
  return create_run(files.old_file, files.new_file, files.patch, options, events);
}

CreateOutcome create_run(JobInput& old_file, JobInput& new_file, JobOutput& patch, const CreateOptions& options,
                         JobEvents& events) {
  // What this build lacks is said before a byte is read.
  if (options.matcher == Matcher::best) feature_require(Feature::best_matcher);
  if (options.container == PatchContainer::xz) feature_require(Feature::xz_container, patch.name());
  CreateOutcome outcome;
  // With a thread to spare and both inputs in memory, the checksums are
  // taken and the patch is checked while the build runs.
  const bool meanwhile =
      build_threads(options.threads) > 1 && old_file.source->bytes() != nullptr && new_file.source->bytes() != nullptr;
  std::optional<RecordedChecksums> sums;
  std::string fields;
  std::optional<ChecksumsMeanwhile> taking;
  if (options.checksum && meanwhile) {
    try {
      taking.emplace(*old_file.source, *new_file.source);
    } catch (const std::system_error&) {
      // No thread to spare: they are taken first.
    }
  }
  if (options.checksum && !taking) {
    sums = checksums_of(*old_file.source, *new_file.source);
    fields = checksum_fields_format(*sums->old_crc, *sums->new_length, *sums->new_crc);
  }

  // The plain patch goes straight to its file when that is where it is
  // kept; stored in a container or for standard output it is held until
  // checked.
  OutputFile* const direct = options.container == PatchContainer::plain ? patch.file() : nullptr;
  MemorySink held(patch.name());
  ByteSink& plain = direct != nullptr ? static_cast<ByteSink&>(*direct) : held;
  // Checked while it is written, only its end is left to check once it is.
  std::unique_ptr<PatchCheckAlong> along;
  if (options.verify && meanwhile) along = PatchCheckAlong::start(plain, old_file, new_file);
  BuildOptions build;
  build.trailer_fields = fields;
  if (taking) {
    build.trailer_fields_due = [&] {
      sums = taking->get();
      fields = checksum_fields_format(*sums->old_crc, *sums->new_length, *sums->new_crc);
      return fields;
    };
  }
  build.refuse_unrelated = options.refuse_unrelated;
  build.search.threads = options.threads;
  if (options.take_times) build.search.times = &outcome.times.build;
  ByteSink& written = along != nullptr ? along->sink() : plain;
  const Clock::time_point build_start = Clock::now();
  switch (options.matcher) {
    case Matcher::fixed:
      outcome.build = patch_build(*old_file.source, *new_file.source, old_file.recorded_name(),
                                  new_file.recorded_name(), written, events, build);
      break;
    case Matcher::best:
      outcome.build = patch_build_best(*old_file.source, *new_file.source, old_file.recorded_name(),
                                       new_file.recorded_name(), written, events, build);
      break;
  }
  events.built();
  // What the engine holds in memory itself counts to the index, the phase
  // that first needs it.
  BuildTimes& times = outcome.times.build;
  times.index += seconds_since(build_start) - (times.index + times.load + times.walk + times.emission);

  const CheckedInput old_check{old_file, sums ? sums->old_crc : std::nullopt};
  const CheckedInput new_check{new_file, sums ? sums->new_crc : std::nullopt};
  const Clock::time_point verify_start = Clock::now();
  if (along != nullptr) {
    along->finish(old_check, new_check, sums, &events);
  } else if (options.verify) {
    if (direct != nullptr) {
      errno = 0;
      std::unique_ptr<FileSource> back = direct->read_back();
      if (back == nullptr) throw_error(ErrorCode::cant_read, ErrorDetail::read_back_failed, patch.name(), errno);
      patch_check(*back, old_check, new_check, sums, &events);
    } else {
      MemorySource back(held.bytes().data(), held.bytes().size(), held.name());
      patch_check(back, old_check, new_check, sums, &events);
    }
  }
  outcome.times.verification = seconds_since(verify_start);

  events.saving();
  const Clock::time_point commit_start = Clock::now();
  // Closed before the commit: on Windows an open file can't be replaced, and
  // an interactive user may have chosen an input as the patch's path.
  old_file.close();
  new_file.close();
  if (direct != nullptr) {
    outcome.stored_size = direct->appended();
    patch.commit();
  } else {
    std::unique_ptr<ByteSink> stored =
        container_sink(options.container, patch.sink(), held.bytes().size(), options.threads);
    stored->append(held.bytes().data(), held.bytes().size());
    stored->commit();
    outcome.stored_size = patch.sink().appended();
  }
  outcome.times.commit = seconds_since(commit_start);
  outcome.block = patch.release();
  return outcome;
}

}  // namespace quorvanta
