/*
 * Decodes the one character at the front of a byte string: the lead byte sets its length and
 * lowest permitted code point, continuation bytes supply the rest.
 */
#include "common/utf8.h"

namespace quorvanta {

Utf8Character utf8_decode(std::string_view text) {
  if (text.empty()) return {};
  // Where plain char is signed, bytes from 0x80 up would be negative and pass as ASCII below.
  const auto lead = static_cast<unsigned char>(text[0]);
  if (lead < 0x80) return {1, lead};
  std::size_t length = 0;
  std::uint32_t lowest = 0;
  std::uint32_t code_point = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    lowest = 0x80;
    code_point = lead & 0x1Fu;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    lowest = 0x800;
    code_point = lead & 0x0Fu;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    lowest = 0x10000;
    code_point = lead & 0x07u;
  } else {
    return {};  // a continuation byte, C0, C1 or F5-FF
  }
  // Keeps the loop's text[i] within the view.
  if (text.size() < length) return {};
  for (std::size_t i = 1; i < length; ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if ((byte & 0xC0) != 0x80) return {};
    // E2 82 AC goes 0x2, 0x82, 0x20AC.
    code_point = (code_point << 6) | (byte & 0x3Fu);
  }
  // Overlong, past U+10FFFF (F4 90 and above), or a surrogate.
  if (code_point < lowest || code_point > 0x10FFFF || (code_point >= 0xD800 && code_point <= 0xDFFF)) return {};
  return {length, code_point};
}

}  // namespace quorvanta
