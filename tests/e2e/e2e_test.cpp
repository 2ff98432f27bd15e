// The real programs, driven as a script drives them: one line of standard
// input per file choice, one character per wait for Enter. Each run takes
// some seconds of the program's own pauses, so each case is its own test
// and the cases run side by side.
#include <gtest/gtest.h>

#include <random>

#include "program_run.h"
#include "support/temp_dir.h"

namespace quorvanta {
namespace {

using testing::Bytes;
using testing::lines_of;
using testing::program_path;
using testing::run_with_input;
using testing::TempDir;

// An old file of 1000 bytes without the byte FF, and a new file of 50 bytes
// FF followed by the whole old file: one literal record, one copy record and
// a final literal record of the old file's last byte.
struct Fixture {
  Bytes old_bytes;
  Bytes new_bytes;
  Bytes patch;
};

Fixture prefixed_copy() {
  Fixture fixture;
  std::mt19937 random(2024);
  for (int i = 0; i < 1000; ++i) fixture.old_bytes.push_back(static_cast<unsigned char>(random() % 255));
  fixture.new_bytes.assign(50, 0xFF);
  fixture.new_bytes.insert(fixture.new_bytes.end(), fixture.old_bytes.begin(), fixture.old_bytes.end());
  fixture.patch = {0x02, 0x32};
  fixture.patch.insert(fixture.patch.end(), 50, 0xFF);
  fixture.patch.insert(fixture.patch.end(), {0x13, 0x00, 0xE7, 0x03, 0x00, 0x01, 0x00, 0x00, 0x00});
  fixture.patch.push_back(fixture.old_bytes.back());
  std::string trailer = "Quorvanta|old.bin|new.bin|1000|31   ";
  fixture.patch.insert(fixture.patch.end(), trailer.begin(), trailer.end());
  return fixture;
}

// A patch written by hand: the literal "HEAD", then a copy of the old file's
// first 16 bytes, then the trailer.
Bytes small_patch(const std::string& old_name, const std::string& new_name, int old_size) {
  std::string text = "Quorvanta|" + old_name + "|" + new_name + "|" + std::to_string(old_size) + "|";
  std::string length = std::to_string(text.size());
  length.resize(5, ' ');
  return testing::to_bytes(std::string("\x02\x04HEAD\x0b\x00\x10", 9) + text + length);
}

const std::string kOld20 = "0123456789abcdefghij";

TEST(EndToEnd, CreateThenApplyUnderBothNamesGivesTheNewFileBack) {
  Fixture fixture = prefixed_copy();
  TempDir maker;
  testing::write_file(maker.file("old.bin"), fixture.old_bytes);
  testing::write_file(maker.file("new.bin"), fixture.new_bytes);

  // An empty line takes the proposed name "Patch"; the last line feed is
  // the Enter that ends the run.
  auto created = run_with_input(program_path("create.exe"), maker.path().string(), "old.bin\nnew.bin\n\n\n");
  EXPECT_EQ(created.status, 0);
  EXPECT_EQ(created.standard_output, "");
  EXPECT_EQ(lines_of(created.error_output), (std::vector<std::string>{
                                                "Quorvanta - This will CREATE a patch...",
                                                "",
                                                "Select the Original Version of the file...",
                                                "base file: old.bin",
                                                "Select the New version of the file...",
                                                "new file: new.bin",
                                                "Select the 'patch' file to be created...",
                                                "patch file: Patch",
                                                "Building indexes...",
                                                "Loading files to memory...",
                                                "Analysing...",
                                                "\r1%\r2%\r3%\r4%\r99%",
                                                "Patch Creation Complete",
                                            }));
  ASSERT_EQ(testing::read_file(maker.file("Patch")), fixture.patch);

  // Somewhere else, with only the old file and the patch: two empty lines
  // take the two names the patch recorded.
  TempDir user;
  testing::write_file(user.file("old.bin"), fixture.old_bytes);
  testing::write_file(user.file("Patch"), fixture.patch);
  auto applied = run_with_input(program_path("apply.exe"), user.path().string(), "Patch\n\n\n\n");
  EXPECT_EQ(applied.status, 0);
  EXPECT_EQ(applied.standard_output, "");
  EXPECT_EQ(lines_of(applied.error_output), (std::vector<std::string>{
                                                "Quorvanta - This will APPLY a patch...",
                                                "",
                                                "Select the Patch file to be applied..",
                                                "",
                                                "This Patch was generated from...",
                                                " -> orig-file \"old.bin\"",
                                                " ->  new-file \"new.bin\"",
                                                "",
                                                "patching from: Patch",
                                                "Select the Original-Version file from which this patch was created...",
                                                "based from: old.bin.",
                                                "Select the New-version File to Create...",
                                                "saving to: new.bin.",
                                                "",
                                                "Patching complete.",
                                            }));
  EXPECT_EQ(testing::read_file(user.file("new.bin")), fixture.new_bytes);
  EXPECT_EQ(user.entries(), (std::vector<std::string>{"Patch", "new.bin", "old.bin"}));
}

TEST(EndToEnd, ApplyingOverTheOldFileItselfUpdatesItInPlace) {
  // A patch that records the same name twice proposes the old file as the
  // new one: taking both proposals must rebuild it, not empty it first.
  TempDir dir;
  testing::write_file(dir.file("Patch"), small_patch("data.bin", "data.bin", 20));
  testing::write_file(dir.file("data.bin"), kOld20);
  auto run = run_with_input(program_path("apply.exe"), dir.path().string(), "Patch\n\n\n\n");
  EXPECT_EQ(run.status, 0) << run.error_output;
  EXPECT_NE(run.error_output.find("saving to: data.bin.\n"), std::string::npos);
  EXPECT_EQ(testing::read_file(dir.file("data.bin")), testing::to_bytes("HEAD0123456789abcdef"));
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"Patch", "data.bin"}));
}

TEST(EndToEnd, FilesWithNothingInCommonLeaveAnExistingPatchAlone) {
  TempDir dir;
  testing::write_file(dir.file("old.bin"), std::string(3000, 'a'));
  testing::write_file(dir.file("new.bin"), std::string(3000, 'b'));
  testing::write_file(dir.file("Patch"), "an older patch, kept");
  auto run = run_with_input(program_path("create.exe"), dir.path().string(), "old.bin\nnew.bin\n\n\n");
  EXPECT_EQ(run.status, 1);
  std::vector<std::string> lines = lines_of(run.error_output);
  ASSERT_FALSE(lines.empty());
  // The message follows the progress on its line.
  EXPECT_TRUE(lines.back().ends_with("These files have nothing much in common")) << run.error_output;
  EXPECT_EQ(run.error_output.find("Patch Creation Complete"), std::string::npos);
  EXPECT_EQ(testing::read_file(dir.file("Patch")), testing::to_bytes("an older patch, kept"));
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"Patch", "new.bin", "old.bin"}));
}

TEST(EndToEnd, AFileThatIsNotAPatchEndsTheRunAtOnce) {
  TempDir dir;
  testing::write_file(dir.file("notes.txt"), "Some notes, and no trailer at all.\n");
  auto run = run_with_input(program_path("apply.exe"), dir.path().string(), "notes.txt\n\n");
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(lines_of(run.error_output), (std::vector<std::string>{
                                            "Quorvanta - This will APPLY a patch...",
                                            "",
                                            "Select the Patch file to be applied..",
                                            "\"notes.txt\" is not a valid Quorvanta file.",
                                        }));
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"notes.txt"}));
}

TEST(EndToEnd, AnOldFileOfTheWrongSizeLeavesAnExistingNewFileAlone) {
  TempDir dir;
  testing::write_file(dir.file("Patch"), small_patch("old.bin", "new.bin", 20));
  testing::write_file(dir.file("old.bin"), kOld20.substr(0, 19));
  testing::write_file(dir.file("new.bin"), "the new file as it was");
  auto run = run_with_input(program_path("apply.exe"), dir.path().string(), "Patch\n\n\n\n");
  EXPECT_EQ(run.status, 1);
  std::vector<std::string> lines = lines_of(run.error_output);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2], "saving to: new.bin.");
  EXPECT_EQ(lines.back(), "'Old' file is different from the one used to create this patch");
  EXPECT_EQ(testing::read_file(dir.file("new.bin")), testing::to_bytes("the new file as it was"));
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"Patch", "new.bin", "old.bin"}));
}

TEST(EndToEnd, AScriptWithCrLfLineEndsRunsAsOneWithLineFeeds) {
  // A cancel and its wait, a failed open, a proposal taken and the last
  // wait: each CR LF is one line end, as on Windows.
  const std::string script = "\n\nmissing.bin\nold.bin\nnew.bin\n\n\n";
  std::string crlf;
  for (char c : script) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  Fixture fixture = prefixed_copy();
  std::vector<testing::ProgramResult> runs;
  std::vector<Bytes> patches;
  for (const std::string& input : {script, crlf}) {
    TempDir dir;
    testing::write_file(dir.file("old.bin"), fixture.old_bytes);
    testing::write_file(dir.file("new.bin"), fixture.new_bytes);
    runs.push_back(run_with_input(program_path("create.exe"), dir.path().string(), input));
    patches.push_back(testing::read_file(dir.file("Patch")));
  }
  EXPECT_EQ(runs[0].status, 0) << runs[0].error_output;
  EXPECT_EQ(runs[1].status, 0) << runs[1].error_output;
  EXPECT_EQ(runs[1].error_output, runs[0].error_output);
  EXPECT_EQ(patches[0], fixture.patch);
  EXPECT_EQ(patches[1], fixture.patch);
}

TEST(EndToEnd, AScriptedPathHoldingANulByteIsAFileThatCantBeOpened) {
  // Cut at the NUL it would open old.bin and record "old.bin\0x", a name
  // no reader of the patch accepts.
  Fixture fixture = prefixed_copy();
  TempDir dir;
  testing::write_file(dir.file("old.bin"), fixture.old_bytes);
  testing::write_file(dir.file("new.bin"), fixture.new_bytes);
  auto run = run_with_input(program_path("create.exe"), dir.path().string(),
                            std::string("old.bin\0x\nold.bin\nnew.bin\n\n\n", 28));
  EXPECT_EQ(run.status, 0) << run.error_output;
  std::vector<std::string> lines = lines_of(run.error_output);
  ASSERT_GE(lines.size(), 5u);
  EXPECT_EQ(lines[3], "Sorry, can't open that file.  Try again...");
  EXPECT_EQ(lines[4], "base file: old.bin");
  EXPECT_EQ(testing::read_file(dir.file("Patch")), fixture.patch);
}

TEST(EndToEnd, InputThatEndsInTheMiddleOfAPromptEndsTheRun) {
  TempDir dir;
  testing::write_file(dir.file("old.bin"), kOld20);
  auto run = run_with_input(program_path("create.exe"), dir.path().string(), "old.bin\n");
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(lines_of(run.error_output), (std::vector<std::string>{
                                            "Quorvanta - This will CREATE a patch...",
                                            "",
                                            "Select the Original Version of the file...",
                                            "base file: old.bin",
                                            "Select the New version of the file...",
                                            "Standard input ended before a file was chosen for \"Select "
                                            "New-version File\".",
                                        }));
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"old.bin"}));
}

}  // namespace
}  // namespace quorvanta
