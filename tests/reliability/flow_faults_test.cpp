// Both interactive flows, driven as a script drives them (one line per
// file on standard input), with a fault injected at every file operation.
#include <gtest/gtest.h>

#include "builder/patch_emitter.h"
#include "common/error.h"
#include "common/file_source.h"
#include "driver/flows.h"
#include "driver/line_chooser.h"
#include "fault_harness.h"
#include "patchfile/patch_applier.h"
#include "patchfile/trailer_reader.h"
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

// An old file and a new file made from it by a few edits: the patch has
// several copy and literal records.
const EditedPair& the_pair() {
  static const EditedPair pair = testing::edited_pair({.seed = 8,
                                                       .old_size = 48 * 1024 + 5,
                                                       .common_every = 7,
                                                       .common_value = 0,
                                                       .style = testing::EditStyle::scattered,
                                                       .longest_edit = 700,
                                                       .edits = 6,
                                                       .deletion_after = 5000});
  return pair;
}

// What `patch` rebuilds from `old_path`, through the apply engine; nothing
// when it is refused.
std::optional<Bytes> rebuild(const std::string& patch_path, const std::string& old_path, const TempDir& dir) {
  (void)dir;
  std::unique_ptr<FileSource> patch = FileSource::open(patch_path);
  std::unique_ptr<FileSource> old_file = FileSource::open(old_path);
  Trailer trailer;
  if (patch == nullptr || old_file == nullptr || trailer_read(*patch, trailer) != TrailerVerdict::accepted) {
    return std::nullopt;
  }
  MemorySink rebuilt;
  try {
    patch_apply(*old_file, *patch, trailer, rebuilt);
  } catch (const Error&) {
    return std::nullopt;
  }
  return testing::to_bytes(rebuilt.bytes());
}

// The patch of the pair, made once through the create engine.
const Bytes& the_patch() {
  static const Bytes made = [] {
    TempDir dir;
    write_file(dir.file("old.bin"), the_pair().old_bytes);
    write_file(dir.file("new.bin"), the_pair().new_bytes);
    std::unique_ptr<FileSource> old_file = FileSource::open(dir.file("old.bin"));
    std::unique_ptr<FileSource> new_file = FileSource::open(dir.file("new.bin"));
    MemorySink patch;
    BuildEvents quiet;
    patch_build(*old_file, *new_file, dir.file("old.bin"), dir.file("new.bin"), patch, quiet);
    return testing::to_bytes(patch.bytes());
  }();
  return made;
}

void prepare_pair(const TempDir& dir) {
  write_file(dir.file("old.bin"), the_pair().old_bytes);
  write_file(dir.file("new.bin"), the_pair().new_bytes);
}

FaultScenario create_flow(const std::string& patch_name) {
  FaultScenario scenario;
  scenario.name = "create mode, patch to " + patch_name;
  scenario.output_name = patch_name;
  scenario.prepare = prepare_pair;
  scenario.console_input = [patch_name](const TempDir& dir) {
    return dir.file("old.bin") + "\n" + dir.file("new.bin") + "\n" + dir.file(patch_name) + "\n\n";
  };
  scenario.run = [](const TempDir&) {
    PatchJob job;
    LineChooser chooser;
    run_create_mode(job, chooser);
  };
  // Not only a patch that rebuilds the new file: the very bytes every copy
  // of the tool makes for this pair.
  scenario.output_is_right = [patch_name](const TempDir& dir) {
    return read_file(dir.file(patch_name)) == the_patch() &&
           rebuild(dir.file(patch_name), dir.file("old.bin"), dir) == the_pair().new_bytes;
  };
  scenario.completion_messages = {"Patch Creation Complete"};
  return scenario;
}

FaultScenario apply_flow(const std::string& new_name) {
  FaultScenario scenario;
  scenario.name = "apply mode, rebuilt into " + new_name;
  scenario.output_name = new_name;
  scenario.prepare = [](const TempDir& dir) {
    write_file(dir.file("old.bin"), the_pair().old_bytes);
    write_file(dir.file("the.patch"), the_patch());
  };
  scenario.console_input = [new_name](const TempDir& dir) {
    return dir.file("the.patch") + "\n" + dir.file("old.bin") + "\n" + dir.file(new_name) + "\n\n";
  };
  scenario.run = [](const TempDir&) {
    PatchJob job;
    LineChooser chooser;
    run_apply_mode(job, chooser);
  };
  scenario.output_is_right = [new_name](const TempDir& dir) {
    return read_file(dir.file(new_name)) == the_pair().new_bytes;
  };
  scenario.completion_messages = {"Patching complete."};
  return scenario;
}

struct FlowCase {
  const char* name;
  FaultScenario (*make)(const std::string&);
  const char* output;
};

void PrintTo(const FlowCase& c, std::ostream* out) { *out << c.name << " to " << c.output; }

class FlowFaults : public ::testing::TestWithParam<FlowCase> {};

TEST_P(FlowFaults, EveryFailedFileOperationEndsTheRunCleanly) {
  testing::run_with_every_fault(GetParam().make(GetParam().output));
}

// Rebuilding the old file in place and writing the patch over the new file
// replace an input: nothing of it may be lost on any failure.
INSTANTIATE_TEST_SUITE_P(Flows, FlowFaults,
                         ::testing::Values(FlowCase{"CreateMode", create_flow, "out.patch"},
                                           FlowCase{"CreateModeOverItsNewFile", create_flow, "new.bin"},
                                           FlowCase{"ApplyMode", apply_flow, "rebuilt.bin"},
                                           FlowCase{"ApplyModeInPlace", apply_flow, "old.bin"}),
                         [](const ::testing::TestParamInfo<FlowCase>& flow) { return flow.param.name; });

}  // namespace
}  // namespace quorvanta
