#include <gtest/gtest.h>

#include <random>
#include <string>

#include "frontend/display_name.h"

namespace quorvanta {
namespace {

using namespace std::string_literals;

TEST(DisplayName, ControlsOfEveryKindShowAsQuestionMarks) {
  struct Case {
    std::string name;
    std::string shown;
  } cases[] = {
      {"plain-name.bin", "plain-name.bin"},
      {"", ""},
      {"a\x1b[2Jb\x7f\tc\0d"s, "a?[2Jb??c?d"},
      {"line\r\nend", "line??end"},
      // C1 controls in UTF-8: one "?" per character, the CSI included.
      {"x\xc2\x9b"
       "31my",
       "x?31my"},
      {"\xc2\x80\xc2\x9f", "??"},
      // 0x80-0x9F that belong to no valid character: each byte a "?".
      {"x\x9b"
       "31m",
       "x?31m"},
      {"\x80\x85\x9f", "???"},
      {"\xc2", "\xc2"},               // a lone lead byte is no control
      {"\xc2\x1b", "\xc2?"},          // nor does it hide the ESC after it
      {"\xe0\x80\x9b", "\xe0??"},     // overlong: not UTF-8, so 0x80 and 0x9B are bytes
      {"\xed\xa0\x80", "\xed\xa0?"},  // a surrogate is not UTF-8 either
      {"caf\xe9", "caf\xe9"},         // a Latin-1 name keeps its letters
      // Valid UTF-8 is shown as it is, though 日 holds the byte 0x97.
      {"\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9"},
      {"\xe6\x97\xa5\xe6\x9c\xac", "\xe6\x97\xa5\xe6\x9c\xac"},
      {"\xc2\xa0\xc2\xa9", "\xc2\xa0\xc2\xa9"},  // U+00A0 and U+00A9, just past the C1 range
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
      {"\x1b]0;TITLE\x07\x1b[31mRED", "?]0;TITLE??[31mRED"},
  };
  for (const Case& c : cases) EXPECT_EQ(display_name(c.name), c.shown) << testing::PrintToString(c.name);
}

// Whatever the bytes, what is shown holds no C0 control, no DEL, no byte a
// Latin-1 terminal reads as a C1 control outside a valid UTF-8 character,
// and no UTF-8 C1 control; and a name that needs no cleaning is unchanged.
TEST(DisplayName, NoInputGetsAControlThrough) {
  std::mt19937 rng(20261222);
  for (int round = 0; round < 20000; ++round) {
    std::string name(rng() % 12, '\0');
    for (char& byte : name) {
      // Mostly the bytes that matter here.
      static constexpr unsigned char kInteresting[] = {0x1b, 0x9b, 0xc2, 0x80, 0x9f, 0xe6, 0x97, 0xa5, 0x7f, 'a'};
      byte = static_cast<char>(rng() % 2 == 0 ? kInteresting[rng() % sizeof kInteresting] : rng() % 256);
    }
    const std::string shown = display_name(name);
    for (std::size_t i = 0; i < shown.size(); ++i) {
      const auto byte = static_cast<unsigned char>(shown[i]);
      ASSERT_FALSE(byte < 0x20 || byte == 0x7F) << "seed round " << round << ": " << testing::PrintToString(name);
      if (byte == 0xC2 && i + 1 < shown.size()) {
        const auto next = static_cast<unsigned char>(shown[i + 1]);
        ASSERT_FALSE(next >= 0x80 && next <= 0x9F) << "round " << round << ": " << testing::PrintToString(name);
      }
    }
    ASSERT_EQ(display_name(shown), shown) << "round " << round << ": " << testing::PrintToString(name);
  }
}

}  // namespace
}  // namespace quorvanta
