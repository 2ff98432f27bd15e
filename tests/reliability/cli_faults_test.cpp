// `quorvanta create` and `quorvanta apply` with a fault injected at every
// file operation. Each faulted run is a real process (a fork of this one,
// running the command as the program's main does), so what is checked is
// what a script sees: the exit status, standard error, and the folder.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include "cli/cli_commands.h"
#include "cli/cli_console.h"
#include "cli/cli_options.h"
#include "common/output_file.h"
#include "fault_harness.h"
#include "frontend/process_setup.h"
#include "support/edited_pair.h"
#include "support/fake_console.h"

namespace quorvanta {
namespace {

using testing::Bytes;
using testing::EditedPair;
using testing::FakeConsole;
using testing::FaultScenario;
using testing::ProcessEnded;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// An old file with one frequent byte value, and a new file with a few runs
// of one value inserted.
const EditedPair& the_pair() {
  static const EditedPair pair = testing::edited_pair({.seed = 21,
                                                       .old_size = 40 * 1024 + 3,
                                                       .common_every = 5,
                                                       .common_value = 7,
                                                       .style = testing::EditStyle::scattered,
                                                       .longest_edit = 500,
                                                       .edits = 5,
                                                       .runs_of_one_value = true});
  return pair;
}

// As the program's main does; `keep_console`: under the console already
// installed (a fake one) instead of the program's own.
[[noreturn]] void run_command(const std::vector<std::string>& args, bool keep_console) {
  std::string error;
  std::optional<CliOptions> options = cli_parse(args, error);
  if (!options) {
    std::fprintf(stderr, "usage error in the test: %s\n", error.c_str());
    std::_Exit(3);
  }
  if (!keep_console) process_setup();
  CliConsole console(options->verbosity, false);
  if (!keep_console) console_install(&console);
  cli_run(*options, console);
}

// The command in this process under a fake console; its exit status.
int run_in_process(const std::vector<std::string>& args) {
  FakeConsole fake;
  int status = -1;
  try {
    run_command(args, true);
  } catch (const ProcessEnded& end) {
    status = end.status;
  }
  OutputFile::discard_all_pending();  // what the end of the process would do
  return status;
}

// A patch of the pair, made once by `quorvanta create` (with its checksum
// fields), so that the apply runs check the recorded CRC-32s too.
const Bytes& the_patch() {
  static const Bytes patch = [] {
    TempDir dir;
    write_file(dir.file("old.bin"), the_pair().old_bytes);
    write_file(dir.file("new.bin"), the_pair().new_bytes);
    run_in_process({"create", "-q", "--checksum", dir.file("old.bin"), dir.file("new.bin"), dir.file("p")});
    return read_file(dir.file("p"));
  }();
  return patch;
}

// Whether the patch at `patch_path` rebuilds the new file, applied by the
// command itself.
bool rebuilds_the_new_file(const TempDir& dir, const std::string& patch_path) {
  const std::string rebuilt = dir.file("check.rebuilt");
  bool right = run_in_process({"apply", "-q", "-f", dir.file("old.bin"), rebuilt, patch_path}) == 0 &&
               read_file(rebuilt) == the_pair().new_bytes;
  std::filesystem::remove(rebuilt);
  return right;
}

struct CliCase {
  const char* name;
  std::vector<std::string> options;
  bool apply;
  const char* output;
  bool exists;
};

void PrintTo(const CliCase& c, std::ostream* out) {
  *out << (c.apply ? "apply" : "create");
  for (const std::string& option : c.options) *out << " " << option;
  *out << " to " << (c.exists ? "the existing " : "a new ") << c.output;
}

FaultScenario cli_scenario(const CliCase& c) {
  FaultScenario scenario;
  scenario.name = std::string("quorvanta ") + (c.apply ? "apply" : "create") + " " + c.name;
  scenario.output_name = c.output;
  scenario.output_path_free = !c.exists;
  scenario.prepare = [c](const TempDir& dir) {
    write_file(dir.file("old.bin"), the_pair().old_bytes);
    write_file(dir.file("new.bin"), the_pair().new_bytes);
    if (c.apply) write_file(dir.file("given.patch"), the_patch());
  };
  auto command_line = [c](const TempDir& dir) {
    std::vector<std::string> args{c.apply ? "apply" : "create"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.push_back(dir.file("old.bin"));
    args.push_back(c.apply ? dir.file(c.output) : dir.file("new.bin"));
    args.push_back(c.apply ? dir.file("given.patch") : dir.file(c.output));
    return args;
  };
  scenario.run = [command_line](const TempDir& dir) { run_command(command_line(dir), true); };
  scenario.run_as_process = [command_line](const TempDir& dir) { run_command(command_line(dir), false); };
  scenario.output_is_right = [c](const TempDir& dir) {
    const std::string output = dir.file(c.output);
    return c.apply ? read_file(output) == the_pair().new_bytes : rebuilds_the_new_file(dir, output);
  };
  scenario.completion_messages = {"Created", "Rebuilt"};
  return scenario;
}

class CliFaults : public ::testing::TestWithParam<CliCase> {};

TEST_P(CliFaults, EveryFailedFileOperationEndsTheRunCleanly) {
  testing::run_with_every_fault(cli_scenario(GetParam()));
}

INSTANTIATE_TEST_SUITE_P(Commands, CliFaults,
                         ::testing::Values(CliCase{"ToANewPath", {}, false, "out.patch", false},
                                           CliCase{"OverAnExistingFile", {"-f"}, false, "out.patch", true},
                                           CliCase{
                                               "WithoutChecksums", {"-f", "--no-checksum"}, false, "out.patch", true},
                                           CliCase{"Compressed", {"-f", "-z"}, false, "out.patch", true},
                                           CliCase{"WithoutVerifying", {"-f", "--no-verify"}, false, "out.patch", true},
                                           CliCase{"ToANewPath", {}, true, "rebuilt.bin", false},
                                           CliCase{"OverAnExistingFile", {"-f"}, true, "rebuilt.bin", true},
                                           CliCase{"InPlace", {"-f"}, true, "old.bin", true}),
                         [](const ::testing::TestParamInfo<CliCase>& command) {
                           return std::string(command.param.apply ? "Apply" : "Create") + command.param.name;
                         });

}  // namespace
}  // namespace quorvanta
