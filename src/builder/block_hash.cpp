#include "builder/block_hash.h"

namespace quorvanta {
namespace {

inline std::uint32_t hash_step(std::uint32_t r, std::uint8_t byte) {
  return kBlockHashTable[(r ^ byte) & 0xFFu] ^ (r >> 8);
}

}  // namespace

// Taken for every indexed old-file position and every visited new-file
// position: the 16 steps are written out so that no loop or length test runs.
std::uint32_t block_hash(const std::uint8_t* block) {
  std::uint32_t r = kBlockHashTable[block[0]];
  r = hash_step(r, block[1]);
  r = hash_step(r, block[2]);
  r = hash_step(r, block[3]);
  r = hash_step(r, block[4]);
  r = hash_step(r, block[5]);
  r = hash_step(r, block[6]);
  r = hash_step(r, block[7]);
  r = hash_step(r, block[8]);
  r = hash_step(r, block[9]);
  r = hash_step(r, block[10]);
  r = hash_step(r, block[11]);
  r = hash_step(r, block[12]);
  r = hash_step(r, block[13]);
  r = hash_step(r, block[14]);
  r = hash_step(r, block[15]);
  return r;
}

}  // namespace quorvanta
