/*
 * Turns one PatchInfo into lines for people or a JSON object for scripts, returning a string and
 * printing nothing. Names pass through the display filter in the first and through json_string in
 * the second. What the patch doesn't record is treated differently too: the text says so in words
 * for the old file's size and CRC-32, while the JSON leaves a checksum key out and gives the size
 * as 0.
 */
#include "cli/patch_info.h"

#include <cstdio>

#include "cli/cli_messages.h"
#include "common/utf8.h"

namespace quorvanta {
namespace {

std::string escape_code(unsigned code) {
  char text[8];
  std::snprintf(text, sizeof text, "\\u%04x", code);
  return text;
}

}  // namespace

std::string json_string(std::string_view text) {
  std::string json = "\"";
  while (!text.empty()) {
    const Utf8Character character = utf8_decode(text);
    const std::uint32_t code = character.code_point;
    // A length of 0 has to be handled apart: removing 0 bytes would leave the text as it is, and
    // the loop would never end. Dropping one byte lets decoding go on at the next one.
    if (character.length == 0) {
      json += "\\ufffd";  // a byte that is no character: JSON text is UTF-8
      text.remove_prefix(1);
      continue;
    }
    if (code == '"') json += "\\\"";
    else if (code == '\\') json += "\\\\";
    else if (code < 0x20 || (code >= 0x7F && code <= 0x9F)) json += escape_code(code);  // controls, C1 too
    else json.append(text.substr(0, character.length));
    text.remove_prefix(character.length);
  }
  return json + "\"";
}

std::string patch_info_text(const PatchInfo& info) {
  std::string text;
  text += "patch file:      " + cli_shown(info.patch_path) + (info.gzip ? " (gzip)" : "") + "\n";
  text += "old file name:   " + cli_shown(info.old_name) + "\n";
  text += "new file name:   " + cli_shown(info.new_name) + "\n";
  text +=
      "old file size:   " + (info.old_size == 0 ? std::string("not recorded") : std::to_string(info.old_size)) + "\n";
  if (info.old_crc || info.new_length || info.new_crc) {
    text += "checksums:       ";
    text += info.old_crc ? "old CRC-32 " + cli_hex8(*info.old_crc) : std::string("old CRC-32 not recorded");
    if (info.new_length) text += ", new length " + std::to_string(*info.new_length);
    if (info.new_crc) text += ", new CRC-32 " + cli_hex8(*info.new_crc);
    text += "\n";
  } else {
    text += "checksums:       none\n";
  }
  text += "copy records:    " + std::to_string(info.copy_records) + " (" + std::to_string(info.copy_bytes) +
          " bytes from the old file)\n";
  text += "literal records: " + std::to_string(info.literal_records) + " (" + std::to_string(info.literal_bytes) +
          " bytes carried in the patch)\n";
  text += "rebuilds:        " + std::to_string(info.new_size()) + " bytes\n";
  text += "patch size:      " + std::to_string(info.patch_size) + " bytes";
  if (info.gzip) text += " (" + std::to_string(info.plain_size) + " uncompressed)";
  // Left off when the patch rebuilds an empty file, as there is nothing to take a share of. A
  // patch of 250 bytes that rebuilds 1000 shows 25.00%.
  if (info.new_size() > 0) text += ", " + cli_percent(info.patch_size, info.new_size()) + " of what it rebuilds";
  return text + "\n";
}

std::string patch_info_json(const PatchInfo& info) {
  std::string json = "{";
  json += "\"patch_file\":" + json_string(info.patch_path);
  json += ",\"old_name\":" + json_string(info.old_name);
  json += ",\"new_name\":" + json_string(info.new_name);
  json += ",\"old_size\":" + std::to_string(info.old_size);
  json += ",\"copy_records\":" + std::to_string(info.copy_records);
  json += ",\"copy_bytes\":" + std::to_string(info.copy_bytes);
  json += ",\"literal_records\":" + std::to_string(info.literal_records);
  json += ",\"literal_bytes\":" + std::to_string(info.literal_bytes);
  json += ",\"new_size\":" + std::to_string(info.new_size());
  json += ",\"patch_size\":" + std::to_string(info.patch_size);
  json += ",\"plain_size\":" + std::to_string(info.plain_size);
  json += std::string(",\"gzip\":") + (info.gzip ? "true" : "false");
  if (info.new_length) json += ",\"new_length\":" + std::to_string(*info.new_length);
  // Quoted, as a value such as 0000001f is no JSON number.
  if (info.old_crc) json += ",\"old_crc\":\"" + cli_hex8(*info.old_crc) + "\"";
  if (info.new_crc) json += ",\"new_crc\":\"" + cli_hex8(*info.new_crc) + "\"";
  return json + "}\n";
}

}  // namespace quorvanta
