// Whole runs on inputs at the edges: the smallest files, files at the 2 GiB
// limit, awkward names and paths, and standard input that ends at a prompt.
#include <gtest/gtest.h>

#include <filesystem>

#include "builder/patch_emitter.h"
#include "common/limits.h"
#include "common/memory_rule.h"
#include "common/output_file.h"
#include "driver/flows.h"
#include "driver/line_chooser.h"
#include "patchfile/patch_applier.h"
#include "patchfile/trailer_reader.h"
#include "script_flow.h"
#include "support/child_process.h"
#include "support/edited_pair.h"
#include "support/fake_console.h"
#include "support/temp_dir.h"

namespace quorvanta {
namespace {

using testing::Bytes;
using testing::ChildProcess;
using testing::FakeConsole;
using testing::FlowRun;
using testing::noise;
using testing::ProcessEnded;
using testing::read_file;
using testing::TempDir;
using testing::to_bytes;
using testing::write_file;

constexpr const char* kUserContent = "what the user had before the run\n";
constexpr const char* kNothingInCommon = "These files have nothing much in common\n";

std::string lines_of(std::initializer_list<std::string> paths) {
  std::string text;
  for (const std::string& path : paths) text += path + "\n";
  return text;
}

// --- the smallest files ----------------------------------------------------

// Old and new files of 0, 1, 16 and 17 bytes, the new one a prefix of the
// old one's bytes or the other way round. A copy needs 16 equal bytes and
// never covers the new file's last byte, so only 17 and 17 make a patch;
// every other pair has nothing in common and leaves the patch path alone.
TEST(SmallFiles, EveryPairOfSizesAroundTheBlockSize) {
  const Bytes bytes = noise(17, 1);
  int pairs = 0;
  for (std::size_t old_size : {0u, 1u, 16u, 17u}) {
    for (std::size_t new_size : {0u, 1u, 16u, 17u}) {
      SCOPED_TRACE("old " + std::to_string(old_size) + ", new " + std::to_string(new_size));
      ++pairs;
      TempDir dir;
      const Bytes old_bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(old_size));
      const Bytes new_bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(new_size));
      write_file(dir.file("old.bin"), old_bytes);
      write_file(dir.file("new.bin"), new_bytes);
      write_file(dir.file("out.patch"), std::string(kUserContent));
      FlowRun made = testing::run_script_flow(
          true, lines_of({dir.file("old.bin"), dir.file("new.bin"), dir.file("out.patch"), ""}));
      if (old_size < 17 || new_size < 17) {
        EXPECT_EQ(made.status, 1);
        EXPECT_EQ(made.last_message, kNothingInCommon);
        EXPECT_EQ(read_file(dir.file("out.patch")), to_bytes(kUserContent));
        EXPECT_EQ(dir.entries(), (std::vector<std::string>{"new.bin", "old.bin", "out.patch"}));
        continue;
      }
      ASSERT_EQ(made.status, 0) << made.transcript;
      FlowRun applied = testing::run_script_flow(
          false, lines_of({dir.file("out.patch"), dir.file("old.bin"), dir.file("rebuilt.bin"), ""}));
      EXPECT_EQ(applied.status, 0) << applied.transcript;
      EXPECT_EQ(read_file(dir.file("rebuilt.bin")), new_bytes);
    }
  }
  EXPECT_EQ(pairs, 16);
}

// --- standard input that ends at a prompt -------------------------------------

// A script that runs out of lines at any of the three prompts of either
// mode: the run ends through fatal saying which file was being chosen, and
// nothing is written. Out of input only at the final wait for Enter, the job
// is done and stays done.
TEST(InputEnds, AtEveryPromptOfBothModesNothingIsWritten) {
  struct Mode {
    bool create;
    std::vector<std::string> names;  // the three files, in prompt order
    std::vector<std::string> titles;
    const char* output;
  };
  const Mode modes[] = {
      {true,
       {"old.bin", "new.bin", "out.patch"},
       {"Select Original-version File", "Select New-version File", "Select Patch File to Create"},
       "out.patch"},
      {false,
       {"given.patch", "old.bin", "rebuilt.bin"},
       {"Select Patch File", "Select Original-version File", "Select New-version File"},
       "rebuilt.bin"},
  };
  const Bytes old_bytes = noise(5000, 2);
  Bytes new_bytes = old_bytes;
  new_bytes.insert(new_bytes.begin() + 2500, 40, 0x33);
  Bytes patch;
  {
    TempDir dir;
    write_file(dir.file("old.bin"), old_bytes);
    write_file(dir.file("new.bin"), new_bytes);
    ASSERT_EQ(
        testing::run_script_flow(true, lines_of({dir.file("old.bin"), dir.file("new.bin"), dir.file("p"), ""})).status,
        0);
    patch = read_file(dir.file("p"));
  }
  for (const Mode& mode : modes) {
    for (std::size_t given = 0; given <= 3; ++given) {
      for (bool cut_mid_line : {false, true}) {
        if (given == 3 && cut_mid_line) continue;
        SCOPED_TRACE(std::string(mode.create ? "create" : "apply") + ", lines given: " + std::to_string(given) +
                     (cut_mid_line ? " and half a line" : ""));
        TempDir dir;
        write_file(dir.file("old.bin"), old_bytes);
        write_file(dir.file("new.bin"), new_bytes);
        write_file(dir.file("given.patch"), patch);
        write_file(dir.file(mode.output), std::string(kUserContent));
        const std::vector<std::string> before = dir.entries();
        std::string input;
        for (std::size_t i = 0; i < given; ++i) input += dir.file(mode.names[i]) + "\n";
        // Half a line still counts as a line: at an input's prompt it names
        // a file that isn't there, and the prompt asks again into the end
        // of input; at the output's prompt it is the path chosen.
        if (cut_mid_line) input += dir.file("half-a-na");
        FlowRun run = testing::run_script_flow(mode.create, input);
        if (given == 3 || (given == 2 && cut_mid_line)) {
          EXPECT_EQ(run.status, 0) << run.transcript;
          EXPECT_EQ(read_file(dir.file(mode.output)) == to_bytes(kUserContent), cut_mid_line);
          EXPECT_EQ(std::filesystem::exists(dir.file("half-a-na")), cut_mid_line);
          continue;
        }
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.last_message,
                  "Standard input ended before a file was chosen for \"" + mode.titles[given] + "\".\n");
        EXPECT_EQ(run.transcript.find("complete"), std::string::npos);
        EXPECT_EQ(dir.entries(), before);
        EXPECT_EQ(read_file(dir.file(mode.output)), to_bytes(kUserContent));
      }
    }
  }
}

// --- names and paths ------------------------------------------------------

// The trailer text of a patch (without its length field).
std::string trailer_text_of(const Bytes& patch) {
  std::string tail(patch.end() - 5, patch.end());
  std::size_t length = std::stoul(tail);
  return std::string(patch.end() - 5 - static_cast<std::ptrdiff_t>(length), patch.end() - 5);
}

// File names with the trailer's separator, with control bytes, and as long
// as the file system allows: the patch records a name that reads back as
// one field, so the old size is still checked, and the console shows the
// names without their control bytes.
TEST(Names, AwkwardFileNamesStillMakePatchesThatCheckTheOldFile) {
  struct Case {
    const char* what;
    std::string name;
    std::string recorded;  // what the trailer holds
    std::string shown;     // what the apply-mode console shows
  };
  const std::string longest(255, 'n');
  const Case cases[] = {
      {"separator", "v2|final.bin", "v2_final.bin", "v2_final.bin"},
      {"control bytes", "a\x1b[2J\tb\x7f", "a\x1b[2J\tb\x7f", "a?[2J?b?"},
      {"longest name", longest, longest, longest},
  };
  const Bytes old_bytes = noise(3000, 3);
  Bytes new_bytes = old_bytes;
  new_bytes.insert(new_bytes.begin() + 1000, 64, 0x44);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    write_file(dir.file(c.name), old_bytes);
    write_file(dir.file("new.bin"), new_bytes);
    FlowRun made =
        testing::run_script_flow(true, lines_of({dir.file(c.name), dir.file("new.bin"), dir.file("out.patch"), ""}));
    ASSERT_EQ(made.status, 0) << made.transcript;
    EXPECT_EQ(trailer_text_of(read_file(dir.file("out.patch"))),
              "Quorvanta|" + c.recorded + "|new.bin|" + std::to_string(old_bytes.size()) + "|");

    FlowRun applied = testing::run_script_flow(
        false, lines_of({dir.file("out.patch"), dir.file(c.name), dir.file("rebuilt.bin"), ""}));
    ASSERT_EQ(applied.status, 0) << applied.transcript;
    EXPECT_EQ(read_file(dir.file("rebuilt.bin")), new_bytes);
    EXPECT_NE(applied.transcript.find("-> orig-file \"" + c.shown + "\""), std::string::npos) << applied.transcript;

    // The old size survived the name: an old file one byte short is refused.
    write_file(dir.file("short.bin"), Bytes(old_bytes.begin(), old_bytes.end() - 1));
    FlowRun refused = testing::run_script_flow(
        false, lines_of({dir.file("out.patch"), dir.file("short.bin"), dir.file("rebuilt.bin"), ""}));
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.last_message, "'Old' file is different from the one used to create this patch\n");
  }
}

// A path of a path field's 1023 bytes is taken; one of 1024 is a cancel
// (the prompt asks again), and nothing is written there.
TEST(Names, PathsOf1023And1024Bytes) {
  TempDir dir;
  // Folders nested until a file name inside reaches the wanted length.
  auto path_of_length = [&](std::size_t length) {
    std::string path = dir.path().string();
    while (length - path.size() > 201) {
      path += "/" + std::string(200, 'd');
      std::filesystem::create_directories(path);
    }
    return path + "/" + std::string(length - path.size() - 1, 'p');
  };
  const Bytes old_bytes = noise(3000, 4);
  const Bytes new_bytes(old_bytes.begin() + 100, old_bytes.end());
  write_file(dir.file("old.bin"), old_bytes);
  write_file(dir.file("new.bin"), new_bytes);
  const std::string fits = path_of_length(1023);
  const std::string too_long = path_of_length(1024);
  ASSERT_EQ(fits.size(), 1023u);
  ASSERT_EQ(too_long.size(), 1024u);

  FlowRun made = testing::run_script_flow(true, lines_of({dir.file("old.bin"), dir.file("new.bin"), fits, ""}));
  ASSERT_EQ(made.status, 0) << made.transcript;
  EXPECT_TRUE(std::filesystem::exists(fits));

  // The cancel's "Hit Enter" takes the one character after the long line.
  FlowRun cancelled = testing::run_script_flow(
      true, lines_of({dir.file("old.bin"), dir.file("new.bin"), too_long, "", dir.file("short.patch"), ""}));
  ASSERT_EQ(cancelled.status, 0) << cancelled.transcript;
  EXPECT_NE(cancelled.transcript.find("Hit Enter to try again"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(too_long));
  EXPECT_EQ(read_file(dir.file("short.patch")), read_file(fits));
}

// --- files at the 2 GiB limit ---------------------------------------------------

constexpr std::uint64_t kLargest = kMaxFileSize - 1;  // 2 GiB - 1

bool trial_allocation_fails(std::size_t) { return false; }

// An old file of 2 GiB - 1 is patched from, its last bytes included. (The
// old-file cache is held to its 12 MiB geometry, which gives the same patch,
// so that the test does not need 2 GiB of memory.)
TEST(LargeFiles, AnOldFileOf2GiBMinusOneIsHandled) {
  TempDir dir;
  const Bytes tail = noise(4096, 5);
  testing::write_sparse_file(dir.file("old.bin"), kLargest, tail);
  Bytes new_bytes = noise(100, 6);
  new_bytes.insert(new_bytes.end(), tail.begin(), tail.end());
  write_file(dir.file("new.bin"), new_bytes);

  FlowRun made;
  {
    ScopedTrialAllocation chunked(trial_allocation_fails);
    made =
        testing::run_script_flow(true, lines_of({dir.file("old.bin"), dir.file("new.bin"), dir.file("out.patch"), ""}));
  }
  ASSERT_EQ(made.status, 0) << made.transcript;
  EXPECT_NE(trailer_text_of(read_file(dir.file("out.patch"))).find("|2147483647|"), std::string::npos);

  FlowRun applied = testing::run_script_flow(
      false, lines_of({dir.file("out.patch"), dir.file("old.bin"), dir.file("rebuilt.bin"), ""}));
  ASSERT_EQ(applied.status, 0) << applied.transcript;
  EXPECT_EQ(read_file(dir.file("rebuilt.bin")), new_bytes);
}

// A new file of 2 GiB - 1 gets a patch that rebuilds exactly that many
// bytes; one byte more and it is refused before anything is written. Run as
// the real quorvanta: without --no-verify it would rebuild 2 GiB to check.
TEST(LargeFiles, ANewFileOf2GiBMinusOneIsHandledAnd2GiBRefused) {
  const std::string quorvanta = testing::program_path("quorvanta");
  for (std::uint64_t size : {kLargest, kLargest + 1}) {
    TempDir dir;
    write_file(dir.file("old.bin"), Bytes(65536, 0));
    testing::write_sparse_file(dir.file("new.bin"), size);
    ChildProcess create(
        {quorvanta, "create", "-q", "--no-verify", dir.file("old.bin"), dir.file("new.bin"), dir.file("out.patch")});
    ChildProcess::Ending ending = create.wait();
    if (size == kLargest) {
      ASSERT_EQ(ending.status, 0) << create.errors();
      ChildProcess info({quorvanta, "info", dir.file("out.patch")});
      ASSERT_EQ(info.wait().status, 0);
      EXPECT_NE(info.output().find("rebuilds:        2147483647 bytes"), std::string::npos) << info.output();
    } else {
      EXPECT_EQ(ending.status, 1);
      EXPECT_NE(create.errors().find(dir.file("new.bin") + ": 2 GiB or larger"), std::string::npos) << create.errors();
      EXPECT_EQ(dir.entries(), (std::vector<std::string>{"new.bin", "old.bin"}));
    }
  }
}

}  // namespace
}  // namespace quorvanta
