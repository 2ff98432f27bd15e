#include "jobs/patch_check.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "builder/patch_emitter.h"
#include "common/crc32.h"
#include "common/error.h"

namespace quorvanta {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes random_bytes(std::uint32_t seed, std::size_t size) {
  std::mt19937 random(seed);
  Bytes bytes(size);
  for (auto& byte : bytes) byte = static_cast<std::uint8_t>(random());
  return bytes;
}

std::uint32_t crc_of(const Bytes& bytes) { return crc32_update(0, bytes.data(), bytes.size()); }

RecordedChecksums sums_of(const Bytes& old_bytes, const Bytes& new_bytes) {
  RecordedChecksums sums;
  sums.old_crc = crc_of(old_bytes);
  sums.new_length = static_cast<std::uint32_t>(new_bytes.size());
  sums.new_crc = crc_of(new_bytes);
  return sums;
}

// The patch of `new_bytes` against `old_bytes`, recording `fields`.
std::string build(const Bytes& old_bytes, const Bytes& new_bytes, const std::optional<RecordedChecksums>& fields) {
  MemorySource old_source(old_bytes.data(), old_bytes.size(), "old.bin");
  MemorySource new_source(new_bytes.data(), new_bytes.size(), "new.bin");
  MemorySink patch;
  BuildEvents quiet;
  std::string text =
      fields ? checksum_fields_format(*fields->old_crc, *fields->new_length, *fields->new_crc) : std::string();
  BuildOptions options;
  options.trailer_fields = text;
  patch_build(old_source, new_source, "old.bin", "new.bin", patch, quiet, options);
  return patch.bytes();
}

struct Outcome {
  ErrorCode code = ErrorCode::none;
  std::string subject;
};

// Checks `patch` against the inputs as they are now; `*_crc` as taken
// before the build.
Outcome check(const std::string& patch, const Bytes& old_now, const Bytes& new_now,
              const std::optional<RecordedChecksums>& recorded) {
  MemorySource patch_source(patch.data(), patch.size(), "p");
  JobInput old_input = input_open(InputSpec::memory(old_now.data(), old_now.size(), "old.bin"));
  JobInput new_input = input_open(InputSpec::memory(new_now.data(), new_now.size(), "new.bin"));
  const CheckedInput old_file{old_input, recorded ? recorded->old_crc : std::nullopt};
  const CheckedInput new_file{new_input, recorded ? recorded->new_crc : std::nullopt};
  try {
    patch_check(patch_source, old_file, new_file, recorded);
  } catch (const Error& error) {
    return {error.code(), error.subject()};
  }
  return {};
}

// NEW rewritten while the patch was made: its checksums were taken of one
// version (`before`), the records of another (`during`), and NEW is then
// `after`. Whatever the order, a patch whose fields do not describe what
// its records rebuild is never passed, and the message names NEW.
TEST(PatchCheck, ANewFileThatChangedIsNamedAndNothingPasses) {
  const Bytes old_bytes = random_bytes(1, 40000);
  Bytes before(old_bytes);
  before[100] ^= 1;
  Bytes during(before);
  during[30000] ^= 1;
  Bytes after(during);
  after[20000] ^= 1;
  struct Case {
    const char* what;
    const Bytes* built_from;
    const Bytes* checked_against;
  };
  const Case cases[] = {
      {"changed before the build, not after", &during, &during},
      {"changed before and after the build", &during, &after},
      {"changed after the build", &before, &after},
  };
  for (const Case& c : cases) {
    RecordedChecksums sums = sums_of(old_bytes, before);
    std::string patch = build(old_bytes, *c.built_from, sums);
    Outcome outcome = check(patch, old_bytes, *c.checked_against, sums);
    EXPECT_EQ(outcome.code, ErrorCode::input_changed) << c.what;
    EXPECT_EQ(outcome.subject, "new.bin") << c.what;
  }
}

TEST(PatchCheck, AnOldFileThatChangedIsNamed) {
  const Bytes old_bytes = random_bytes(2, 40000);
  Bytes new_bytes(old_bytes);
  new_bytes[5] ^= 1;
  Bytes old_after(old_bytes);
  old_after[20000] ^= 1;
  RecordedChecksums sums = sums_of(old_bytes, new_bytes);
  Outcome outcome = check(build(old_bytes, new_bytes, sums), old_after, new_bytes, sums);
  EXPECT_EQ(outcome.code, ErrorCode::input_changed);
  EXPECT_EQ(outcome.subject, "old.bin");
}

TEST(PatchCheck, ASoundPatchPassesAndABrokenOneIsTheToolsFault) {
  const Bytes old_bytes = random_bytes(3, 40000);
  Bytes new_bytes(old_bytes);
  new_bytes.insert(new_bytes.begin() + 1000, 50, 0x42);
  for (bool with_sums : {false, true}) {
    std::optional<RecordedChecksums> sums;
    if (with_sums) sums = sums_of(old_bytes, new_bytes);
    std::string patch = build(old_bytes, new_bytes, sums);
    EXPECT_EQ(check(patch, old_bytes, new_bytes, sums).code, ErrorCode::none);
    // Fields other than those measured: not the patch that was meant.
    std::optional<RecordedChecksums> other = sums_of(old_bytes, old_bytes);
    EXPECT_NE(check(patch, old_bytes, new_bytes, with_sums ? std::optional<RecordedChecksums>() : other).code,
              ErrorCode::none);
  }
  // A literal byte changed, the inputs as they were and no checksums to
  // tell: the tool's own fault.
  std::string patch = build(old_bytes, new_bytes, std::nullopt);
  std::size_t literal = patch.find(std::string(50, '\x42'));
  ASSERT_NE(literal, std::string::npos);
  patch[literal] = 0x43;
  EXPECT_EQ(check(patch, old_bytes, new_bytes, std::nullopt).code, ErrorCode::internal);
}

}  // namespace
}  // namespace quorvanta
