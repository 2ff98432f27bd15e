#include "jobs/create_job.h"

#include <cerrno>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "common/error.h"
#include "common/file_source.h"
#include "jobs/patch_check.h"
#include "patchfile/checksum_fields.h"

namespace quorvanta {
namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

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
  CreateOutcome outcome;
  std::optional<RecordedChecksums> sums;
  std::string fields;
  if (options.checksum) {
    sums = checksums_of(*old_file.source, *new_file.source);
    fields = checksum_fields_format(*sums->old_crc, *sums->new_length, *sums->new_crc);
  }

  // The plain patch goes straight to its file when that is where it is
  // kept; stored in a container or for standard output it is held until
  // checked.
  OutputFile* const direct = options.container == PatchContainer::plain ? patch.file() : nullptr;
  MemorySink held(patch.name());
  ByteSink& plain = direct != nullptr ? static_cast<ByteSink&>(*direct) : held;
  BuildOptions build;
  build.trailer_fields = fields;
  build.refuse_unrelated = options.refuse_unrelated;
  build.search.threads = options.threads;
  if (options.take_times) build.search.times = &outcome.times.build;
  const Clock::time_point build_start = Clock::now();
  switch (options.matcher) {
    case Matcher::fixed:
      outcome.build = patch_build(*old_file.source, *new_file.source, old_file.recorded_name(),
                                  new_file.recorded_name(), plain, events, build);
      break;
  }
  events.built();
  // What the engine holds in memory itself counts to the index, the phase
  // that first needs it.
  BuildTimes& times = outcome.times.build;
  times.index += seconds_since(build_start) - (times.index + times.load + times.walk + times.emission);

  const Clock::time_point verify_start = Clock::now();
  if (options.verify) {
    const CheckedInput old_check{old_file, sums ? sums->old_crc : std::nullopt};
    const CheckedInput new_check{new_file, sums ? sums->new_crc : std::nullopt};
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
    std::unique_ptr<ByteSink> stored = container_sink(options.container, patch.sink());
    stored->append(held.bytes().data(), held.bytes().size());
    stored->commit();
    outcome.stored_size = patch.sink().appended();
  }
  outcome.times.commit = seconds_since(commit_start);
  outcome.block = patch.release();
  return outcome;
}

}  // namespace quorvanta
