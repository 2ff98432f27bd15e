#include "capi/library_jobs.h"

#include "capi/progress.h"
#include "frontend/failure_line.h"
#include "jobs/apply_job.h"
#include "jobs/create_job.h"

namespace quorvanta {
namespace {

// The file functions replace what stands at the output's path: the caller
// chose it.
constexpr OutputRules kReplaceExisting{.replace_existing = true};

// Applies, telling the caller's progress, and gives the new file. An old
// file that already is the new file is a success of its own.
LibraryApplied apply(ApplyRequest request, const qv_options& options) {
  request.up_to_date_succeeds = true;
  ApplyFiles files = apply_open(request);
  const std::string old_name = files.old_file.name();
  Progress progress(options);
  ApplyOutcome outcome = apply_run(files, progress);
  LibraryApplied applied{std::move(outcome.block), {}};
  if (outcome.already_up_to_date) {
    const bool copied = !outcome.left_in_place && files.new_file.kind() == OutputKind::file;
    applied.up_to_date = up_to_date_line(old_name, copied ? files.new_file.name() : "");
  }
  return applied;
}

}  // namespace

void library_create_file(const std::string& old_path, const std::string& new_path, const std::string& patch_path,
                         const qv_options& options) {
  CreateFiles files = create_open(
      {InputSpec::file(old_path), InputSpec::file(new_path), OutputSpec::file(patch_path), kReplaceExisting});
  CreateOptions create;
  create.checksum = options.checksum != 0;
  create.verify = options.verify != 0;
  create.refuse_unrelated = options.whole_file == 0;
  create.container = options.gzip != 0 ? PatchContainer::gzip
                     : options.xz != 0 ? PatchContainer::xz
                                       : PatchContainer::plain;  // checked not both
  create.matcher = options.best != 0 ? Matcher::best : Matcher::fixed;
  create.threads = static_cast<std::uint32_t>(options.threads);  // checked not negative
  Progress progress(options);
  create_run(files, create, progress);
}

LibraryApplied library_apply_file(const std::string& old_path, const std::string& patch_path,
                                  const std::string& new_path, const qv_options& options) {
  return apply({InputSpec::file(old_path), InputSpec::file(patch_path), OutputSpec::file(new_path), kReplaceExisting},
               options);
}

LibraryApplied library_apply_buffer(const void* old_data, std::size_t old_size, const void* patch,
                                    std::size_t patch_size, const qv_options& options) {
  return apply({InputSpec::memory(old_data, old_size, "(old file)"), InputSpec::memory(patch, patch_size, "(patch)"),
                OutputSpec::memory("(new file)"), kReplaceExisting},
               options);
}

}  // namespace quorvanta
