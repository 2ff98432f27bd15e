// The apply job as every front end runs it.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "common/crc32.h"
#include "job_test_support.h"
#include "jobs/apply_job.h"
#include "support/zlib_reference.h"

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

// The old file rewritten in place while the records are replayed from it,
// after its size and CRC-32 were found as recorded: what they rebuild is
// not what the patch records, and the old file is named, not the patch. A
// patch whose recorded result is wrong, with the old file left as it was,
// is still the patch's fault.
TEST(ApplyJob, AnOldFileChangedDuringTheReplayIsNamedInsteadOfThePatch) {
  // Changes the old file once, when the first MiB of the result is written.
  class Changing final : public JobEvents {
   public:
    explicit Changing(std::function<void()> change) : change_(std::move(change)) {}
    bool follows_writing() const override { return true; }
    void writing(std::uint64_t, std::uint64_t) override {
      if (change_) std::exchange(change_, nullptr)();
    }

   private:
    std::function<void()> change_;
  };
  TempDir dir;
  const testing::EditedPair pair = prepare(dir, 3000000);
  Bytes inverted = pair.old_bytes;
  for (unsigned char& byte : inverted) byte ^= 0xFF;
  Bytes in_memory = pair.old_bytes;
  const Bytes patch = testing::read_file(dir.file("p"));
  Bytes wrong_result = patch;
  const std::string field = "newcrc=";
  const auto at = std::search(wrong_result.begin(), wrong_result.end(), field.begin(), field.end());
  ASSERT_NE(at, wrong_result.end());
  at[static_cast<std::ptrdiff_t>(field.size())] ^= 0x01;  // one hex digit for another

  struct Case {
    const char* what;
    InputSpec old_file;
    const Bytes* patch;
    std::function<void()> change;
    ErrorDetail detail;
    std::string subject;
  };
  const Case cases[] = {
      {"a file rewritten in place", InputSpec::file(dir.file("old.bin")), &patch,
       [&] { testing::rewrite_in_place(dir.file("old.bin"), inverted); }, ErrorDetail::changed_while_applied,
       dir.file("old.bin")},
      {"bytes in memory changed", InputSpec::memory(in_memory.data(), in_memory.size(), "(old file)"), &patch,
       [&] { in_memory = inverted; }, ErrorDetail::changed_while_applied, "(old file)"},
      {"a wrong result recorded, nothing changed", InputSpec::file(dir.file("old.bin")), &wrong_result, nullptr,
       ErrorDetail::result_differs, dir.file("given.patch")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::write_file(dir.file("old.bin"), pair.old_bytes);
    testing::write_file(dir.file("given.patch"), *c.patch);
    testing::write_file(dir.file("out"), "kept");
    Changing changing(c.change);
    const std::optional<Error> error = testing::error_of([&] {
      testing::apply_patch(c.old_file, InputSpec::file(dir.file("given.patch")), OutputSpec::file(dir.file("out")),
                           &changing);
    });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->detail(), c.detail);
    EXPECT_EQ(error->code(),
              c.detail == ErrorDetail::changed_while_applied ? ErrorCode::input_changed : ErrorCode::damaged);
    EXPECT_EQ(error->subject(), c.subject);
    EXPECT_EQ(testing::read_file(dir.file("out")), testing::to_bytes("kept"));
  }
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"given.patch", "new.bin", "old.bin", "out", "p"}));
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

// Stored bytes that can be swapped between two reads of them, read on
// demand only.
class SwappedSource final : public ByteSource {
 public:
  explicit SwappedSource(const Bytes* bytes) : bytes_(bytes) {}
  const std::string& name() const override { return name_; }
  std::uint64_t size() const override { return bytes_->size(); }
  std::size_t read_at(std::uint64_t offset, void* buffer, std::size_t length) override {
    if (offset >= bytes_->size()) return 0;
    const std::size_t got = std::min<std::size_t>(length, bytes_->size() - static_cast<std::size_t>(offset));
    std::copy_n(bytes_->data() + offset, got, static_cast<std::uint8_t*>(buffer));
    return got;
  }
  void swap_to(const Bytes* bytes) { bytes_ = bytes; }

 private:
  const Bytes* bytes_;
  std::string name_ = "p.gz";
};

// A patch in a container is decoded as it is read, once for its trailer
// and once for the replay: it rebuilds what the plain patch rebuilds, into
// a file or a memory output, and one whose content differs the second time
// is refused as changed, leaving the output's path as it was.
TEST(ApplyJob, AContainerIsDecodedAsItIsReadAndMayNotChangeInBetween) {
  TempDir dir;
  const testing::EditedPair pair = prepare(dir, 300000);
  const Bytes plain = testing::read_file(dir.file("p"));
  const Bytes stored = testing::zlib_gzip(plain);
  Bytes corrupt = stored;
  corrupt[corrupt.size() / 2] ^= 0x40;
  Bytes longer_plain = plain;
  longer_plain.push_back(0);
  const Bytes longer = testing::zlib_gzip(longer_plain);
  testing::write_file(dir.file("out"), "kept");

  auto run = [&](const Bytes* second, const OutputSpec& output) {
    JobInput input;
    input.kind = InputKind::memory;
    auto source = std::make_unique<SwappedSource>(&stored);
    SwappedSource& swapped = *source;
    input.source = std::move(source);
    PatchInput patch = patch_open(std::move(input));
    EXPECT_EQ(patch.container, PatchContainer::gzip);
    patch_read_trailer(patch);
    EXPECT_EQ(patch.plain_size, plain.size());
    swapped.swap_to(second);
    JobInput old_file = input_open(InputSpec::file(dir.file("old.bin")));
    JobOutput out = output_open(output);
    JobEvents quiet;
    ApplyOutcome outcome = apply_run(old_file, patch, out, quiet);
    return output.kind == OutputKind::memory ? testing::bytes_of(outcome.block) : testing::read_file(output.path);
  };
  EXPECT_TRUE(run(&stored, OutputSpec::memory("(new file)")) == pair.new_bytes);
  EXPECT_TRUE(run(&stored, OutputSpec::file(dir.file("new-out"))) == pair.new_bytes);
  for (const Bytes* second : {static_cast<const Bytes*>(&corrupt), &longer}) {
    const std::optional<Error> error = testing::error_of([&] { run(second, OutputSpec::file(dir.file("out"))); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), ErrorCode::input_changed);
    EXPECT_EQ(error->detail(), ErrorDetail::compressed_changed);
    EXPECT_EQ(error->subject(), "p.gz");
    EXPECT_EQ(testing::read_file(dir.file("out")), testing::to_bytes("kept"));
  }
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"new-out", "new.bin", "old.bin", "out", "p"}));
}

}  // namespace
}  // namespace quorvanta
