/*
 * Cuts a byte range where a rolling gear hash says so, and gives each chunk a separate content
 * hash; the gear table is computed at compile time, so the cuts depend on the data alone.
 */
#include "tree/tree_chunks.h"

#include <array>

namespace quorvanta::tree {
namespace {

constexpr std::uint64_t kCutMask = 0xFFF8000000000000ull;  // the top 13 bits

constexpr std::uint64_t mix(std::uint64_t value) {
  value ^= value >> 30;
  value *= 0xBF58476D1CE4E5B9ull;
  value ^= value >> 27;
  value *= 0x94D049BB133111EBull;
  return value ^ (value >> 31);
}

constexpr std::array<std::uint64_t, 256> make_gear() {
  std::array<std::uint64_t, 256> gear{};
  for (std::size_t i = 0; i < 256; ++i) gear[i] = mix(0x9E3779B97F4A7C15ull * (i + 1));
  return gear;
}

constexpr std::array<std::uint64_t, 256> kGear = make_gear();

// Words are put together byte by byte, lowest first, so the value does not depend on the machine's
// byte order. The length in the seed tells a zero-padded tail from real zero bytes.
std::uint64_t chunk_hash(const std::uint8_t* data, std::size_t length) {
  std::uint64_t hash = 0x6A09E667F3BCC908ull ^ length;
  std::size_t at = 0;
  for (; at + 8 <= length; at += 8) {
    std::uint64_t word = 0;
    for (std::size_t i = 0; i < 8; ++i) word |= static_cast<std::uint64_t>(data[at + i]) << (8 * i);
    hash = mix(hash ^ word) * 0x9E3779B97F4A7C15ull;
  }
  std::uint64_t tail = 0;
  for (std::size_t i = 0; at + i < length; ++i) tail |= static_cast<std::uint64_t>(data[at + i]) << (8 * i);
  return mix(hash ^ tail ^ 0xFF);
}

}  // namespace

std::vector<Chunk> chunks_of(const std::uint8_t* data, std::size_t length) {
  std::vector<Chunk> chunks;
  chunks.reserve(length / 8192 + 1);
  std::size_t start = 0;
  while (start < length) {
    const std::size_t rest = length - start;
    std::size_t cut = rest <= kChunkMinimum ? rest : (rest < kChunkMaximum ? rest : kChunkMaximum);
    if (rest > kChunkMinimum) {
      std::uint64_t hash = 0;
      // The hash starts afresh at each chunk; the bytes before the minimum
      // only warm it up.
      for (std::size_t i = kChunkMinimum - 64; i < cut; ++i) {
        // A byte's share moves up one bit per step and is gone after 64. Warming up from 1984
        // means the first test, at 2048, already rests on 64 full bytes.
        hash = (hash << 1) + kGear[data[start + i]];
        if (i >= kChunkMinimum && (hash & kCutMask) == 0) {
          cut = i + 1;
          break;
        }
      }
    }
    chunks.push_back({chunk_hash(data + start, cut), static_cast<std::uint32_t>(cut)});
    start += cut;
  }
  return chunks;
}

}  // namespace quorvanta::tree
