// Seeded test files: noise, file-like contents, and pairs of an old file
// and a new file made from it by seeded edits. The same arguments give the
// same bytes on every run, so a failing case is named by its seed.
#pragma once

#include <cstdint>
#include <random>

#include "support/temp_dir.h"

namespace quorvanta::testing {

// A fixed pseudo-random byte pattern, for fixtures.
Bytes noise(std::size_t size, std::uint32_t seed);

// Random bytes of a few kinds: noise, a small alphabet, repeats of earlier
// stretches and long runs of one byte value.
Bytes random_file(std::mt19937& rng, std::size_t size);
// `base` edited: kept runs, deletions, insertions, replaced runs, moved and
// repeated blocks (short ones near the 16/17-byte threshold too), and runs
// of one byte value.
Bytes random_edit(std::mt19937& rng, const Bytes& base, std::size_t target_size);

struct EditedPair {
  Bytes old_bytes;
  Bytes new_bytes;
};

// How the new file of an edited pair is made from the old one.
enum class EditStyle {
  // `edits` runs of 1 to `longest_edit` bytes inserted at random places:
  // noise, or one byte value repeated (`runs_of_one_value`). With
  // `deletion_after`, each insertion also deletes the byte that far after
  // it (counted round the end of the file).
  scattered,
  // A walk through the old file: kept stretches of 200 to 5199 bytes, each
  // followed by one edit of 1 to `longest_edit` bytes: a deletion, inserted
  // noise, noise in place of old bytes, or old bytes from elsewhere.
  walked,
};

struct PairRecipe {
  std::uint32_t seed = 1;
  std::size_t old_size = 0;
  // The old file is noise in which, with a chance of one in `common_every`,
  // a byte is `common_value` instead (0: plain noise): one byte value far
  // more frequent than the others, as in real files.
  unsigned common_every = 0;
  unsigned char common_value = 0;
  EditStyle style = EditStyle::walked;
  std::size_t longest_edit = 300;
  // For the scattered style only.
  int edits = 0;
  bool runs_of_one_value = false;
  std::size_t deletion_after = 0;
};

EditedPair edited_pair(const PairRecipe& recipe);

}  // namespace quorvanta::testing
