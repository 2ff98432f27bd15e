/*
 * Copies a name character by character, with one "?" for each control character or undecodable
 * byte.
 */
#include "frontend/display_name.h"

#include "common/utf8.h"

namespace quorvanta {

std::string display_name(std::string_view name) {
  std::string shown;
  shown.reserve(name.size());
  while (!name.empty()) {
    const Utf8Character character = utf8_decode(name);
    // Length 0 marks an undecodable byte; stepping over 1 byte keeps the loop moving.
    const std::size_t length = character.length == 0 ? 1 : character.length;
    const std::uint32_t code = character.code_point;
    if (character.length == 0 || code < 0x20 || (code >= 0x7F && code <= 0x9F)) shown += '?';
    else shown.append(name.substr(0, length));
    name.remove_prefix(length);
  }
  return shown;
}

}  // namespace quorvanta
