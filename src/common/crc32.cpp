#include "common/crc32.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include <zlib.h>

#include "common/byte_stream.h"
#include "common/error.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define QUORVANTA_CRC32_FOLDING 1
#endif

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

// The register `r` (not complemented) run over `size` bytes, 16 at a time.
std::uint32_t update_by_tables(std::uint32_t r, const unsigned char* p, std::size_t size) {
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
  return r;
}

#ifdef QUORVANTA_CRC32_FOLDING
// Folding with carry-less multiplication (the method of Gopal et al., "Fast
// CRC Computation for Generic Polynomials Using PCLMULQDQ Instruction",
// Intel, 2009), in the bit-reflected form of this polynomial: four 128-bit
// lanes are folded 64 bytes ahead at a time, then into one lane, which is
// reduced to 64 and to 32 bits (Barrett). The constants are x^n mod P(x)
// for the fold distances, reflected; several times faster than the
// tables wherever the processor has the instruction.
constexpr std::uint64_t kFold4[2] = {0x154442bd4u, 0x1c6e41596u};    // 512 + 32 and 512 - 32 bits ahead
constexpr std::uint64_t kFold1[2] = {0x1751997d0u, 0x0ccaa009eu};    // 128 + 32 and 128 - 32 bits ahead
constexpr std::uint64_t kFold64 = 0x163cd6124u;                      // 64 bits ahead
constexpr std::uint64_t kBarrett[2] = {0x1db710641u, 0x1f7011641u};  // P(x) and floor(x^64 / P(x))

#define QUORVANTA_FOLDING_TARGET __attribute__((target("pclmul,sse4.1")))

QUORVANTA_FOLDING_TARGET inline __m128i load(const unsigned char* at) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
}

QUORVANTA_FOLDING_TARGET inline __m128i constants(std::uint64_t low, std::uint64_t high) {
  return _mm_set_epi64x(static_cast<long long>(high), static_cast<long long>(low));
}

// The lane `x` moved ahead by the distance of `k`, with `next` added.
QUORVANTA_FOLDING_TARGET inline __m128i fold(__m128i x, __m128i k, __m128i next) {
  return _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11)), next);
}

// `r` run over `size` bytes, a multiple of 16 and at least 64.
QUORVANTA_FOLDING_TARGET std::uint32_t update_by_folding(std::uint32_t r, const unsigned char* p, std::size_t size) {
  __m128i x1 = _mm_xor_si128(load(p), _mm_cvtsi32_si128(static_cast<int>(r)));
  __m128i x2 = load(p + 16);
  __m128i x3 = load(p + 32);
  __m128i x4 = load(p + 48);
  p += 64;
  size -= 64;
  const __m128i four = constants(kFold4[0], kFold4[1]);
  while (size >= 64) {
    x1 = fold(x1, four, load(p));
    x2 = fold(x2, four, load(p + 16));
    x3 = fold(x3, four, load(p + 32));
    x4 = fold(x4, four, load(p + 48));
    p += 64;
    size -= 64;
  }
  const __m128i one = constants(kFold1[0], kFold1[1]);
  x1 = fold(x1, one, x2);
  x1 = fold(x1, one, x3);
  x1 = fold(x1, one, x4);
  while (size >= 16) {
    x1 = fold(x1, one, load(p));
    p += 16;
    size -= 16;
  }
  // 128 bits to 64, then to 32 by Barrett reduction.
  const __m128i low32 = _mm_setr_epi32(-1, 0, -1, 0);
  x1 = _mm_xor_si128(_mm_srli_si128(x1, 8), _mm_clmulepi64_si128(x1, one, 0x10));
  const __m128i sixty_four = constants(kFold64, 0);
  x1 = _mm_xor_si128(_mm_srli_si128(x1, 4), _mm_clmulepi64_si128(_mm_and_si128(x1, low32), sixty_four, 0x00));
  const __m128i barrett = constants(kBarrett[0], kBarrett[1]);
  __m128i t = _mm_clmulepi64_si128(_mm_and_si128(x1, low32), barrett, 0x10);
  t = _mm_clmulepi64_si128(_mm_and_si128(t, low32), barrett, 0x00);
  return static_cast<std::uint32_t>(_mm_extract_epi32(_mm_xor_si128(x1, t), 1));
}

#endif

// Below this the tables are as fast as setting up the lanes.
constexpr std::size_t kFoldingFrom = 256;

}  // namespace

bool crc32_folds() {
#ifdef QUORVANTA_CRC32_FOLDING
  static const bool folds = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
  return folds;
#else
  return false;
#endif
}

std::uint32_t crc32_update_by_tables(std::uint32_t crc, const void* data, std::size_t size) {
  return ~update_by_tables(~crc, static_cast<const unsigned char*>(data), size);
}

std::uint32_t crc32_update(std::uint32_t crc, const void* data, std::size_t size) {
  const auto* p = static_cast<const unsigned char*>(data);
  std::uint32_t r = ~crc;
#ifdef QUORVANTA_CRC32_FOLDING
  if (size >= kFoldingFrom && crc32_folds()) {
    const std::size_t folded = size & ~std::size_t{15};
    r = update_by_folding(r, p, folded);
    p += folded;
    size -= folded;
  }
#endif
  return ~update_by_tables(r, p, size);
}

std::uint32_t crc32_join(std::uint32_t first, std::uint32_t second, std::uint64_t second_length) {
  return static_cast<std::uint32_t>(crc32_combine(first, second, static_cast<z_off_t>(second_length)));
}

std::uint32_t crc32_source(ByteSource& source) {
  SourceReader reader(source);
  std::uint32_t crc = 0;
  std::uint64_t left = source.size();
  while (left > 0) {
    std::size_t available = 0;
    const std::uint8_t* bytes = reader.peek(available);
    if (available == 0) source_ended_early(source);
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(available, left));
    crc = crc32_update(crc, bytes, n);
    reader.skip(n);
    left -= n;
  }
  source.check_unchanged();
  return crc;
}

}  // namespace quorvanta
