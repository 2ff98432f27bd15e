// The real programs, driven as a script drives them: one line of standard
// input per file choice, one character per wait for Enter. Each run takes
// some seconds of the program's own pauses, so each case is its own test
// and the cases run side by side.
//
// What a run shows on standard error is compared byte for byte with its
// transcript, transcripts/NAME.txt beside this file. After a deliberate
// change of what the programs show, rewrite the transcripts with
//   QUORVANTA_UPDATE_TRANSCRIPTS=1 ctest --test-dir build -R EndToEnd
// and review them with git diff like any other change.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

#include "support/child_process.h"
#include "support/temp_dir.h"
#include "support/zlib_reference.h"
#ifdef QUORVANTA_HAVE_LZMA
#include "support/lzma_reference.h"
#endif

namespace quorvanta {
namespace {

using testing::Bytes;
using testing::ChildOptions;
using testing::program_path;
using testing::ProgramRun;
using testing::TempDir;

// One of the two interactive programs (argv[0] selects the mode), started
// in `dir` with `input` as its whole standard input.
ProgramRun run_in(const TempDir& dir, const std::string& program, const std::string& input) {
  ChildOptions options;
  options.folder = dir.path().string();
  return testing::run_program({program_path(program)}, input, options);
}

bool updating_transcripts() {
  const char* update = std::getenv("QUORVANTA_UPDATE_TRANSCRIPTS");
  return update != nullptr && std::string(update) == "1";
}

// `shown` against the transcript `name`, exactly; or, when updating, the
// transcript rewritten with it.
void expect_transcript(const std::string& name, const std::string& shown) {
  const std::string path = std::string(QUORVANTA_TRANSCRIPTS) + "/" + name + ".txt";
  if (updating_transcripts()) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << shown;
    return;
  }
  std::ifstream file(path, std::ios::binary);
  ASSERT_TRUE(file) << "no transcript " << name << ".txt; write it with QUORVANTA_UPDATE_TRANSCRIPTS=1";
  std::ostringstream expected;
  expected << file.rdbuf();
  EXPECT_EQ(shown, expected.str()) << "standard error differs from transcripts/" << name << ".txt";
}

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
  ProgramRun created = run_in(maker, "create.exe", "old.bin\nnew.bin\n\n\n");
  EXPECT_EQ(created.status, 0);
  EXPECT_EQ(created.output, "");
  expect_transcript("create-with-the-proposed-patch-name", created.errors);
  ASSERT_EQ(testing::read_file(maker.file("Patch")), fixture.patch);

  // Somewhere else, with only the old file and the patch: two empty lines
  // take the two names the patch recorded.
  TempDir user;
  testing::write_file(user.file("old.bin"), fixture.old_bytes);
  testing::write_file(user.file("Patch"), fixture.patch);
  ProgramRun applied = run_in(user, "apply.exe", "Patch\n\n\n\n");
  EXPECT_EQ(applied.status, 0);
  EXPECT_EQ(applied.output, "");
  expect_transcript("apply-under-the-recorded-names", applied.errors);
  EXPECT_EQ(testing::read_file(user.file("new.bin")), fixture.new_bytes);
  EXPECT_EQ(user.entries(), (std::vector<std::string>{"Patch", "new.bin", "old.bin"}));
}

TEST(EndToEnd, ApplyingOverTheOldFileItselfUpdatesItInPlace) {
  // A patch that records the same name twice proposes the old file as the
  // new one: taking both proposals must rebuild it, not empty it first.
  TempDir dir;
  testing::write_file(dir.file("Patch"), small_patch("data.bin", "data.bin", 20));
  testing::write_file(dir.file("data.bin"), kOld20);
  ProgramRun run = run_in(dir, "apply.exe", "Patch\n\n\n\n");
  EXPECT_EQ(run.status, 0) << run.errors;
  expect_transcript("apply-over-the-old-file", run.errors);
  EXPECT_EQ(testing::read_file(dir.file("data.bin")), testing::to_bytes("HEAD0123456789abcdef"));
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"Patch", "data.bin"}));
}

TEST(EndToEnd, FilesWithNothingInCommonLeaveAnExistingPatchAlone) {
  TempDir dir;
  testing::write_file(dir.file("old.bin"), std::string(3000, 'a'));
  testing::write_file(dir.file("new.bin"), std::string(3000, 'b'));
  testing::write_file(dir.file("Patch"), "an older patch, kept");
  ProgramRun run = run_in(dir, "create.exe", "old.bin\nnew.bin\n\n\n");
  EXPECT_EQ(run.status, 1);
  // The message follows the progress on its line.
  expect_transcript("create-from-files-with-nothing-in-common", run.errors);
  EXPECT_EQ(testing::read_file(dir.file("Patch")), testing::to_bytes("an older patch, kept"));
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"Patch", "new.bin", "old.bin"}));
}

TEST(EndToEnd, AFileThatIsNotAPatchEndsTheRunAtOnce) {
  TempDir dir;
  testing::write_file(dir.file("notes.txt"), "Some notes, and no trailer at all.\n");
  ProgramRun run = run_in(dir, "apply.exe", "notes.txt\n\n");
  EXPECT_EQ(run.status, 1);
  expect_transcript("apply-a-file-that-is-not-a-patch", run.errors);
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"notes.txt"}));
}

// The patch stored in each container this build reads, as gzip and xz
// themselves write it.
struct Packed {
  const char* container;
  Bytes (*pack)(const Bytes& plain);
};
std::vector<Packed> containers() {
  std::vector<Packed> all = {{"gzip", testing::zlib_gzip}};
#ifdef QUORVANTA_HAVE_LZMA
  all.push_back({"xz", testing::lzma_xz});
#endif
  return all;
}

// Apply mode reads a compressed patch as the plain patch it holds: the same
// dialogue, the same new file.
TEST(EndToEnd, ACompressedPatchAppliesAsThePlainPatchItHolds) {
  Fixture fixture = prefixed_copy();
  TempDir plain;
  testing::write_file(plain.file("old.bin"), fixture.old_bytes);
  testing::write_file(plain.file("p"), fixture.patch);
  ProgramRun plain_run = run_in(plain, "apply.exe", "p\n\n\n\n");
  for (const Packed& packed : containers()) {
    SCOPED_TRACE(packed.container);
    TempDir dir;
    testing::write_file(dir.file("old.bin"), fixture.old_bytes);
    testing::write_file(dir.file("p"), packed.pack(fixture.patch));
    ProgramRun packed_run = run_in(dir, "apply.exe", "p\n\n\n\n");
    ASSERT_EQ(packed_run.status, 0) << packed_run.errors;
    EXPECT_EQ(packed_run.errors, plain_run.errors);
    EXPECT_EQ(testing::read_file(dir.file("new.bin")), fixture.new_bytes);
  }
}

// A compressed patch cut short is refused at once, and nothing is written.
TEST(EndToEnd, ACompressedPatchCutShortIsRefused) {
  Fixture fixture = prefixed_copy();
  for (const Packed& packed : containers()) {
    SCOPED_TRACE(packed.container);
    TempDir dir;
    testing::write_file(dir.file("old.bin"), fixture.old_bytes);
    const Bytes stored = packed.pack(fixture.patch);
    testing::write_file(dir.file("p"), Bytes(stored.begin(), stored.end() - 10));
    ProgramRun run = run_in(dir, "apply.exe", "p\n\n\n\n");
    EXPECT_EQ(run.status, 1);
    expect_transcript(std::string("apply-a-compressed-patch-cut-short") +
                          (packed.container == std::string("gzip") ? "" : std::string("-") + packed.container),
                      run.errors);
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"old.bin", "p"}));
  }
}

TEST(EndToEnd, AnOldFileOfTheWrongSizeLeavesAnExistingNewFileAlone) {
  TempDir dir;
  testing::write_file(dir.file("Patch"), small_patch("old.bin", "new.bin", 20));
  testing::write_file(dir.file("old.bin"), kOld20.substr(0, 19));
  testing::write_file(dir.file("new.bin"), "the new file as it was");
  ProgramRun run = run_in(dir, "apply.exe", "Patch\n\n\n\n");
  EXPECT_EQ(run.status, 1);
  expect_transcript("apply-to-an-old-file-of-the-wrong-size", run.errors);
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
  for (const std::string& input : {script, crlf}) {
    TempDir dir;
    testing::write_file(dir.file("old.bin"), fixture.old_bytes);
    testing::write_file(dir.file("new.bin"), fixture.new_bytes);
    ProgramRun run = run_in(dir, "create.exe", input);
    EXPECT_EQ(run.status, 0) << run.errors;
    expect_transcript("create-after-a-cancel-and-a-failed-open", run.errors);
    EXPECT_EQ(testing::read_file(dir.file("Patch")), fixture.patch);
  }
}

TEST(EndToEnd, AScriptedPathHoldingANulByteIsAFileThatCantBeOpened) {
  // Cut at the NUL it would open old.bin and record "old.bin\0x", a name
  // no reader of the patch accepts.
  Fixture fixture = prefixed_copy();
  TempDir dir;
  testing::write_file(dir.file("old.bin"), fixture.old_bytes);
  testing::write_file(dir.file("new.bin"), fixture.new_bytes);
  ProgramRun run = run_in(dir, "create.exe", std::string("old.bin\0x\nold.bin\nnew.bin\n\n\n", 28));
  EXPECT_EQ(run.status, 0) << run.errors;
  expect_transcript("create-with-a-nul-byte-in-a-path", run.errors);
  EXPECT_EQ(testing::read_file(dir.file("Patch")), fixture.patch);
}

TEST(EndToEnd, InputThatEndsInTheMiddleOfAPromptEndsTheRun) {
  TempDir dir;
  testing::write_file(dir.file("old.bin"), kOld20);
  ProgramRun run = run_in(dir, "create.exe", "old.bin\n");
  EXPECT_EQ(run.status, 1);
  expect_transcript("create-with-input-that-ends-at-a-prompt", run.errors);
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"old.bin"}));
}

}  // namespace
}  // namespace quorvanta
