/*
 * Runs one parsed command: create, apply or info. cli_run picks the runner, which turns the paths
 * into specs, opens the files, does the work, prints what the console's settings allow and ends
 * the process itself. Create and apply open their files through opened, which checks some refusals
 * for arguments given in the wrong order before passing them on. An Error that leaves a runner
 * comes back to cli_run, which makes it the run's last message.
 */
#include "cli/cli_commands.h"

#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "cli/cli_messages.h"
#include "cli/patch_info.h"
#include "cli/patch_stats.h"
#include "common/error.h"
#include "frontend/build_phase_text.h"
#include "frontend/console.h"
#include "frontend/text_format.h"
#include "jobs/apply_job.h"
#include "jobs/create_job.h"
#include "jobs/standard_streams.h"
#include "platform/file_system_path.h"
#include "platform/platform.h"

namespace quorvanta {
namespace {

namespace fs = std::filesystem;

// A compressed file that is, or expands to, more than this is not read only
// to see whether the arguments were swapped.
constexpr std::uint64_t kLargestPatchToProbe = 64u << 20;

// Ends the run with `line` (already in the command-line form) and status 1;
// outputs not committed are discarded.
[[noreturn]] void fail(const std::string& line) { fatal_text(line); }

// Both callers here pass an empty subject, as their messages are not about one file alone.
[[noreturn]] void fail(std::string_view subject, std::string_view what, int system_error = 0) {
  fail(cli_message(subject, what, system_error));
}

// Compares the exact text, so any other spelling of a path is taken as a file.
bool is_stream(const std::string& path) { return path == kStandardStream; }

InputSpec input_spec(const std::string& path) {
  return is_stream(path) ? InputSpec::standard_input() : InputSpec::file(path);
}

OutputSpec output_spec(const std::string& path) {
  return is_stream(path) ? OutputSpec::standard_output() : OutputSpec::file(path);
}

// Standard output is shown by kStdoutName, not by the argument that chose it.
std::string shown_output(const std::string& path) { return cli_shown(is_stream(path) ? kStdoutName : path); }

// What the create job tells, as -v and the terminal decide.
class CliBuildEvents final : public JobEvents {
 public:
  // Only a reference is kept, so the console must outlive the job that tells these events.
  explicit CliBuildEvents(CliConsole& console) : console_(console) {}
  void phase(BuildPhase phase) override {
    if (console_.verbose()) console_.write(build_phase_text(phase));
  }
  // Passed on whatever -v says; only the phase lines above depend on it.
  void progress(std::int32_t percent) override { console_.progress(percent); }
  void built() override { console_.end_progress(); }

 private:
  CliConsole& console_;
};

// Points at a string of the parsed options and does not own it, so it must not outlive them.
struct Argument {
  const std::string* path;
  const char* role;  // "OLD", "NEW", "PATCH"
};

// True when the file at `path` reads as a patch, plain or compressed.
bool looks_like_patch(const std::string& path) { return !is_stream(path) && patch_probe(path, kLargestPatchToProbe); }

// When a file given as OLD or NEW is a patch and `patch`, given as PATCH, is
// not one, the arguments were most likely given in another order: says so,
// with the order, instead of what the caller would have said.
void refuse_if_swapped(const CliOptions& options, const std::vector<Argument>& others, const Argument& patch) {
  // The first of the others that reads as a patch ends the run. When none does, this returns and
  // the caller goes on with its own error.
  for (const Argument& other : others) {
    if (!looks_like_patch(*other.path)) continue;
    std::error_code ignored;
    // symlink_status looks at the link itself, so a dangling link counts as existing. With the
    // error code given, a failed lookup does not throw but counts as not existing.
    const bool exists = fs::exists(fs::symlink_status(platform::file_system_path(*patch.path), ignored));
    const std::string command = options.command == CliCommand::create ? "create" : "apply";
    fail("", "the files look swapped: " + cli_shown(*other.path) + " (given as " + other.role + ") is a patch and " +
                 cli_shown(*patch.path) + " (given as PATCH) " + (exists ? "is not" : "does not exist") +
                 "; the order is: quorvanta " + command + " OLD NEW PATCH");
  }
}

// Opens a job's files with `open`. The refusals that most often come of
// arguments given in another order (an output that exists, without -f; a
// patch that does not exist or is not one) first look whether OLD or NEW is
// the patch.
template <typename Open>
auto opened(const CliOptions& options, const Argument& output, Open open) {
  // Create and apply both keep their paths in the order OLD, NEW, PATCH, whichever is the output.
  // All three must be there, so info, which has only a patch, does not come through here.
  const Argument old_arg{&options.paths[0], "OLD"};
  const Argument new_arg{&options.paths[1], "NEW"};
  const Argument patch_arg{&options.paths[2], "PATCH"};
  try {
    return open();
  } catch (const Error& error) {
    const std::string& patch = *patch_arg.path;
    std::error_code ignored;
    // The error must be about the patch itself. A failed open counts only when nothing is found at
    // the path: a patch that is there but cannot be opened keeps its own error, which tells more
    // than a guess about the order.
    const bool patch_refused = !is_stream(patch) && error.subject() == patch &&
                               ((error.detail() == ErrorDetail::open_failed &&
                                 !fs::exists(fs::symlink_status(platform::file_system_path(patch), ignored))) ||
                                error.code() == ErrorCode::not_a_patch || error.detail() == ErrorDetail::patch_too_big);
    // Take "apply P OLD NEW", with P the patch. OLD lands in the place of NEW and exists, so
    // without -f the output is refused. The file in the place of PATCH is no patch and P, in the
    // place of OLD, is one, so the order is explained. If the file given as PATCH does read as a
    // patch, the arguments are taken to be in order and the plain refusal stands.
    if (error.detail() == ErrorDetail::output_exists && error.subject() == *output.path) {
      if (!looks_like_patch(patch)) refuse_if_swapped(options, {old_arg, new_arg}, patch_arg);
    } else if (patch_refused && options.command == CliCommand::apply) {
      // Apply only: create writes PATCH and does not read it as a patch.
      refuse_if_swapped(options, {old_arg, new_arg}, patch_arg);
    }
    // Rethrows the same Error, with its code and subject unchanged, for cli_run to word.
    throw;
  }
}

// --- create ---------------------------------------------------------------

[[noreturn]] void run_create(const CliOptions& options, CliConsole& console) {
  const std::string& patch_path = options.paths[2];
  const CreateRequest request{input_spec(options.paths[0]), input_spec(options.paths[1]), output_spec(patch_path),
                              OutputRules{options.force}};
  // For create the output is PATCH itself, so opened gets the same path as output and as patch.
  CreateFiles files = opened(options, Argument{&patch_path, "PATCH"}, [&] { return create_open(request); });
  CreateOptions create;
  create.checksum = options.checksum;
  create.verify = options.verify;
  create.refuse_unrelated = options.refuse_unrelated;
  create.container = options.gzip ? PatchContainer::gzip : PatchContainer::plain;
  create.threads = options.threads;
  create.take_times = options.stats;
  // Empty stands for a plain patch, and the messages below then leave the container out.
  const std::string stored_as = create.container == PatchContainer::plain ? "" : container_name(create.container);
  if (console.verbose()) {
    console.write("old file: " + cli_shown(files.old_file.name()) + "\nnew file: " + cli_shown(files.new_file.name()) +
                  "\npatch: " + cli_shown(patch_path) + (stored_as.empty() ? "\n" : " (" + stored_as + ")\n"));
  }
  CliBuildEvents events(console);
  const CreateOutcome outcome = create_run(files, create, events);
  if (options.stats) {
    // Asked for by name, so shown even with -q.
    const BuildTimes& build = outcome.times.build;
    const std::string line = format_text(
        "phase times (s): index %.3f, load %.3f, walk %.3f, emission %.3f, verification %.3f, commit %.3f\n",
        build.index, build.load, build.walk, build.emission, outcome.times.verification, outcome.times.commit);
    // Goes straight to stderr, past the console, so it cannot mix with a patch written to standard
    // output.
    std::fputs(line.c_str(), stderr);
  }
  const std::uint64_t new_size = outcome.build.new_size;
  // A note, not a failure: create_run has returned by now and the run still ends through
  // finish_process.
  if (outcome.build.copy_count == 0 && !console.quiet()) {
    console.write(cli_message("", "the files have nothing in common; the patch carries the whole new file (" +
                                      std::to_string(new_size) + " bytes)"));
  }
  if (console.summaries()) {
    // The percentage sets the stored patch against the new file: 250 bytes stored for a new file
    // of 1000 are a quarter.
    const std::uint64_t stored = outcome.stored_size;
    console.write("Created " + shown_output(patch_path) + ": " + std::to_string(stored) + " bytes, " +
                  cli_percent(stored, new_size) + " of the new file" + (stored_as.empty() ? "" : ", " + stored_as) +
                  (options.checksum ? ", with checksums" : "") + (options.verify ? ", verified" : "") + ".\n");
  }
  finish_process();
}

// --- apply ----------------------------------------------------------------

[[noreturn]] void run_apply(const CliOptions& options, CliConsole& console) {
  const std::string& new_path = options.paths[1];
  // The command line gives OLD NEW PATCH but the request takes old, patch, new, hence the indexes
  // 0, 2, 1.
  const ApplyRequest request{input_spec(options.paths[0]), input_spec(options.paths[2]), output_spec(new_path),
                             OutputRules{options.force}, options.require_checksum};
  ApplyFiles files = opened(options, Argument{&new_path, "NEW"}, [&] { return apply_open(request); });
  const Trailer& trailer = files.patch.trailer;
  if (console.verbose()) {
    const bool plain = files.patch.container == PatchContainer::plain;
    // The recorded names are only shown. The file is written to the path given as NEW, whatever
    // the patch calls it.
    console.write("patch: " + cli_shown(files.patch.name()) +
                  (plain ? "" : " (" + std::string(container_name(files.patch.container)) + ")") +
                  "\nrecorded names: " + cli_shown(trailer.old_name) + " -> " + cli_shown(trailer.new_name) +
                  "\nold file: " + cli_shown(files.old_file.name()) + "\nnew file: " + shown_output(new_path) + "\n");
  }
  // Copied before the job runs, so that the messages below do not rest on what apply_run leaves in
  // files.
  const std::string patch_name = files.patch.name();
  const RecordedChecksums recorded = trailer.checksums;
  const std::int32_t old_size = trailer.old_size;
  // The base class itself is the listener, so the console gets no phase lines or percentages from
  // apply.
  JobEvents quiet;
  const ApplyOutcome outcome = apply_run(files, quiet);
  // One recorded checksum is enough to leave the note out. With neither, the old size decides the
  // wording, and 0 is read as no size recorded.
  if (!recorded.old_crc && !recorded.new_crc && !console.quiet()) {
    console.write(cli_message(patch_name, old_size != 0
                                              ? "records no checksums: the result was checked only against the old "
                                                "file's size"
                                              : "records no checksums and no old size: the result was not checked"));
  }
  if (console.summaries()) {
    // Only a checksum of the new file earns these words. With just the old file's recorded,
    // neither they nor the note above appear.
    console.write("Rebuilt " + shown_output(new_path) + ": " + std::to_string(outcome.new_size) + " bytes" +
                  (recorded.new_crc ? ", checked against the recorded CRC-32" : "") + ".\n");
  }
  finish_process();
}

// --- info -----------------------------------------------------------------

[[noreturn]] void run_info(const CliOptions& options) {
  // What info says goes to standard output too: never onto the patch.
  const InputSpec patch_spec = input_spec(options.paths[0]);
  stdout_check(OutputSpec::standard_output(), {&patch_spec});
  PatchInput patch = patch_open(input_open(patch_spec));
  // The records are counted from the plain patch at hand.
  patch_hold(patch);
  patch_read_trailer(patch);
  // Needs both steps before it: the plain patch must be held, as plain() is dereferenced, and the
  // trailer read, as records_end tells where the counting stops.
  PatchStats stats = patch_stats(*patch.plain(), patch.trailer.records_end);
  PatchInfo info;
  info.patch_path = patch.name();
  info.old_name = patch.trailer.old_name;
  info.new_name = patch.trailer.new_name;
  info.old_size = patch.trailer.old_size;
  info.old_crc = patch.trailer.checksums.old_crc;
  // The new file's length comes from the checksums, while the old size is a field of the trailer
  // itself.
  info.new_length = patch.trailer.checksums.new_length;
  info.new_crc = patch.trailer.checksums.new_crc;
  info.copy_records = stats.copy_records;
  info.copy_bytes = stats.copy_bytes;
  info.literal_records = stats.literal_records;
  info.literal_bytes = stats.literal_bytes;
  info.patch_size = patch.stored_size;
  info.plain_size = patch.plain_size;
  info.gzip = patch.container == PatchContainer::gzip;
  // The whole text is made before any of it is written, so a patch that fails to read leaves
  // standard output empty.
  const std::string text = options.json ? patch_info_json(info) : patch_info_text(info);
  int error = 0;
  if (!platform::stdout_write(text.data(), text.size(), error)) {
    throw_error(ErrorCode::cant_write, ErrorDetail::stdout_write_failed, kStdoutName, error);
  }
  finish_process();
}

}  // namespace

// Does not return normally: a runner ends the process, or fail does. Only Error is caught, so
// other exceptions pass to the caller.
void cli_run(const CliOptions& options, CliConsole& console) {
  try {
    switch (options.command) {
      // The cases need no break because the runners are [[noreturn]]. One that returned would run
      // on into the next command.
      case CliCommand::create: run_create(options, console);
      case CliCommand::apply: run_apply(options, console);
      case CliCommand::info: run_info(options);
      case CliCommand::help:
      case CliCommand::version: break;
    }
  } catch (const Error& error) {
    // The second argument is the role of the command's output: NEW for apply, otherwise PATCH.
    fail(cli_error_message(error, options.command == CliCommand::apply ? "NEW" : "PATCH"));
  }
  // Help and version end here, as this function has no work for them.
  fail("", "nothing to do");
}

}  // namespace quorvanta
