// The smallest-patch matcher: its longest match and its walk against plain
// restatements, and its patches applied by the applier, checked against
// the writer's rules, and the same whatever the threads and chunks.
#include "builder/suffix_matcher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/features.h"
#include "common/file_source.h"
#include "patchfile/checksum_fields.h"
#include "patchfile/patch_applier.h"
#include "patchfile/trailer_reader.h"
#include "support/edited_pair.h"
#include "support/temp_dir.h"
#include "support/writer_rules.h"

namespace quorvanta {
namespace {

using testing::Bytes;

class Best : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!feature_available(Feature::best_matcher)) GTEST_SKIP() << "this build has no suffix sorter";
  }
};
using SuffixLongestMatch = Best;
using SuffixParse = Best;
using BestPatch = Best;

std::uint32_t common_length(const Bytes& a, std::size_t at_a, const Bytes& b, std::size_t at_b, std::size_t most) {
  std::uint32_t k = 0;
  while (k < most && at_a + k < a.size() && at_b + k < b.size() && a[at_a + k] == b[at_b + k]) ++k;
  return k;
}

// The longest match by trying every old offset.
std::uint32_t longest_by_hand(const Bytes& old_bytes, const Bytes& new_bytes, std::size_t position,
                              std::size_t available) {
  std::uint32_t best = 0;
  for (std::size_t offset = 0; offset < old_bytes.size(); ++offset) {
    best = std::max(best, common_length(old_bytes, offset, new_bytes, position, available));
  }
  return best < 2 ? 0 : best;
}

Bytes alphabet_file(std::mt19937& rng, std::size_t size, unsigned letters) {
  Bytes bytes(size);
  for (auto& byte : bytes) byte = static_cast<std::uint8_t>(rng() % letters);
  return bytes;
}

// Texts of two letters (suffixes that share long prefixes, and the last
// one-byte suffix within a bucket), of four and of all byte values; the
// pattern taken from the text, edited, or anything.
TEST_F(SuffixLongestMatch, IsTheLongestOfAll) {
  for (std::uint32_t seed = 1; seed <= 300; ++seed) {
    std::mt19937 rng(seed);
    const unsigned letters = seed % 3 == 0 ? 2 : seed % 3 == 1 ? 4 : 256;
    const Bytes text = alphabet_file(rng, rng() % 600, letters);
    Bytes pattern = rng() % 2 == 0 || text.empty()
                        ? alphabet_file(rng, rng() % 80, letters)
                        : Bytes(text.begin() + static_cast<std::ptrdiff_t>(rng() % text.size()), text.end());
    if (!pattern.empty() && rng() % 2 == 0) pattern[rng() % pattern.size()] ^= 1;
    const SuffixIndex index = suffix_index_build(text.data(), static_cast<std::uint32_t>(text.size()));
    for (std::size_t available = 0; available <= pattern.size(); available += 1 + available / 4) {
      const SuffixMatch found = suffix_longest_match(index, pattern.data(), static_cast<std::uint32_t>(available));
      SCOPED_TRACE("seed " + std::to_string(seed) + ", " + std::to_string(available) + " bytes available");
      ASSERT_EQ(found.length, longest_by_hand(text, pattern, 0, available));
      if (found.length > 0) {
        EXPECT_EQ(common_length(text, found.old_offset, pattern, 0, found.length), found.length);
      }
    }
  }
}

// The walk as the header tells it: the longest match found by hand (its
// offset, where several are as long, is the index's), the run along the
// last match's diagonal by hand (forgotten `forget` bytes after it), and
// the next position looked at in full.
std::vector<SuffixParseMatch> walk_by_hand(const SuffixIndex& index, const Bytes& old_bytes, const Bytes& new_bytes,
                                           const SuffixRules& rules) {
  const std::size_t size = new_bytes.size();
  std::vector<SuffixParseMatch> matches;
  auto candidate = [&](std::size_t position, std::size_t room) -> SuffixParseMatch {
    std::int64_t diagonal = INT64_MIN;
    if (!matches.empty() && position - (matches.back().new_pos + matches.back().length) < rules.forget) {
      diagonal = std::int64_t{matches.back().old_offset} - std::int64_t{matches.back().new_pos};
    }
    const std::uint32_t longest = longest_by_hand(old_bytes, new_bytes, position, room);
    std::uint32_t run = 0;
    const std::int64_t old_at = static_cast<std::int64_t>(position) + diagonal;
    if (diagonal != INT64_MIN && old_at >= 0 && old_at < static_cast<std::int64_t>(old_bytes.size())) {
      run = common_length(old_bytes, static_cast<std::size_t>(old_at), new_bytes, position, room);
    }
    const auto at = static_cast<std::uint32_t>(position);
    if (run >= rules.min_match && (run >= longest || longest < rules.min_jump)) {
      return {at, static_cast<std::uint32_t>(old_at), run};
    }
    const SuffixMatch found =
        suffix_longest_match(index, new_bytes.data() + position, static_cast<std::uint32_t>(room));
    EXPECT_EQ(found.length, longest);
    const std::int64_t shift = std::int64_t{found.old_offset} - static_cast<std::int64_t>(position) - diagonal;
    const bool near = diagonal != INT64_MIN && std::abs(shift) <= std::int64_t{rules.near};
    if (longest >= rules.min_jump || (longest >= rules.min_match && near)) return {at, found.old_offset, longest};
    return {at, 0, 0};
  };
  std::size_t position = 0;
  while (position < size) {
    const std::size_t room = size - 1 - position;
    const SuffixParseMatch here = candidate(position, room);
    if (here.length == 0 || (room > 0 && candidate(position + 1, room - 1).length > here.length)) {
      ++position;
      continue;
    }
    matches.push_back(here);
    position += here.length;
  }
  return matches;
}

// Pairs where short and long matches compete, on the last diagonal and
// elsewhere, so that the lazy step and the joining of chunk walks matter:
// the walk is the one walk over the whole file for every chunk size and
// number of threads.
TEST_F(SuffixParse, IsOneWalkWhateverTheChunksAndThreads) {
  for (std::uint32_t seed = 1; seed <= 40; ++seed) {
    std::mt19937 rng(seed);
    const Bytes old_bytes = alphabet_file(rng, 200 + rng() % 1500, seed % 2 == 0 ? 3 : 256);
    const Bytes new_bytes = testing::random_edit(rng, old_bytes, 100 + rng() % 1500);
    SuffixRules rules;
    if (seed % 4 == 0) rules.min_match = 4;
    if (seed % 3 == 0) rules.min_jump = 12;
    if (seed % 5 == 0) rules.near = 0;
    if (seed % 2 == 0) rules.forget = 1 + seed * 7;
    const SuffixIndex index = suffix_index_build(old_bytes.data(), static_cast<std::uint32_t>(old_bytes.size()));
    const std::vector<SuffixParseMatch> expected = walk_by_hand(index, old_bytes, new_bytes, rules);
    for (const std::uint32_t chunk_size : {1u, 7u, 64u, 1000u, 1u << 20}) {
      for (const std::uint32_t threads : {1u, 3u}) {
        SCOPED_TRACE("seed " + std::to_string(seed) + ", chunks of " + std::to_string(chunk_size) + ", " +
                     std::to_string(threads) + " threads");
        rules.chunk_size = chunk_size;
        rules.threads = threads;
        ASSERT_EQ(suffix_parse(index, new_bytes.data(), static_cast<std::uint32_t>(new_bytes.size()), rules), expected);
      }
    }
  }
}

std::string old_name = "old.bin";
std::string new_name = "new.bin";

struct Built {
  std::optional<Bytes> patch;  // none: the build threw `error`
  ErrorCode error = ErrorCode::none;
  ErrorDetail detail = ErrorDetail::none;
  std::string subject;
  std::vector<std::int32_t> progress;
  std::vector<BuildPhase> phases;
};

class RecordedEvents final : public BuildEvents {
 public:
  explicit RecordedEvents(Built& built) : built_(built) {}
  void phase(BuildPhase phase) override { built_.phases.push_back(phase); }
  void progress(std::int32_t percent) override { built_.progress.push_back(percent); }

 private:
  Built& built_;
};

Built build_best(ByteSource& old_file, ByteSource& new_file, const BuildOptions& options = {}) {
  Built built;
  RecordedEvents events(built);
  MemorySink sink("patch");
  try {
    patch_build_best(old_file, new_file, old_name, new_name, sink, events, options);
    built.patch = testing::to_bytes(sink.bytes());
  } catch (const Error& error) {
    built.error = error.code();
    built.detail = error.detail();
    built.subject = error.subject();
    EXPECT_EQ(sink.appended(), 0u) << "a refused build appended to the patch";
  }
  return built;
}

Built build_best(const Bytes& old_bytes, const Bytes& new_bytes, const BuildOptions& options = {}) {
  MemorySource old_file(old_bytes.data(), old_bytes.size(), old_name);
  MemorySource new_file(new_bytes.data(), new_bytes.size(), new_name);
  return build_best(old_file, new_file, options);
}

Bytes apply(const Bytes& patch_bytes, const Bytes& old_bytes) {
  MemorySource patch(patch_bytes.data(), patch_bytes.size(), "patch");
  MemorySource old_file(old_bytes.data(), old_bytes.size(), old_name);
  Trailer trailer;
  EXPECT_EQ(trailer_read(patch, trailer), TrailerVerdict::accepted);
  MemorySink rebuilt;
  patch_apply(old_file, patch, trailer, rebuilt);
  return testing::to_bytes(rebuilt.bytes());
}

testing::WriterFacts facts_of(const Bytes& old_bytes, const Bytes& new_bytes, std::string fields = {}) {
  return {old_bytes.size(), new_bytes.size(), old_name, new_name, std::move(fields)};
}

// The one property that matters most: the applier rebuilds the new file
// from the patch, and the patch is one the strictest reader takes; the
// same bytes on 1, 2 and 7 threads, and with the files read on demand.
void check_pair(const Bytes& old_bytes, const Bytes& new_bytes, const std::string& label) {
  SCOPED_TRACE(label + " (old " + std::to_string(old_bytes.size()) + " bytes, new " + std::to_string(new_bytes.size()) +
               " bytes)");
  BuildOptions options;
  options.search.threads = 1;
  const Built first = build_best(old_bytes, new_bytes, options);
  if (!first.patch) {
    ASSERT_EQ(first.error, ErrorCode::nothing_in_common) << static_cast<int>(first.detail);
  } else {
    ASSERT_TRUE(testing::follows_writer_rules(*first.patch, facts_of(old_bytes, new_bytes)));
    ASSERT_TRUE(apply(*first.patch, old_bytes) == new_bytes) << "the applied patch does not give the new file";
  }
  for (const std::uint32_t threads : {2u, 7u}) {
    options.search.threads = threads;
    const Built other = build_best(old_bytes, new_bytes, options);
    EXPECT_TRUE(other.patch == first.patch) << threads << " threads give other bytes";
  }
  testing::TempDir dir;
  testing::write_file(dir.file("old"), old_bytes);
  testing::write_file(dir.file("new"), new_bytes);
  std::unique_ptr<FileSource> old_file = FileSource::open(dir.file("old"), FileAccess::on_demand);
  std::unique_ptr<FileSource> new_file = FileSource::open(dir.file("new"), FileAccess::on_demand);
  EXPECT_TRUE(build_best(*old_file, *new_file).patch == first.patch) << "files read on demand give other bytes";
}

std::size_t pick_size(std::mt19937& rng) {
  switch (rng() % 4) {
    case 0: return rng() % 40;  // around the minimum match
    case 1: return rng() % 5000;
    case 2: return rng() % 20000;
    default: return rng() % 70000;  // offsets and lengths past 65535
  }
}

TEST_F(BestPatch, SeededPairsApplyAndFollowTheRules) {
  for (std::uint32_t seed = 1; seed <= 80; ++seed) {
    std::mt19937 rng(seed);
    const Bytes old_bytes = testing::random_file(rng, pick_size(rng));
    const Bytes new_bytes = rng() % 10 == 0 ? testing::random_file(rng, pick_size(rng))
                                            : testing::random_edit(rng, old_bytes, pick_size(rng));
    check_pair(old_bytes, new_bytes, "seed " + std::to_string(seed));
    if (HasFatalFailure()) return;
  }
}

// Pairs shaped like real updates: one frequent byte value as in binaries,
// kept stretches with scattered edits, runs of one value.
TEST_F(BestPatch, FileLikePairsApplyAndFollowTheRules) {
  const testing::PairRecipe recipes[] = {
      {.seed = 11, .old_size = 300000, .common_every = 3, .common_value = 0, .style = testing::EditStyle::walked},
      {.seed = 12, .old_size = 200000, .style = testing::EditStyle::walked, .longest_edit = 5000},
      {.seed = 13,
       .old_size = 150000,
       .common_every = 2,
       .common_value = 0xFF,
       .style = testing::EditStyle::scattered,
       .longest_edit = 40,
       .edits = 400,
       .runs_of_one_value = true},
      {.seed = 14,
       .old_size = 100000,
       .style = testing::EditStyle::scattered,
       .longest_edit = 3,
       .edits = 2000,
       .deletion_after = 500},
  };
  for (const testing::PairRecipe& recipe : recipes) {
    const testing::EditedPair pair = testing::edited_pair(recipe);
    check_pair(pair.old_bytes, pair.new_bytes, "recipe of seed " + std::to_string(recipe.seed));
  }
}

// Larger than one chunk of the walk (1 MiB), so that the chunk walks run
// on several threads and are joined, with long matches across the chunk
// boundaries and edits near them.
TEST_F(BestPatch, PairsOfSeveralChunksApplyAndFollowTheRules) {
  std::mt19937 rng(21);
  const Bytes old_bytes = testing::random_file(rng, 3 * 1024 * 1024 + 77);
  Bytes new_bytes = testing::random_edit(rng, old_bytes, 3 * 1024 * 1024);
  check_pair(old_bytes, new_bytes, "three chunks");
  // The whole old file: one match over every chunk boundary.
  check_pair(old_bytes, old_bytes, "identical");
}

bool holds(const Bytes& patch, const Bytes& record) {
  return std::search(patch.begin(), patch.end(), record.begin(), record.end()) != patch.end();
}

// A match needs 32 bytes where it starts the walk's first diagonal or
// leaves the last one, and 8 where it goes on along it.
TEST_F(BestPatch, ShortestMatchesOnTheDiagonalAndElsewhere) {
  const Bytes old_bytes = testing::noise(3000, 31);
  const Bytes head = testing::noise(200, 32);
  const Bytes tail = testing::noise(200, 33);
  for (const std::size_t run : {31u, 32u}) {
    Bytes new_bytes = head;
    new_bytes.insert(new_bytes.end(), old_bytes.begin() + 1000, old_bytes.begin() + 1000 + static_cast<long>(run));
    new_bytes.insert(new_bytes.end(), tail.begin(), tail.end());
    const Built built = build_best(old_bytes, new_bytes);
    if (run == 31) {
      EXPECT_EQ(built.error, ErrorCode::nothing_in_common);
      EXPECT_EQ(built.detail, ErrorDetail::nothing_in_common);
    } else {
      ASSERT_TRUE(built.patch);
      EXPECT_TRUE(holds(*built.patch, {0x0D, 0xE8, 0x03, 0x20}));  // offset 1000, length 32
    }
  }
  for (const std::size_t run : {7u, 8u}) {
    // 500 bytes as they were, one changed, `run` as they were, one changed.
    Bytes new_bytes(old_bytes.begin(), old_bytes.begin() + 502 + static_cast<long>(run));
    new_bytes[500] ^= 0xFF;
    new_bytes[501 + run] ^= 0xFF;
    new_bytes.insert(new_bytes.end(), tail.begin(), tail.end());
    const Built built = build_best(old_bytes, new_bytes);
    ASSERT_TRUE(built.patch);
    EXPECT_EQ(holds(*built.patch, {0x0D, 0xF5, 0x01, static_cast<std::uint8_t>(run)}), run == 8);
  }
}

// The new file's last byte is never copied: identical files give one copy
// of all but that byte and a final literal record of it, as the fixed
// matcher writes them.
TEST_F(BestPatch, IdenticalFilesLeaveTheLastByteToTheFinalLiteral) {
  const Bytes file = testing::noise(100, 34);
  const Built built = build_best(file, file);
  ASSERT_TRUE(built.patch);
  const Bytes records = {0x0B, 0x00, 0x63, 0x00, 0x01, 0x00, 0x00, 0x00, file[99]};
  EXPECT_TRUE(std::equal(records.begin(), records.end(), built.patch->begin()));
}

TEST_F(BestPatch, UnrelatedFilesAsTheOptionsSay) {
  const Bytes old_bytes = testing::noise(5000, 35);
  const Bytes new_bytes = testing::noise(4000, 36);
  EXPECT_EQ(build_best(old_bytes, new_bytes).error, ErrorCode::nothing_in_common);
  EXPECT_EQ(build_best(old_bytes, {}).error, ErrorCode::nothing_in_common);
  BuildOptions allowed;
  allowed.refuse_unrelated = false;
  for (const Bytes& new_bytes_case : {new_bytes, Bytes{}, Bytes{7}}) {
    const Built built = build_best(old_bytes, new_bytes_case, allowed);
    ASSERT_TRUE(built.patch);
    EXPECT_TRUE(testing::follows_writer_rules(*built.patch, facts_of(old_bytes, new_bytes_case)));
    EXPECT_TRUE(apply(*built.patch, old_bytes) == new_bytes_case);
  }
  // An empty old file has nothing to copy.
  EXPECT_EQ(build_best({}, new_bytes).error, ErrorCode::nothing_in_common);
}

// The checksum fields the job layer asks for, then applied and checked.
TEST_F(BestPatch, CarriesTheTrailerFields) {
  std::mt19937 rng(37);
  const Bytes old_bytes = testing::random_file(rng, 20000);
  const Bytes new_bytes = testing::random_edit(rng, old_bytes, 20000);
  MemorySource old_file(old_bytes.data(), old_bytes.size(), old_name);
  MemorySource new_file(new_bytes.data(), new_bytes.size(), new_name);
  const RecordedChecksums sums = checksums_of(old_file, new_file);
  const std::string fields = checksum_fields_format(*sums.old_crc, *sums.new_length, *sums.new_crc);
  BuildOptions options;
  options.trailer_fields = fields;
  const Built built = build_best(old_bytes, new_bytes, options);
  ASSERT_TRUE(built.patch);
  EXPECT_TRUE(testing::follows_writer_rules(*built.patch, facts_of(old_bytes, new_bytes, fields)));
  EXPECT_TRUE(apply(*built.patch, old_bytes) == new_bytes);
}

TEST_F(BestPatch, TellsItsPhasesAndProgress) {
  std::mt19937 rng(38);
  const Bytes old_bytes = testing::random_file(rng, 3 * 1024 * 1024);
  const Bytes new_bytes = testing::random_edit(rng, old_bytes, 3 * 1024 * 1024);
  for (const std::uint32_t threads : {1u, 4u}) {
    BuildOptions options;
    options.search.threads = threads;
    BuildTimes times;
    options.search.times = &times;
    const Built built = build_best(old_bytes, new_bytes, options);
    ASSERT_TRUE(built.patch);
    EXPECT_EQ(built.phases,
              (std::vector<BuildPhase>{BuildPhase::indexing, BuildPhase::loading, BuildPhase::analysing}));
    EXPECT_TRUE(std::is_sorted(built.progress.begin(), built.progress.end(), std::less_equal<>()) &&
                std::adjacent_find(built.progress.begin(), built.progress.end()) == built.progress.end());
    for (const std::int32_t percent : built.progress) {
      EXPECT_GE(percent, 1);
      EXPECT_LE(percent, 99);
    }
    if (threads == 1) {
      EXPECT_FALSE(built.progress.empty());
    }
    EXPECT_GT(times.index + times.walk + times.emission, 0);
  }
}

// A source that claims 2 GiB and reads nothing.
class HugeSource final : public ByteSource {
 public:
  const std::string& name() const override { return name_; }
  std::uint64_t size() const override { return 0x80000000u; }
  std::size_t read_at(std::uint64_t, void*, std::size_t) override { return 0; }

 private:
  std::string name_ = "huge.bin";
};

TEST_F(BestPatch, RefusesFilesOf2GiB) {
  const Bytes small = testing::noise(100, 39);
  MemorySource small_file(small.data(), small.size(), "small.bin");
  HugeSource huge;
  for (const bool huge_is_old : {true, false}) {
    const Built built = huge_is_old ? build_best(huge, small_file) : build_best(small_file, huge);
    EXPECT_EQ(built.error, ErrorCode::too_big);
    EXPECT_EQ(built.detail, ErrorDetail::file_too_big);
    EXPECT_EQ(built.subject, "huge.bin");
  }
}

// A build without the suffix sorter says so, before it reads or writes
// anything.
TEST(BestUnavailable, SaysSoWhenTheBuildHasNoSuffixSorter) {
  if (feature_available(Feature::best_matcher)) GTEST_SKIP() << "this build has the suffix sorter";
  const Bytes file = testing::noise(100, 40);
  const Built built = build_best(file, file);
  EXPECT_EQ(built.error, ErrorCode::invalid_argument);
  EXPECT_EQ(built.detail, ErrorDetail::matcher_unavailable);
  EXPECT_TRUE(built.phases.empty());
}

}  // namespace
}  // namespace quorvanta
