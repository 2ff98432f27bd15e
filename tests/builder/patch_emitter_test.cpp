#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "builder/patch_emitter.h"
#include "builder_test_support.h"

namespace quorvanta {
namespace {

using testing::Bytes;
using testing::FakeConsole;
using testing::ProcessEnded;
using testing::TempDir;
using testing::to_bytes;

constexpr const char* kPhases = "Building indexes...\nLoading files to memory...\nAnalysing...\n";
constexpr const char* kNothingInCommon = "These files have nothing much in common\n";

Bytes join(std::initializer_list<Bytes> pieces) {
  Bytes all;
  for (const Bytes& piece : pieces) all.insert(all.end(), piece.begin(), piece.end());
  return all;
}

// A job on files in a scratch folder; the patch path may already hold a file.
struct Job {
  Job(const Bytes& old_bytes, const Bytes& new_bytes, std::optional<std::string> existing_patch = {}) {
    testing::write_file(dir.file("old.bin"), old_bytes);
    testing::write_file(dir.file("new.bin"), new_bytes);
    if (existing_patch) testing::write_file(dir.file("out.qvp"), *existing_patch);
    job.old_path = job.old_name = dir.file("old.bin");
    job.new_path = job.new_name = dir.file("new.bin");
    job.patch_path = dir.file("out.qvp");
    job.old_file = File::open_input(job.old_path);
    job.new_file = File::open_input(job.new_path);
    job.patch_file = File::create_output(job.patch_path);
  }
  Bytes patch() const { return testing::read_file(job.patch_path); }
  TempDir dir;
  PatchJob job;
};

Bytes trailer(const std::string& text) {
  char field[8];
  std::snprintf(field, sizeof field, "%-5zu", text.size());
  return to_bytes(text + field);
}

TEST(BuildPatch, IdenticalFilesOf100Bytes) {
  const Bytes file = testing::noise(100, 50);
  Job run(file, file);
  FakeConsole fake;
  build_patch(run.job);
  const Bytes expected = join({{0x0B, 0x00, 0x63}, {0x00, 0x01, 0x00, 0x00, 0x00, file[99]},
                               trailer("Quorvanta|old.bin|new.bin|100|")});
  EXPECT_EQ(run.patch(), expected);
  // Visited: 0, then 99 after the match; 0% is never shown.
  EXPECT_EQ(fake.transcript(), std::string(kPhases) + "\r99%");
  EXPECT_EQ(run.job.old_name, "old.bin");  // cut in place
  EXPECT_EQ(run.job.new_name, "new.bin");
  EXPECT_FALSE(run.job.old_file.is_open());
  EXPECT_FALSE(run.job.new_file.is_open());
  EXPECT_EQ(run.dir.entries(), (std::vector<std::string>{"new.bin", "old.bin", "out.qvp"}));
}

TEST(BuildPatch, BytesBeforeTheFirstMatchGoInALiteralRecord) {
  Bytes old_bytes = testing::noise(1000, 51);
  for (auto& byte : old_bytes) byte = byte == 0xFF ? 0x00 : byte;
  const Bytes new_bytes = join({Bytes(50, 0xFF), old_bytes});
  Job run(old_bytes, new_bytes);
  FakeConsole fake;
  build_patch(run.job);
  const Bytes expected = join({{0x02, 0x32}, Bytes(50, 0xFF), {0x13, 0x00, 0xE7, 0x03},
                               {0x00, 0x01, 0x00, 0x00, 0x00, old_bytes[999]},
                               trailer("Quorvanta|old.bin|new.bin|1000|")});
  EXPECT_EQ(run.patch(), expected);
}

TEST(BuildPatch, MatchesThatMeetHaveNoLiteralBetweenThem) {
  // The first match stops one byte short of its run; the old file holds
  // that byte followed by the second run, so the next match starts there.
  const Bytes first = testing::noise(40, 52);
  const Bytes second = testing::noise(60, 53);
  const Bytes old_bytes =
      join({first, testing::noise(300, 54), Bytes{first[39]}, second, testing::noise(20, 55)});
  const Bytes new_bytes = join({first, second, testing::noise(30, 56)});
  Job run(old_bytes, new_bytes);
  FakeConsole fake;
  build_patch(run.job);
  const std::vector<testing::Record> records = testing::parse_patch(run.patch()).records;
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0], (testing::Record{0x0B, true, 0, 39}));
  EXPECT_EQ(records[1], (testing::Record{0x0D, true, 340, 60}));
  EXPECT_FALSE(records[2].copy);
  EXPECT_EQ(records[2].flags, 0x00);
  EXPECT_EQ(records[2].length, 31u);
  EXPECT_TRUE(testing::replay_patch(run.patch(), old_bytes) == new_bytes);
}

TEST(BuildPatch, NothingInCommonLeavesTheChosenPathAsItWas) {
  const Bytes some = testing::noise(500, 57);
  const struct Case {
    const char* name;
    Bytes old_bytes, new_bytes;
  } cases[] = {
      {"empty new file", some, {}},
      {"old file of 16 bytes", Bytes(some.begin(), some.begin() + 16), Bytes(some.begin(), some.begin() + 16)},
      {"no shared run of 17 bytes", some, testing::noise(500, 58)},
      {"two empty files", {}, {}},
  };
  for (const Case& c : cases) {
    for (bool existing : {false, true}) {
      Job run(c.old_bytes, c.new_bytes, existing ? std::optional<std::string>("keep me") : std::nullopt);
      FakeConsole fake;
      EXPECT_THROW(build_patch(run.job), ProcessEnded) << c.name;
      ASSERT_FALSE(fake.messages().empty());
      EXPECT_EQ(fake.messages().back(), kNothingInCommon) << c.name;
      if (existing) {
        EXPECT_EQ(run.patch(), to_bytes("keep me")) << c.name;
        EXPECT_EQ(run.dir.entries(), (std::vector<std::string>{"new.bin", "old.bin", "out.qvp"})) << c.name;
      } else {
        EXPECT_EQ(run.dir.entries(), (std::vector<std::string>{"new.bin", "old.bin"})) << c.name;
      }
    }
  }
}

// Files of 2 GiB are refused by name before a byte is read or written.
TEST(BuildPatch, FilesOf2GiBOrMoreAreRefused) {
  for (const char* huge : {"old.bin", "new.bin"}) {
    Job run(testing::noise(100, 59), testing::noise(100, 59), "keep me");
    run.job.old_file.close();
    run.job.new_file.close();
    std::filesystem::resize_file(run.dir.file(huge), 0x80000000u);  // sparse
    run.job.old_file = File::open_input(run.job.old_path);
    run.job.new_file = File::open_input(run.job.new_path);
    FakeConsole fake;
    EXPECT_THROW(build_patch(run.job), ProcessEnded) << huge;
    const std::vector<std::string> messages = fake.messages();
    ASSERT_EQ(messages.size(), 1u) << huge;
    EXPECT_NE(messages[0].find(run.dir.file(huge)), std::string::npos) << messages[0];
    EXPECT_NE(messages[0].find("2 GiB"), std::string::npos) << messages[0];
    EXPECT_EQ(run.patch(), to_bytes("keep me"));
    EXPECT_EQ(run.dir.entries(), (std::vector<std::string>{"new.bin", "old.bin", "out.qvp"}));
  }
}

std::string failing_path;
int seeks_before_failure = 0;
bool fail_a_later_seek(FileOp op, const std::string& path) {
  return op == FileOp::seek && path == failing_path && seeks_before_failure-- <= 0;
}

// A file that can't be measured, when it is first measured or when it is
// loaded, ends the run with a message naming it; a later failing seek ends
// it too. Nothing is saved either way. Each seek of the file is failed in
// turn, until a run makes no more seeks than that and completes.
TEST(BuildPatch, AFileThatCantBeMeasuredEndsTheRunByName) {
  const Bytes file = testing::noise(100, 60);
  for (const char* name : {"old.bin", "new.bin"}) {
    int failed_runs = 0;
    for (int seeks = 0;; ++seeks) {
      ASSERT_LT(seeks, 20) << name << ": a failed seek ended every run";
      Job run(file, file, "keep me");
      failing_path = run.dir.file(name);
      seeks_before_failure = seeks;
      FakeConsole fake;
      file_set_fault_hook(fail_a_later_seek);
      bool ended = false;
      try {
        build_patch(run.job);
      } catch (const ProcessEnded&) {
        ended = true;
      }
      file_set_fault_hook(nullptr);
      const std::string where = std::string(name) + ", seek " + std::to_string(seeks + 1) + " failed";
      if (!ended) {
        EXPECT_EQ(testing::replay_patch(run.patch(), file), file) << where;
        break;
      }
      ++failed_runs;
      EXPECT_EQ(run.patch(), to_bytes("keep me")) << where;
      ASSERT_FALSE(fake.messages().empty()) << where;
      const std::string message = fake.messages().back();
      const bool searching = fake.transcript().find("Analysing...") != std::string::npos;
      // Only the window cache's own seek, during the search, has no name to give.
      EXPECT_TRUE(message.find(failing_path) != std::string::npos || (searching && message == "SEEK FAILURE!\n"))
          << where << ": " << message;
    }
    // The first seek, as the file is measured, always fails the run.
    EXPECT_GT(failed_runs, 0) << name;
  }
}

TEST(WritePatch, WritesWithoutCommittingAndPassesTrailerFields) {
  const Bytes file = testing::noise(100, 61);
  Job run(file, file);
  FakeConsole fake;
  write_patch(run.job, "x=1|");
  EXPECT_TRUE(run.job.patch_file.is_output());
  EXPECT_FALSE(std::filesystem::exists(run.job.patch_path));
  EXPECT_TRUE(run.job.old_file.is_open());
  run.job.patch_file.commit();
  const std::string text = testing::parse_patch(run.patch()).trailer_text;
  EXPECT_EQ(text, "Quorvanta|old.bin|new.bin|100|x=1|");
}

TEST(BuildPatch, ThePatchMayReplaceAnInput) {
  const Bytes file = testing::noise(300, 62);
  Job run(file, join({file, Bytes(10, 1)}));
  run.job.patch_file.close();
  run.job.patch_path = run.job.old_path;
  run.job.patch_file = File::create_output(run.job.patch_path);
  FakeConsole fake;
  build_patch(run.job);
  const Bytes patch = testing::read_file(run.job.old_path);
  EXPECT_TRUE(testing::replay_patch(patch, file) == join({file, Bytes(10, 1)}));
}

bool fail_rename(FileOp op, const std::string&) { return op == FileOp::rename; }

TEST(BuildPatch, AFailedCommitKeepsTheChosenPathAsItWas) {
  const Bytes file = testing::noise(300, 63);
  Job run(file, file, "keep me");
  FakeConsole fake;
  file_set_fault_hook(fail_rename);
  EXPECT_THROW(build_patch(run.job), ProcessEnded);
  file_set_fault_hook(nullptr);
  EXPECT_EQ(run.patch(), to_bytes("keep me"));
  EXPECT_EQ(run.dir.entries(), (std::vector<std::string>{"new.bin", "old.bin", "out.qvp"}));
}

}  // namespace
}  // namespace quorvanta
