#include "driver/terminal_text.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <random>
#include <string>

namespace quorvanta {
namespace {

// The calling thread in `name`'s character set for the life of the object.
class ThreadLocale {
 public:
  explicit ThreadLocale(const char* name) : locale_(newlocale(LC_CTYPE_MASK, name, nullptr)) {
    if (locale_ != nullptr) before_ = uselocale(locale_);
  }
  ~ThreadLocale() {
    if (locale_ == nullptr) return;
    uselocale(before_);
    freelocale(locale_);
  }
  ThreadLocale(const ThreadLocale&) = delete;
  ThreadLocale& operator=(const ThreadLocale&) = delete;
  bool made() const { return locale_ != nullptr; }

 private:
  locale_t locale_;
  locale_t before_ = nullptr;
};

std::string random_bytes(std::mt19937& rng) {
  // Mostly pieces of UTF-8 characters, cut and joined at random.
  static constexpr unsigned char kInteresting[] = {'a',  0xc3, 0xa9, 0xe6, 0x97, 0xa5, 0xf0, 0x9f, 0x98,
                                                   0x80, 0xed, 0xa0, 0xff, 0xc0, 0x1b, 0x00, 0xdc, 0xf8};
  std::string bytes(rng() % 24, '\0');
  for (char& byte : bytes) {
    byte = static_cast<char>(rng() % 2 == 0 ? kInteresting[rng() % sizeof kInteresting] : rng() % 256);
  }
  return bytes;
}

// Every byte typed comes back as it was, whatever the character set: read
// whole or a byte at a time, with or without a character cut short at the
// end.
TEST(TerminalText, WritesBackEveryByteReadInEveryCharacterSet) {
  for (const char* name : {"C.UTF-8", "C"}) {
    ThreadLocale locale(name);
    if (!locale.made()) continue;
    std::mt19937 rng(1125);
    for (int round = 0; round < 20000; ++round) {
      const std::string bytes = random_bytes(rng);
      const std::wstring text = terminal_text_decode(bytes);
      ASSERT_EQ(terminal_text_encode(text), bytes) << name << ", round " << round;
      ASSERT_LE(text.size(), bytes.size()) << name << ", round " << round;
    }
  }
}

TEST(TerminalText, CharactersAreReadAsCharactersAndOtherBytesAsThemselves) {
  ThreadLocale locale("C.UTF-8");
  if (!locale.made()) GTEST_SKIP() << "no C.UTF-8 locale";
  struct Case {
    std::string bytes;
    std::wstring text;
  };
  const Case cases[] = {
      {"caf\xc3\xa9", L"caf\u00e9"},
      {"\xe6\x97\xa5\xf0\x9f\x98\x80", L"\u65e5\U0001F600"},
      {"caf\xe9", L"caf\xdce9"},                // Latin-1
      {"\xe6\x97x", L"\xdce6\xdc97x"},          // cut short
      {"\xed\xb3\xa9", L"\xdced\xdcb3\xdca9"},  // an encoded surrogate stays three bytes
      {"\xf8\x80\x80", L"\xdcf8\xdc80\xdc80"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(terminal_text_decode(c.bytes), c.text) << ::testing::PrintToString(c.bytes);
    EXPECT_EQ(terminal_text_encode(c.text), c.bytes) << ::testing::PrintToString(c.bytes);
  }
  // Typed a byte at a time, a character is held back until it is whole.
  TerminalDecoder decoder;
  wchar_t character = 0;
  decoder.push(0xc3);
  EXPECT_FALSE(decoder.next(character));
  EXPECT_TRUE(decoder.waiting());
  decoder.push(0xa9);
  ASSERT_TRUE(decoder.next(character));
  EXPECT_EQ(character, L'\u00e9');
}

// The editor works in UTF-8 even where the environment says C (the tests
// may run there), and the thread is back in its own locale afterwards.
TEST(TerminalText, TheEditorsLocaleKnowsUtf8AndLastsAsLongAsItsScope) {
  if (!ThreadLocale("C.UTF-8").made()) GTEST_SKIP() << "no C.UTF-8 locale";
  const char* const kCafe = "caf\xc3\xa9";
  {
    TerminalLocale editing;
    EXPECT_EQ(terminal_text_decode(kCafe), L"caf\u00e9");
  }
  // The tests never set their own locale: the C locale, where no byte from
  // 0x80 up is a character.
  EXPECT_EQ(terminal_text_decode(kCafe), L"caf\xdcc3\xdca9");
}

}  // namespace
}  // namespace quorvanta
