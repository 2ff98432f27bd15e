#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "builder/patch_emitter.h"
#include "builder_test_support.h"
#include "common/error.h"
#include "common/file_faults.h"
#include "common/file_source.h"
#include "common/output_file.h"
#include "driver/console_build_events.h"
#include "support/cutting_sink.h"

namespace quorvanta {
namespace {

using testing::Bytes;
using testing::FakeConsole;
using testing::TempDir;
using testing::to_bytes;

constexpr const char* kPhases = "Building indexes...\nLoading files to memory...\nAnalysing...\n";

Bytes join(std::initializer_list<Bytes> pieces) {
  Bytes all;
  for (const Bytes& piece : pieces) all.insert(all.end(), piece.begin(), piece.end());
  return all;
}

// A build of two files in a scratch folder, read from there, into memory.
struct Job {
  Job(const Bytes& old_bytes, const Bytes& new_bytes, FileAccess access = FileAccess::whole) {
    testing::write_file(dir.file("old.bin"), old_bytes);
    testing::write_file(dir.file("new.bin"), new_bytes);
    old_file = FileSource::open(dir.file("old.bin"), access);
    new_file = FileSource::open(dir.file("new.bin"), access);
  }
  BuildResult build(const BuildOptions& options = {}) {
    ConsoleBuildEvents events;
    return patch_build(*old_file, *new_file, dir.file("old.bin"), dir.file("new.bin"), sink, events, options);
  }
  // The error the build throws; fails the test when there is none.
  Error build_error(const BuildOptions& options = {}) {
    try {
      build(options);
    } catch (const Error& error) {
      return error;
    }
    ADD_FAILURE() << "the build did not throw";
    return Error(ErrorCode::none, ErrorDetail::none);
  }
  Bytes patch() const { return to_bytes(sink.bytes()); }
  TempDir dir;
  std::unique_ptr<FileSource> old_file;
  std::unique_ptr<FileSource> new_file;
  MemorySink sink;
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
  const BuildResult result = run.build();
  // The names recorded bare.
  const Bytes expected =
      join({{0x0B, 0x00, 0x63}, {0x00, 0x01, 0x00, 0x00, 0x00, file[99]}, trailer("Quorvanta|old.bin|new.bin|100|")});
  EXPECT_EQ(run.patch(), expected);
  // Visited: 0, then 99 after the match; 0% is never shown.
  EXPECT_EQ(fake.transcript(), std::string(kPhases) + "\r99%");
  EXPECT_EQ(result.copy_count, 1u);
  EXPECT_EQ(result.old_size, 100u);
  EXPECT_EQ(result.new_size, 100u);
  // The sink is the caller's to commit.
  EXPECT_FALSE(run.sink.committed());
}

TEST(BuildPatch, BytesBeforeTheFirstMatchGoInALiteralRecord) {
  Bytes old_bytes = testing::noise(1000, 51);
  for (auto& byte : old_bytes) byte = byte == 0xFF ? 0x00 : byte;
  const Bytes new_bytes = join({Bytes(50, 0xFF), old_bytes});
  Job run(old_bytes, new_bytes);
  FakeConsole fake;
  run.build();
  const Bytes expected = join({{0x02, 0x32},
                               Bytes(50, 0xFF),
                               {0x13, 0x00, 0xE7, 0x03},
                               {0x00, 0x01, 0x00, 0x00, 0x00, old_bytes[999]},
                               trailer("Quorvanta|old.bin|new.bin|1000|")});
  EXPECT_EQ(run.patch(), expected);
}

TEST(BuildPatch, MatchesThatMeetHaveNoLiteralBetweenThem) {
  // The first match stops one byte short of its run; the old file holds
  // that byte followed by the second run, so the next match starts there.
  const Bytes first = testing::noise(40, 52);
  const Bytes second = testing::noise(60, 53);
  const Bytes old_bytes = join({first, testing::noise(300, 54), Bytes{first[39]}, second, testing::noise(20, 55)});
  const Bytes new_bytes = join({first, second, testing::noise(30, 56)});
  Job run(old_bytes, new_bytes);
  FakeConsole fake;
  run.build();
  const std::vector<testing::Record> records = testing::parse_patch(run.patch()).records;
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0], (testing::Record{0x0B, true, 0, 39}));
  EXPECT_EQ(records[1], (testing::Record{0x0D, true, 340, 60}));
  EXPECT_FALSE(records[2].copy);
  EXPECT_EQ(records[2].flags, 0x00);
  EXPECT_EQ(records[2].length, 31u);
  EXPECT_TRUE(testing::replay_patch(run.patch(), old_bytes) == new_bytes);
}

TEST(BuildPatch, NothingInCommonIsRefusedWithNothingWrittenUnlessAllowed) {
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
    Job refused(c.old_bytes, c.new_bytes);
    FakeConsole fake;
    const Error error = refused.build_error();
    EXPECT_EQ(error.code(), ErrorCode::nothing_in_common) << c.name;
    EXPECT_EQ(error.detail(), ErrorDetail::nothing_in_common) << c.name;
    EXPECT_EQ(refused.sink.appended(), 0u) << c.name;

    // Allowed, the patch carries the whole new file and is a patch like any other.
    Job allowed(c.old_bytes, c.new_bytes);
    BuildOptions options;
    options.refuse_unrelated = false;
    EXPECT_EQ(allowed.build(options).copy_count, 0u) << c.name;
    const testing::ParsedPatch parsed = testing::parse_patch(allowed.patch());
    EXPECT_EQ(parsed.records.size(), c.new_bytes.empty() ? 0u : 1u) << c.name;
    EXPECT_TRUE(testing::replay_patch(allowed.patch(), c.old_bytes) == c.new_bytes) << c.name;
  }
}

// Files of 2 GiB are refused by name before a byte is read or written.
TEST(BuildPatch, FilesOf2GiBOrMoreAreRefused) {
  for (const char* huge : {"old.bin", "new.bin"}) {
    TempDir dir;
    testing::write_file(dir.file("old.bin"), testing::noise(100, 59));
    testing::write_file(dir.file("new.bin"), testing::noise(100, 59));
    std::filesystem::resize_file(dir.file(huge), 0x80000000u);  // sparse
    Job run({}, {});
    run.old_file = FileSource::open(dir.file("old.bin"));
    run.new_file = FileSource::open(dir.file("new.bin"));
    FakeConsole fake;
    const Error error = run.build_error();
    EXPECT_EQ(error.code(), ErrorCode::too_big) << huge;
    EXPECT_EQ(error.subject(), dir.file(huge));
    EXPECT_EQ(error.detail(), ErrorDetail::file_too_big) << huge;
    EXPECT_TRUE(fake.messages().empty()) << huge;
    EXPECT_EQ(run.sink.appended(), 0u);
  }
}

std::string failing_path;
int reads_before_failure = 0;
bool fail_a_later_read(FileOp op, const std::string& path) {
  return op == FileOp::read && path == failing_path && reads_before_failure-- <= 0;
}

// A read that fails at any point, of either file, is refused naming that
// file: a build never goes on with bytes it made up.
TEST(BuildPatch, AFileThatCantBeReadIsRefusedByName) {
  const Bytes old_bytes = testing::noise(200000, 60);
  std::mt19937 random(60);
  const Bytes new_bytes = testing::random_edit(random, old_bytes, 150000);
  for (const char* name : {"old.bin", "new.bin"}) {
    for (int reads = 0;; ++reads) {
      // Opened whole, the files are read before the build: on demand, every
      // read is the build's.
      Job run(old_bytes, new_bytes, FileAccess::on_demand);
      failing_path = run.dir.file(name);
      reads_before_failure = reads;
      FakeConsole fake;
      ScopedFileFaults faults(fail_a_later_read);
      try {
        run.build();
        EXPECT_GT(reads, 0) << name;
        break;  // this file had fewer reads than that
      } catch (const Error& error) {
        EXPECT_EQ(error.code(), ErrorCode::cant_read) << name << " read " << reads;
        EXPECT_EQ(error.subject(), failing_path) << name << " read " << reads;
      }
    }
  }
}

// An input cut short while the build reads it never makes a patch: the
// build is refused saying which file changed, whether it was still to be
// read or already held.
TEST(BuildPatch, AnInputCutShortWhileItIsReadIsRefused) {
  const Bytes old_bytes = testing::noise(3000000, 70);
  std::mt19937 random(70);
  const Bytes new_bytes = testing::random_edit(random, old_bytes, 3000000);
  for (const char* victim : {"old.bin", "new.bin"}) {
    for (FileAccess access : testing::accesses_open_to_cuts()) {
      Job run(old_bytes, new_bytes);
      run.old_file = FileSource::open(run.dir.file("old.bin"), access);
      run.new_file = FileSource::open(run.dir.file("new.bin"), access);
      testing::CuttingSink out(run.dir.file(victim), 1000);
      ConsoleBuildEvents events;
      FakeConsole fake;
      try {
        patch_build(*run.old_file, *run.new_file, "old.bin", "new.bin", out, events);
        // Read on demand, both files fit in memory and are held whole before
        // the first record: the cut gives the build no sign (the patch is
        // that of the bytes held, and the check before it is saved compares
        // them with the file).
        EXPECT_EQ(access, FileAccess::on_demand) << victim;
      } catch (const Error& error) {
        EXPECT_EQ(error.subject(), run.dir.file(victim));
        if (access == FileAccess::whole) EXPECT_EQ(error.code(), ErrorCode::input_changed) << victim;
        else EXPECT_EQ(error.code(), ErrorCode::cant_read) << victim;
      }
    }
  }
}

TEST(BuildPatch, TrailerFieldsFollowTheOldSize) {
  const Bytes file = testing::noise(100, 61);
  Job run(file, file);
  BuildOptions options;
  options.trailer_fields = "x=1|";
  run.build(options);
  EXPECT_EQ(testing::parse_patch(run.patch()).trailer_text, "Quorvanta|old.bin|new.bin|100|x=1|");
}

// The caller commits once the inputs are closed, so the patch may replace
// one of them.
TEST(BuildPatch, ThePatchMayReplaceAnInput) {
  const Bytes file = testing::noise(300, 62);
  Job run(file, join({file, Bytes(10, 1)}));
  std::unique_ptr<OutputFile> output = OutputFile::create(run.dir.file("old.bin"));
  ConsoleBuildEvents events;
  FakeConsole fake;
  patch_build(*run.old_file, *run.new_file, "old.bin", "new.bin", *output, events);
  run.old_file.reset();
  run.new_file.reset();
  output->commit();
  const Bytes patch = testing::read_file(run.dir.file("old.bin"));
  EXPECT_TRUE(testing::replay_patch(patch, file) == join({file, Bytes(10, 1)}));
}

}  // namespace
}  // namespace quorvanta
