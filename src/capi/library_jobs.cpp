/*
 * Turns the C library's paths, buffers and qv_options into the requests of the create and apply
 * jobs. Each function opens the job's files first, then runs the job with a Progress that calls
 * the caller's function. Both forms of apply share one helper and differ only in their specs.
 * Failures leave as exceptions.
 */
#include "capi/library_jobs.h"

#include "capi/progress.h"
#include "jobs/apply_job.h"
#include "jobs/create_job.h"

namespace quorvanta {
namespace {

// The file functions replace what stands at the output's path: the caller
// chose it.
constexpr OutputRules kReplaceExisting{.replace_existing = true};

// Applies, telling the caller's progress, and gives the new file.
ApplyOutcome apply(const ApplyRequest& request, const qv_options& options) {
  // Opening comes before any phase is told, so a refusal here reaches the caller with no progress
  // call made.
  ApplyFiles files = apply_open(request);
  Progress progress(options);
  return apply_run(files, progress);
}

}  // namespace

void library_create_file(const std::string& old_path, const std::string& new_path, const std::string& patch_path,
                         const qv_options& options) {
  CreateFiles files = create_open(
      {InputSpec::file(old_path), InputSpec::file(new_path), OutputSpec::file(patch_path), kReplaceExisting});
  CreateOptions create;
  create.checksum = options.checksum != 0;
  create.verify = options.verify != 0;
  // The option is the reverse of the job's flag: whole_file 0 refuses unrelated files.
  create.refuse_unrelated = options.whole_file == 0;
  create.container = options.gzip != 0 ? PatchContainer::gzip : PatchContainer::plain;
  // Unchecked, -1 would become 4294967295 threads here.
  create.threads = static_cast<std::uint32_t>(options.threads);  // checked not negative
  Progress progress(options);
  create_run(files, create, progress);
}

void library_apply_file(const std::string& old_path, const std::string& patch_path, const std::string& new_path,
                        const qv_options& options) {
  // Filled by position: old, patch, new. The first two have one type, so swapping them would still
  // compile.
  apply({InputSpec::file(old_path), InputSpec::file(patch_path), OutputSpec::file(new_path), kReplaceExisting},
        options);
}

MemoryBlock library_apply_buffer(const void* old_data, std::size_t old_size, const void* patch, std::size_t patch_size,
                                 const qv_options& options) {
  return apply({InputSpec::memory(old_data, old_size, "(old file)"), InputSpec::memory(patch, patch_size, "(patch)"),
                OutputSpec::memory("(new file)"), kReplaceExisting},
               options)
      .block;
}

}  // namespace quorvanta
