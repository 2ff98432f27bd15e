// The apply job as every front end runs it.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/crc32.h"
#include "job_test_support.h"
#include "jobs/apply_job.h"

namespace quorvanta {
namespace {

using testing::Bytes;
using testing::TempDir;

std::uint32_t crc_of(const Bytes& bytes) { return crc32_update(0, bytes.data(), bytes.size()); }

// old.bin, new.bin and their checksummed patch p in `dir`.
testing::EditedPair prepare(const TempDir& dir, std::size_t size = 60000, bool checksum = true) {
  const testing::EditedPair pair = testing::edited_pair({.seed = 11, .old_size = size});
  testing::write_pair(dir, pair);
  CreateOptions options;
  options.checksum = checksum;
  testing::create_patch(InputSpec::file(dir.file("old.bin")), InputSpec::file(dir.file("new.bin")),
                        OutputSpec::file(dir.file("p")), options);
  return pair;
}

ApplyRequest request(const TempDir& dir, const std::string& old_name, const std::string& patch_name = "p") {
  return {InputSpec::file(dir.file(old_name)), InputSpec::file(dir.file(patch_name)), OutputSpec::file(dir.file("out")),
          OutputRules{}, false};
}

// A wrong old file is refused with what the patch records of it and what
// the applier found it to be (the CRC-32 it took, not one taken again),
// and the output's path keeps what it held.
TEST(ApplyJob, AWrongOldFileCarriesWhatTheApplierFound) {
  TempDir dir;
  const testing::EditedPair pair = prepare(dir);
  Bytes changed = pair.old_bytes;
  changed[changed.size() / 2] ^= 1;
  testing::write_file(dir.file("changed.bin"), changed);
  testing::write_file(dir.file("short.bin"), Bytes(pair.old_bytes.begin(), pair.old_bytes.end() - 1));
  testing::write_file(dir.file("out"), "kept");
  struct Case {
    const char* old_name;
    ErrorDetail detail;
    std::int64_t expected;
    std::int64_t actual;
  };
  const Case cases[] = {
      {"changed.bin", ErrorDetail::old_crc_differs, crc_of(pair.old_bytes), crc_of(changed)},
      {"short.bin", ErrorDetail::old_size_differs, static_cast<std::int64_t>(pair.old_bytes.size()),
       static_cast<std::int64_t>(pair.old_bytes.size() - 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.old_name);
    std::optional<Error> error = testing::error_of([&] {
      ApplyFiles files = apply_open(request(dir, c.old_name));
      JobEvents quiet;
      apply_run(files, quiet);
    });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), ErrorCode::wrong_old_file);
    EXPECT_EQ(error->detail(), c.detail);
    EXPECT_EQ(error->subject(), dir.file(c.old_name));
    EXPECT_EQ(error->expected(), c.expected);
    EXPECT_EQ(error->actual(), c.actual);
    EXPECT_EQ(testing::read_file(dir.file("out")), testing::to_bytes("kept"));
  }
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"changed.bin", "new.bin", "old.bin", "out", "p", "short.bin"}));
}

// A memory output holds exactly what the patch rebuilds, an empty result
// included; a patch whose records reach past the old file is refused with
// the applier's own facts, not as a result that outgrew its place.
TEST(ApplyJob, AMemoryOutputHoldsExactlyTheResult) {
  TempDir dir;
  const testing::EditedPair pair = prepare(dir);
  const Bytes patch = testing::read_file(dir.file("p"));
  const InputSpec old_spec = InputSpec::memory(pair.old_bytes.data(), pair.old_bytes.size(), "(old file)");
  EXPECT_TRUE(testing::apply_patch(old_spec, InputSpec::memory(patch.data(), patch.size(), "(patch)"),
                                   OutputSpec::memory("(new file)")) == pair.new_bytes);

  const Bytes empty_result = testing::to_bytes("Quorvanta|a|b|0|16   ");
  EXPECT_TRUE(testing::apply_patch(old_spec, InputSpec::memory(empty_result.data(), empty_result.size(), "(patch)"),
                                   OutputSpec::memory("(new file)"))
                  .empty());

  // One copy record of 100 bytes from 69990 in a 60000-byte file.
  Bytes outside = {0x01 | 0x10, 0x66, 0x11, 0x01, 0x00, 100, 0};
  const std::string trailer = "Quorvanta|a|b|0|";
  outside.insert(outside.end(), trailer.begin(), trailer.end());
  for (char digit : std::string("16   ")) outside.push_back(static_cast<unsigned char>(digit));
  const std::optional<Error> error = testing::error_of([&] {
    testing::apply_patch(old_spec, InputSpec::memory(outside.data(), outside.size(), "(patch)"),
                         OutputSpec::memory("(new file)"));
  });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->detail(), ErrorDetail::copy_outside_old);
  EXPECT_EQ(error->subject(), "(patch)");
}

// A patch without checksums is refused, when they are asked for, before
// the old file is looked at.
TEST(ApplyJob, RequiredChecksumsAreAskedForBeforeTheOldFileIsOpened) {
  TempDir dir;
  prepare(dir, 5000, false);
  ApplyRequest asked = request(dir, "missing.bin");
  asked.require_checksums = true;
  const std::optional<Error> error = testing::error_of([&] { apply_open(asked); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->detail(), ErrorDetail::checksums_required);
  EXPECT_EQ(error->subject(), dir.file("p"));
}

// The writing of the result is told as it goes, never past the whole, up to
// the whole; and the old file may be the output.
TEST(ApplyJob, TheWritingIsToldUpToTheWholeAndTheOldFileMayBeReplaced) {
  class Told final : public JobEvents {
   public:
    bool follows_writing() const override { return true; }
    void writing(std::uint64_t written, std::uint64_t total) override { calls.emplace_back(written, total); }
    std::vector<std::pair<std::uint64_t, std::uint64_t>> calls;
  };
  TempDir dir;
  const testing::EditedPair pair = prepare(dir, 3000000);
  Told told;
  const Bytes rebuilt = testing::apply_patch(InputSpec::file(dir.file("old.bin")), InputSpec::file(dir.file("p")),
                                             OutputSpec::file(dir.file("old.bin")), &told);
  EXPECT_TRUE(rebuilt == pair.new_bytes);
  ASSERT_GE(told.calls.size(), 2u);
  for (std::size_t i = 0; i < told.calls.size(); ++i) {
    EXPECT_EQ(told.calls[i].second, pair.new_bytes.size()) << i;
    EXPECT_LE(told.calls[i].first, told.calls[i].second) << i;
    if (i > 0) {
      EXPECT_GT(told.calls[i].first, told.calls[i - 1].first) << i;
    }
  }
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"new.bin", "old.bin", "p"}));
}

}  // namespace
}  // namespace quorvanta
