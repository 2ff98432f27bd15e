#include "frontend/display_name.h"

#include <cstddef>
#include <cstdint>

namespace quorvanta {
namespace {

bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// The length of the valid UTF-8 character at `at` (2 to 4) and its code
// point, or 0 when the bytes there are not one: overlong forms, surrogates
// and code points past U+10FFFF are not valid.
std::size_t utf8_character(std::string_view text, std::size_t at, std::uint32_t& code_point) {
  const auto lead = static_cast<unsigned char>(text[at]);
  std::size_t length = 0;
  std::uint32_t lowest = 0;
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
    return 0;
  }
  if (text.size() - at < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    const auto byte = static_cast<unsigned char>(text[at + i]);
    if (!is_continuation(byte)) return 0;
    code_point = (code_point << 6) | (byte & 0x3Fu);
  }
  if (code_point < lowest || code_point > 0x10FFFF || (code_point >= 0xD800 && code_point <= 0xDFFF)) return 0;
  return length;
}

}  // namespace

std::string display_name(std::string_view name) {
  std::string shown;
  shown.reserve(name.size());
  for (std::size_t at = 0; at < name.size();) {
    const auto byte = static_cast<unsigned char>(name[at]);
    if (byte < 0x80) {
      shown += byte < 0x20 || byte == 0x7F ? '?' : static_cast<char>(byte);
      ++at;
      continue;
    }
    std::uint32_t code_point = 0;
    const std::size_t length = utf8_character(name, at, code_point);
    if (length == 0) {
      // Not UTF-8: a legacy byte, kept unless an 8-bit terminal would
      // take it as a control.
      shown += byte <= 0x9F ? '?' : static_cast<char>(byte);
      ++at;
    } else {
      if (code_point <= 0x9F) shown += '?';
      else shown.append(name.substr(at, length));
      at += length;
    }
  }
  return shown;
}

}  // namespace quorvanta
