/*
 * Turns seeded mt19937 draws into test bytes, so the order and number of draws are part of the
 * result: one more draw changes what follows it. random_edit and the two edit functions behind
 * edited_pair derive a new file from an old one. random_edit fills an exact size, while with a
 * recipe the new size follows from the edits drawn. A generator passed in comes back advanced, so
 * a second call with it continues the sequence.
 */
#include "edited_pair.h"

#include <algorithm>

namespace quorvanta::testing {

// One draw per byte, of which the low 8 bits are kept: with the same seed, a shorter pattern is
// the start of a longer one.
Bytes noise(std::size_t size, std::uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes bytes(size);
  for (auto& byte : bytes) byte = static_cast<std::uint8_t>(rng());
  return bytes;
}

Bytes random_file(std::mt19937& rng, std::size_t size) {
  Bytes bytes;
  bytes.reserve(size);
  // The standard leaves the algorithm of uniform_int_distribution open, so another standard
  // library may give other bytes for the same seed.
  auto pick = [&rng](std::size_t low, std::size_t high) {
    return std::uniform_int_distribution<std::size_t>(low, high)(rng);
  };
  while (bytes.size() < size) {
    const std::size_t left = size - bytes.size();
    const std::size_t length = std::min(left, pick(1, 3000));
    switch (pick(0, 9)) {
      case 0:  // a run of one byte value: long enough to fill a slot past 128
        bytes.insert(bytes.end(), std::min(left, pick(100, 1500)), static_cast<std::uint8_t>(pick(0, 3) * 85));
        break;
      case 1:
      case 2: {  // a small alphabet
        const auto base = static_cast<std::uint8_t>(pick(0, 250));
        for (std::size_t i = 0; i < length; ++i) bytes.push_back(static_cast<std::uint8_t>(base + pick(0, 3)));
        break;
      }
      case 3:  // a repeat of an earlier stretch
        // Beyond 64 bytes the subtraction can't wrap and at least 32 bytes follow `from`; a
        // shorter start falls through to noise.
        if (bytes.size() > 64) {
          const std::size_t from = pick(0, bytes.size() - 32);
          const std::size_t count = std::min(length, bytes.size() - from);
          for (std::size_t i = 0; i < count; ++i) bytes.push_back(bytes[from + i]);
          break;
        }
        [[fallthrough]];
      default:
        for (std::size_t i = 0; i < length; ++i) bytes.push_back(static_cast<std::uint8_t>(rng()));
    }
  }
  return bytes;
}

Bytes random_edit(std::mt19937& rng, const Bytes& base, std::size_t target_size) {
  Bytes out;
  out.reserve(target_size + 4096);
  auto pick = [&rng](std::size_t low, std::size_t high) {
    return std::uniform_int_distribution<std::size_t>(low, high)(rng);
  };
  const std::size_t typical = std::max<std::size_t>(64, base.size() / 20);
  std::size_t at = 0;
  while (out.size() < target_size) {
    const std::size_t want = std::min(target_size - out.size(), pick(1, typical));
    const unsigned op = static_cast<unsigned>(pick(0, 11));
    // An empty base must come here whatever was drawn: the copying branches compute base.size() -
    // 1, which would wrap.
    if (base.empty() || op == 0) {  // inserted noise
      for (std::size_t i = 0; i < std::min<std::size_t>(want, 400); ++i)
        out.push_back(static_cast<std::uint8_t>(rng()));
    } else if (op == 1) {  // a run of one byte value
      out.insert(out.end(), std::min<std::size_t>(want, pick(1, 1000)), static_cast<std::uint8_t>(pick(0, 3) * 85));
    } else if (op == 2) {  // a deletion
      at = std::min(base.size(), at + pick(1, typical));
    } else if (op == 3 || op == 4) {  // a moved or repeated block, often about as short as a match can be
      const std::size_t length = op == 3 ? pick(12, 40) : want;
      const std::size_t from = pick(0, base.size() - 1);
      const std::size_t count = std::min(length, base.size() - from);
      out.insert(out.end(), base.begin() + static_cast<std::ptrdiff_t>(from),
                 base.begin() + static_cast<std::ptrdiff_t>(from + count));
    } else if (op == 5) {  // a replaced run
      const std::size_t length = pick(1, 64);
      for (std::size_t i = 0; i < length; ++i) out.push_back(static_cast<std::uint8_t>(rng()));
      at = std::min(base.size(), at + length);
    } else {  // kept as it was
      // Once the base is used up, the walk resumes at a random place, so a target longer than the
      // base still fills and `count` is at least 1.
      if (at >= base.size()) at = pick(0, base.size() - 1);
      const std::size_t count = std::min(want, base.size() - at);
      out.insert(out.end(), base.begin() + static_cast<std::ptrdiff_t>(at),
                 base.begin() + static_cast<std::ptrdiff_t>(at + count));
      at += count;
    }
  }
  // Replaced runs (up to 64 bytes) and short blocks (up to 40) aren't held to `want`: with 990 of
  // 1000 bytes written, a run of 64 makes 1054, cut back here.
  out.resize(target_size);
  return out;
}

namespace {

Bytes old_file_of(std::mt19937& rng, const PairRecipe& recipe) {
  Bytes bytes(recipe.old_size);
  for (unsigned char& byte : bytes) {
    // With common_every 0 the test draws nothing and each byte costs one draw; otherwise a plain
    // byte costs two.
    if (recipe.common_every != 0 && rng() % recipe.common_every == 0) {
      byte = recipe.common_value;
    } else {
      byte = static_cast<unsigned char>(rng());
    }
  }
  return bytes;
}

void append_noise(std::mt19937& rng, Bytes& into, std::size_t length) {
  for (std::size_t i = 0; i < length; ++i) into.push_back(static_cast<unsigned char>(rng()));
}

// Each edit works on the file as the earlier ones left it, so insertions can land inside one
// another. With edits above 0, the file must not be empty and longest_edit must be at least 1:
// both are divisors.
Bytes scattered_edits(std::mt19937& rng, const PairRecipe& recipe, Bytes bytes) {
  for (int edit = 0; edit < recipe.edits; ++edit) {
    const std::size_t at = rng() % bytes.size();
    Bytes inserted;
    if (recipe.runs_of_one_value) {
      const unsigned char value = static_cast<unsigned char>(rng());
      inserted.assign(1 + rng() % recipe.longest_edit, value);
    } else {
      append_noise(rng, inserted, 1 + rng() % recipe.longest_edit);
    }
    bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(at), inserted.begin(), inserted.end());
    if (recipe.deletion_after != 0) {
      // Counted from the start of the insertion in the grown file: at 90 of 105 bytes, a
      // deletion_after of 20 erases index 110 % 105 = 5.
      bytes.erase(bytes.begin() + static_cast<std::ptrdiff_t>((at + recipe.deletion_after) % bytes.size()));
    }
  }
  return bytes;
}

Bytes walked_edits(std::mt19937& rng, const PairRecipe& recipe, const Bytes& old_bytes) {
  const std::size_t size = old_bytes.size();
  Bytes out;
  std::size_t at = 0;
  while (at < size) {
    const std::size_t keep = std::min<std::size_t>(size - at, 200 + rng() % 5000);
    out.insert(out.end(), old_bytes.begin() + static_cast<std::ptrdiff_t>(at),
               old_bytes.begin() + static_cast<std::ptrdiff_t>(at + keep));
    at += keep;
    const std::size_t length = 1 + rng() % recipe.longest_edit;
    switch (rng() % 4) {
      case 0:  // deleted
        // After the last kept stretch this can pass `size`; the loop test then ends the walk
        // before `size - at` could wrap.
        at += length;
        break;
      case 1:  // inserted
        append_noise(rng, out, length);
        break;
      case 2:  // replaced
        append_noise(rng, out, length);
        at += length;
        break;
      default: {  // old bytes from elsewhere
        const std::size_t from = rng() % size;
        const std::size_t count = std::min(length, size - from);
        out.insert(out.end(), old_bytes.begin() + static_cast<std::ptrdiff_t>(from),
                   old_bytes.begin() + static_cast<std::ptrdiff_t>(from + count));
      }
    }
  }
  return out;
}

}  // namespace

// Both files come from one generator, old file first, so changing old_size or common_every also
// changes which edits are drawn.
EditedPair edited_pair(const PairRecipe& recipe) {
  std::mt19937 rng(recipe.seed);
  EditedPair pair;
  pair.old_bytes = old_file_of(rng, recipe);
  pair.new_bytes = recipe.style == EditStyle::scattered ? scattered_edits(rng, recipe, pair.old_bytes)
                                                        : walked_edits(rng, recipe, pair.old_bytes);
  return pair;
}

}  // namespace quorvanta::testing
