// Content-defined chunks: a file cut where its own bytes say, so that an
// insertion moves the cuts after it along with the bytes and leaves the
// other chunks as they were. Two files that share content share chunks
// wherever they lie in either file.
//
// A cut falls after a byte where the gear hash of the bytes before it
// (a 64-bit rolling hash over about the last 64 bytes) has its top 13 bits
// clear: chunks of about 8 KiB, never shorter than 2 KiB (except a file's
// last) or longer than 64 KiB. Each chunk is known by a 64-bit hash of its
// bytes and its length. Everything here is the same on every platform.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quorvanta::tree {

struct Chunk {
  std::uint64_t hash;
  std::uint32_t length;
};

inline constexpr std::uint32_t kChunkMinimum = 2048;
inline constexpr std::uint32_t kChunkMaximum = 65536;

// The chunks of `length` bytes at `data`, in order; none for no bytes.
std::vector<Chunk> chunks_of(const std::uint8_t* data, std::size_t length);

}  // namespace quorvanta::tree
