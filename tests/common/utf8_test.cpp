#include "common/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace quorvanta {
namespace {

using namespace std::string_literals;

// A code point written as UTF-8, by the definition, for checking the reader.
std::string encode(std::uint32_t code) {
  std::string bytes;
  if (code < 0x80) {
    bytes += static_cast<char>(code);
  } else if (code < 0x800) {
    bytes += static_cast<char>(0xC0 | (code >> 6));
    bytes += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    bytes += static_cast<char>(0xE0 | (code >> 12));
    bytes += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    bytes += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    bytes += static_cast<char>(0xF0 | (code >> 18));
    bytes += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    bytes += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    bytes += static_cast<char>(0x80 | (code & 0x3F));
  }
  return bytes;
}

bool is_scalar_value(std::uint32_t code) { return code <= 0x10FFFF && (code < 0xD800 || code > 0xDFFF); }

TEST(Utf8, EveryBoundaryOfTheEncoding) {
  struct Case {
    std::string bytes;
    std::size_t length;
    std::uint32_t code_point;
  };
  const Case cases[] = {
      {"", 0, 0},
      {"\0"s, 1, 0},
      {"\x7F", 1, 0x7F},
      {"\x80", 0, 0},  // a continuation byte alone
      {"\xBF", 0, 0},
      {"\xC0\x80", 0, 0},  // overlong forms of U+0000 and U+007F
      {"\xC1\xBF", 0, 0},
      {"\xC2\x80", 2, 0x80},
      {"\xDF\xBF", 2, 0x7FF},
      {"\xE0\x9F\xBF", 0, 0},  // overlong U+07FF
      {"\xE0\xA0\x80", 3, 0x800},
      {"\xED\x9F\xBF", 3, 0xD7FF},
      {"\xED\xA0\x80", 0, 0},  // surrogates
      {"\xED\xBF\xBF", 0, 0},
      {"\xEE\x80\x80", 3, 0xE000},
      {"\xEF\xBF\xBF", 3, 0xFFFF},
      {"\xF0\x8F\xBF\xBF", 0, 0},  // overlong U+FFFF
      {"\xF0\x90\x80\x80", 4, 0x10000},
      {"\xF4\x8F\xBF\xBF", 4, 0x10FFFF},
      {"\xF4\x90\x80\x80", 0, 0},  // U+110000
      {"\xF5\x80\x80\x80", 0, 0},  // lead bytes that never start a character
      {"\xF8\x80\x80", 0, 0},
      {"\xF8\x88\x80\x80\x80", 0, 0},
      {"\xFC\x84\x80\x80\x80\x80", 0, 0},
      {"\xFE", 0, 0},
      {"\xFF", 0, 0},
      {"\xE6\x97", 0, 0},  // cut short
      {"\xE6\x97x", 0, 0},
      {"\xC3\xA9tail", 2, 0xE9},  // only the first character is read
  };
  for (const Case& c : cases) {
    const Utf8Character read = utf8_decode(c.bytes);
    EXPECT_EQ(read.length, c.length) << ::testing::PrintToString(c.bytes);
    if (c.length != 0) {
      EXPECT_EQ(read.code_point, c.code_point) << ::testing::PrintToString(c.bytes);
    }
  }
}

// Every code point but the surrogates is read back from its encoding, and
// every string of up to three bytes that is read as a character is exactly
// the encoding of what was read: so nothing is accepted twice (overlong) or
// outside the code points, and nothing valid is refused.
TEST(Utf8, ReadsExactlyTheEncodingsOfCodePoints) {
  for (std::uint32_t code = 0; code <= 0x10FFFF; ++code) {
    if (!is_scalar_value(code)) continue;
    const std::string bytes = encode(code);
    const Utf8Character read = utf8_decode(bytes);
    ASSERT_EQ(read.length, bytes.size()) << code;
    ASSERT_EQ(read.code_point, code) << code;
  }
  std::string bytes(3, '\0');
  for (std::uint32_t value = 0; value < (1u << 24); ++value) {
    bytes[0] = static_cast<char>(value >> 16);
    bytes[1] = static_cast<char>(value >> 8);
    bytes[2] = static_cast<char>(value);
    const Utf8Character read = utf8_decode(bytes);
    if (read.length == 0) continue;
    ASSERT_TRUE(is_scalar_value(read.code_point)) << value;
    ASSERT_EQ(encode(read.code_point), bytes.substr(0, read.length)) << value;
  }
  // Every four-byte form with continuation bytes (leads F0 to F7): a
  // character exactly from U+10000 to U+10FFFF.
  for (std::uint32_t value = 0; value < (1u << 21); ++value) {
    const std::string four = {static_cast<char>(0xF0 | (value >> 18)), static_cast<char>(0x80 | ((value >> 12) & 0x3F)),
                              static_cast<char>(0x80 | ((value >> 6) & 0x3F)),
                              static_cast<char>(0x80 | (value & 0x3F))};
    const Utf8Character read = utf8_decode(four);
    const bool valid = value >= 0x10000 && value <= 0x10FFFF;
    ASSERT_EQ(read.length, valid ? 4u : 0u) << value;
    if (valid) {
      ASSERT_EQ(read.code_point, value) << value;
    }
  }
}

}  // namespace
}  // namespace quorvanta
