#include "common/crc32.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "common/byte_stream.h"
#include "common/error.h"

namespace quorvanta {
namespace {

constexpr std::uint32_t kPolynomial = 0xEDB88320u;
constexpr std::size_t kSlices = 16;

// Table k gives the register change of one byte followed by k zero bytes, so
// that 16 bytes can be folded in with 16 independent lookups instead of 16
// steps that each wait for the last ("slicing by 16").
using SliceTables = std::array<std::array<std::uint32_t, 256>, kSlices>;

constexpr SliceTables make_tables() {
  SliceTables tables{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t r = i;
    for (int bit = 0; bit < 8; ++bit) r = (r & 1u) != 0 ? (r >> 1) ^ kPolynomial : r >> 1;
    tables[0][i] = r;
  }
  for (std::size_t k = 1; k < kSlices; ++k) {
    for (std::size_t i = 0; i < 256; ++i) {
      std::uint32_t previous = tables[k - 1][i];
      tables[k][i] = (previous >> 8) ^ tables[0][previous & 0xFFu];
    }
  }
  return tables;
}

constexpr SliceTables kTables = make_tables();

std::uint32_t load_u32le(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// Loads through memcpy compile to one unaligned load on little-endian
// machines; elsewhere the bytes are assembled in order.
std::uint32_t load_word(const unsigned char* p) {
  if constexpr (std::endian::native == std::endian::little) {
    std::uint32_t word;
    std::memcpy(&word, p, sizeof word);
    return word;
  } else {
    return load_u32le(p);
  }
}

std::uint32_t byte_of(std::uint32_t word, unsigned index) { return (word >> (8 * index)) & 0xFFu; }

}  // namespace

std::uint32_t crc32_update(std::uint32_t crc, const void* data, std::size_t size) {
  const auto* p = static_cast<const unsigned char*>(data);
  std::uint32_t r = ~crc;
  while (size >= kSlices) {
    std::uint32_t a = load_word(p) ^ r;
    std::uint32_t b = load_word(p + 4);
    std::uint32_t c = load_word(p + 8);
    std::uint32_t d = load_word(p + 12);
    r = kTables[15][byte_of(a, 0)] ^ kTables[14][byte_of(a, 1)] ^ kTables[13][byte_of(a, 2)] ^
        kTables[12][byte_of(a, 3)] ^ kTables[11][byte_of(b, 0)] ^ kTables[10][byte_of(b, 1)] ^
        kTables[9][byte_of(b, 2)] ^ kTables[8][byte_of(b, 3)] ^ kTables[7][byte_of(c, 0)] ^ kTables[6][byte_of(c, 1)] ^
        kTables[5][byte_of(c, 2)] ^ kTables[4][byte_of(c, 3)] ^ kTables[3][byte_of(d, 0)] ^ kTables[2][byte_of(d, 1)] ^
        kTables[1][byte_of(d, 2)] ^ kTables[0][byte_of(d, 3)];
    p += kSlices;
    size -= kSlices;
  }
  while (size-- > 0) r = kTables[0][(r ^ *p++) & 0xFFu] ^ (r >> 8);
  return ~r;
}

std::uint32_t crc32_source(ByteSource& source) {
  SourceReader reader(source);
  std::uint32_t crc = 0;
  std::uint64_t left = source.size();
  while (left > 0) {
    std::size_t available = 0;
    const std::uint8_t* bytes = reader.peek(available);
    if (available == 0) throw_error(ErrorCode::cant_read, kSourceEndedEarly, source.name());
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(available, left));
    crc = crc32_update(crc, bytes, n);
    reader.skip(n);
    left -= n;
  }
  source.check_unchanged();
  return crc;
}

}  // namespace quorvanta
