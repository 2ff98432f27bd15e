#include <gtest/gtest.h>

#include <random>
#include <string>

#include "frontend/display_name.h"

#ifdef QUORVANTA_HAVE_JSON_PARSER
#include <nlohmann/json.hpp>
#endif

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
      // A byte that is no part of a character is a "?" of its own, so what
      // is shown is always valid UTF-8 and no byte joins the next one.
      {"\xc2", "?"},
      {"\xc2\x1b", "??"},
      {"\xe0\x80\x9b", "???"},       // overlong
      {"\xed\xa0\x80", "???"},       // a surrogate
      {"\xf4\x90\x80\x80", "????"},  // past U+10FFFF
      {"\xf8\x80\x80", "???"},       // lead bytes F5-FF start nothing
      {"\xff\xfe", "??"},
      {"caf\xe9", "caf?"},   // Latin-1
      {"\xe6\x97x", "??x"},  // cut short
      // Valid UTF-8 is shown as it is, though 日 holds the byte 0x97.
      {"\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9"},
      {"\xe6\x97\xa5\xe6\x9c\xac", "\xe6\x97\xa5\xe6\x9c\xac"},
      {"\xc2\xa0\xc2\xa9", "\xc2\xa0\xc2\xa9"},  // U+00A0 and U+00A9, just past the C1 range
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
      {"\x1b]0;TITLE\x07\x1b[31mRED", "?]0;TITLE??[31mRED"},
  };
  for (const Case& c : cases) EXPECT_EQ(display_name(c.name), c.shown) << testing::PrintToString(c.name);
}

// Whatever the bytes, what is shown is valid UTF-8 (as a JSON library of
// its own reads it) holding no C0 control, no DEL and no C1 control; and a
// name that needs no cleaning is unchanged.
TEST(DisplayName, ShowsValidUtf8WithoutControlsWhateverTheBytes) {
  std::mt19937 rng(20261222);
  for (int round = 0; round < 20000; ++round) {
    std::string name(rng() % 12, '\0');
    for (char& byte : name) {
      // Mostly the bytes that matter here.
      static constexpr unsigned char kInteresting[] = {0x1b, 0x9b, 0xc2, 0x80, 0x9f, 0xe6, 0x97, 0xa5,
                                                       0x7f, 'a',  0xed, 0xf4, 0xf8, 0xe0, 0xc0};
      byte = static_cast<char>(rng() % 2 == 0 ? kInteresting[rng() % sizeof kInteresting] : rng() % 256);
    }
    const std::string shown = display_name(name);
    const std::string seen = "round " + std::to_string(round) + ": " + testing::PrintToString(name);
#ifdef QUORVANTA_HAVE_JSON_PARSER
    // The library refuses to write a string that is not valid UTF-8.
    ASSERT_NO_THROW((void)nlohmann::json(shown).dump()) << seen;
#endif
    for (std::size_t i = 0; i < shown.size(); ++i) {
      const auto byte = static_cast<unsigned char>(shown[i]);
      ASSERT_FALSE(byte < 0x20 || byte == 0x7F) << seen;
      if (byte == 0xC2 && i + 1 < shown.size()) {
        const auto next = static_cast<unsigned char>(shown[i + 1]);
        ASSERT_FALSE(next >= 0x80 && next <= 0x9F) << seen;
      }
    }
    ASSERT_EQ(display_name(shown), shown) << seen;
  }
}

}  // namespace
}  // namespace quorvanta
