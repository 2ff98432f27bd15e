// The one reading of UTF-8 in the tool: names are bytes, and wherever they
// are shown or written as text (a terminal, JSON) this says which bytes form
// a character.
//
// Strict, as RFC 3629 defines UTF-8: a character is the shortest encoding of
// a code point up to U+10FFFF that is not a surrogate (U+D800-U+DFFF). So
// the lead bytes C0, C1 and F5-FF never start one, nor does a continuation
// byte, and an overlong form, a surrogate or a sequence cut short is no
// character.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace quorvanta {

struct Utf8Character {
  std::size_t length = 0;  // 1 to 4; 0: the bytes there are not a character
  std::uint32_t code_point = 0;
};

// The character that `text` starts with; length 0 when it does not start
// with one (also when it is empty).
Utf8Character utf8_decode(std::string_view text);

}  // namespace quorvanta
