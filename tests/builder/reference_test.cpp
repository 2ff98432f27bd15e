// Properties of the whole build on seeded random file pairs: the patch is
// byte for byte what a plain re-statement of the rules gives, it is the same
// whatever the old-file cache's geometry and however many threads share the
// work, and replaying it gives the new file back.
#include <gtest/gtest.h>

#include <random>

#include "builder/walk_ahead.h"
#include "builder_test_support.h"
#include "support/writer_rules.h"

namespace quorvanta {
namespace {

using testing::Bytes;
using testing::CreateResult;
using testing::OldCache;

std::string expected_transcript(const testing::ReferenceBuild& reference) {
  std::string text = "Building indexes...\nLoading files to memory...\nAnalysing...\n";
  for (std::int32_t percent : reference.progress) {
    text += '\r';
    text += std::to_string(percent);
    text += '%';
  }
  if (!reference.patch) text += "These files have nothing much in common\n";
  return text;
}

// Builds the patch in both geometries on 1, 2, 7 and 15 threads, from
// inputs already in memory, and with the walk shared out in segments of
// 1 KiB (so that even a small pair is walked in many segments), and checks
// it against the reference and by replaying it.
void check_pair(const Bytes& old_bytes, const Bytes& new_bytes, const std::string& label) {
  SCOPED_TRACE(label + " (old " + std::to_string(old_bytes.size()) + " bytes, new " + std::to_string(new_bytes.size()) +
               " bytes)");
  const testing::ReferenceBuild reference = testing::reference_build(old_bytes, new_bytes, "old.bin", "new.bin");
  const CreateResult first = testing::run_create(old_bytes, new_bytes, OldCache::whole_file, 1);
  ASSERT_EQ(first.patch.has_value(), reference.patch.has_value());
  EXPECT_EQ(first.transcript, expected_transcript(reference));
  if (reference.patch) {
    ASSERT_EQ(first.patch->size(), reference.patch->size());
    EXPECT_TRUE(*first.patch == *reference.patch) << "the patch bytes differ from the reference";
    EXPECT_TRUE(testing::replay_patch(*first.patch, old_bytes) == new_bytes) << "the replay differs";
    EXPECT_TRUE(
        testing::follows_writer_rules(*first.patch, {old_bytes.size(), new_bytes.size(), "old.bin", "new.bin", ""}));
  }
  for (const OldCache geometry : {OldCache::whole_file, OldCache::chunked}) {
    for (const std::uint32_t threads : {1u, 2u, 7u, 15u}) {
      if (geometry == OldCache::whole_file && threads == 1) continue;
      SCOPED_TRACE(std::string(geometry == OldCache::chunked ? "chunked" : "whole-file") + " old-file cache, " +
                   std::to_string(threads) + " threads");
      const CreateResult other = testing::run_create(old_bytes, new_bytes, geometry, threads);
      ASSERT_EQ(other.patch.has_value(), first.patch.has_value());
      if (first.patch) {
        EXPECT_TRUE(*other.patch == *first.patch) << "the patch differs";
      }
      EXPECT_EQ(other.transcript, first.transcript);
    }
  }
  {
    SCOPED_TRACE("inputs in memory, 15 threads");
    const CreateResult held =
        testing::run_create(old_bytes, new_bytes, OldCache::whole_file, 15, testing::Inputs::in_memory);
    ASSERT_EQ(held.patch.has_value(), first.patch.has_value());
    if (first.patch) {
      EXPECT_TRUE(*held.patch == *first.patch) << "the patch differs";
    }
    EXPECT_EQ(held.transcript, first.transcript);
  }
  const ScopedWalkSegments small_segments(1024);
  for (const std::uint32_t threads : {2u, 15u}) {
    SCOPED_TRACE("walk in segments of 1 KiB, " + std::to_string(threads) + " threads");
    const CreateResult shared = testing::run_create(old_bytes, new_bytes, OldCache::whole_file, threads);
    ASSERT_EQ(shared.patch.has_value(), first.patch.has_value());
    if (first.patch) {
      EXPECT_TRUE(*shared.patch == *first.patch) << "the patch differs";
    }
    EXPECT_EQ(shared.transcript, first.transcript);
  }
}

std::size_t pick_size(std::mt19937& rng) {
  switch (rng() % 4) {
    case 0: return rng() % 64;    // around the 16- and 17-byte limits
    case 1: return rng() % 5000;  // one or two index pieces
    case 2: return rng() % 20000;
    default: return rng() % 70000;  // offsets and lengths past 65535
  }
}

// Batches of seeds, so that the batches run side by side.
class RandomPairs : public ::testing::TestWithParam<std::uint32_t> {};

TEST_P(RandomPairs, MatchTheReference) {
  const std::uint32_t first_seed = GetParam() * 50 + 1;
  for (std::uint32_t seed = first_seed; seed < first_seed + 50; ++seed) {
    std::mt19937 rng(seed);
    const Bytes old_bytes = testing::random_file(rng, pick_size(rng));
    const Bytes new_bytes = rng() % 10 == 0 ? testing::random_file(rng, pick_size(rng))
                                            : testing::random_edit(rng, old_bytes, pick_size(rng));
    check_pair(old_bytes, new_bytes, "seed " + std::to_string(seed));
    if (HasFatalFailure()) return;
  }
}

INSTANTIATE_TEST_SUITE_P(Seeds, RandomPairs, ::testing::Range(0u, 6u));

struct LargeCase {
  const char* name;
  std::uint32_t seed;
  std::size_t old_size, new_size;
  friend void PrintTo(const LargeCase& c, std::ostream* out) { *out << c.name; }
};

class LargePairs : public ::testing::TestWithParam<LargeCase> {};

TEST_P(LargePairs, MatchTheReference) {
  const LargeCase& c = GetParam();
  std::mt19937 rng(c.seed);
  const Bytes old_bytes = testing::random_file(rng, c.old_size);
  const Bytes new_bytes = testing::random_edit(rng, old_bytes, c.new_size);
  check_pair(old_bytes, new_bytes, std::string(c.name) + ", seed " + std::to_string(c.seed));
}

// Old files on both sides of the step from stride 1 to stride 2; new files
// beyond what the new-file cache holds, so that it refills; an old file
// beyond what the 768 chunks hold, so that the old-file cache refills too.
INSTANTIATE_TEST_SUITE_P(Sizes, LargePairs,
                         ::testing::Values(LargeCase{"LastOldSizeOfStride1", 101, 1233618, 1300000},
                                           LargeCase{"FirstOldSizeOfStride2", 102, 1233619, 2400000},
                                           LargeCase{"OldBeyond12MiB", 103, 13 * 1024 * 1024, 2100000}),
                         [](const ::testing::TestParamInfo<LargeCase>& param) {
                           return std::string(param.param.name);
                         });

// Short matches withdraw their entries, and a withdrawal changes what every
// later copy of the same bytes finds: here a few short pieces of the old
// file recur all through a new file long enough to be walked in many
// segments at once, so the state one part of the walk leaves decides the
// next part's matches.
TEST(WithdrawalsAcrossTheFile, MatchTheReference) {
  std::mt19937 rng(104);
  const Bytes old_bytes = testing::random_file(rng, 60000);
  Bytes new_bytes;
  while (new_bytes.size() < 400000) {
    const std::size_t piece = rng() % 8;
    const std::size_t length = 17 + rng() % 20;
    new_bytes.insert(new_bytes.end(), old_bytes.begin() + static_cast<std::ptrdiff_t>(piece * 1000),
                     old_bytes.begin() + static_cast<std::ptrdiff_t>(piece * 1000 + length));
    for (std::size_t k = rng() % 12; k > 0; --k) new_bytes.push_back(static_cast<std::uint8_t>(rng()));
  }
  check_pair(old_bytes, new_bytes, "recurring short pieces");
}

}  // namespace
}  // namespace quorvanta
