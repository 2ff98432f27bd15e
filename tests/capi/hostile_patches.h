// Crafted patches that ask for what no patch made from real files asks,
// for every test of the library's applies.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace quorvanta::testing {

// A patch of `records` and a trailer that records `old_size`.
Bytes with_trailer(const Bytes& records, const std::string& old_size);

// The bytes of a number, lowest first.
Bytes little_endian(std::uint32_t value, unsigned width);

struct CraftedPatch {
  const char* name;
  Bytes patch;
};

// Hostile patches for an old file of 70000 bytes: copies past its end or of
// nearly 4 GiB, literals of nearly 4 GiB or running into the trailer, a
// lone flags byte, copies that rebuild 2 GiB or more, trailers that lie.
std::vector<CraftedPatch> hostile_patches();

}  // namespace quorvanta::testing
