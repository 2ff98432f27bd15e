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

bool is_utf8(std::string_view text) {
  while (!text.empty()) {
    const Utf8Character character = utf8_decode(text);
    if (character.length == 0) return false;
    text.remove_prefix(character.length);
  }
  return true;
}

// `key` with `name` as a JSON string, and, when the string can't hold the
// name's exact bytes, the bytes in base64 under key_base64.
std::string json_name(std::string_view key, const std::string& name) {
  std::string json;
  json.append("\"").append(key).append("\":").append(json_string(name));
  if (!is_utf8(name)) json.append(",\"").append(key).append("_base64\":\"").append(base64_encode(name)).append("\"");
  return json;
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text;
  for (std::size_t at = 0; at < bytes.size(); at += 3) {
    const std::size_t left = bytes.size() - at;
    std::uint32_t group = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at])) << 16;
    if (left > 1) group |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 1])) << 8;
    if (left > 2) group |= static_cast<unsigned char>(bytes[at + 2]);
    text += kAlphabet[(group >> 18) & 63];
    text += kAlphabet[(group >> 12) & 63];
    text += left > 1 ? kAlphabet[(group >> 6) & 63] : '=';
    text += left > 2 ? kAlphabet[group & 63] : '=';
  }
  return text;
}

std::string json_string(std::string_view text) {
  std::string json = "\"";
  while (!text.empty()) {
    const Utf8Character character = utf8_decode(text);
    const std::uint32_t code = character.code_point;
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
  text +=
      "patch file:      " + cli_shown(info.patch_path) + (info.compressed() ? " (" + info.container + ")" : "") + "\n";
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
  text += "rebuilds:        " + std::to_string(info.rebuilt_size()) + " bytes\n";
  text += "patch size:      " + std::to_string(info.patch_size) + " bytes";
  if (info.compressed()) text += " (" + std::to_string(info.plain_size) + " uncompressed)";
  if (info.rebuilt_size() > 0) {
    text += ", " + cli_percent(info.patch_size, info.rebuilt_size()) + " of what it rebuilds";
  }
  return text + "\n";
}

std::string patch_info_json(const PatchInfo& info) {
  std::string json = "{";
  json += json_name("patch_file", info.patch_path);
  json.append(",").append(json_name("old_name", info.old_name));
  json.append(",").append(json_name("new_name", info.new_name));
  json += ",\"old_size\":" + std::to_string(info.old_size);
  json += ",\"copy_records\":" + std::to_string(info.copy_records);
  json += ",\"copy_bytes\":" + std::to_string(info.copy_bytes);
  json += ",\"literal_records\":" + std::to_string(info.literal_records);
  json += ",\"literal_bytes\":" + std::to_string(info.literal_bytes);
  json += ",\"rebuilt_size\":" + std::to_string(info.rebuilt_size());
  json += ",\"patch_size\":" + std::to_string(info.patch_size);
  json += ",\"plain_size\":" + std::to_string(info.plain_size);
  json += std::string(",\"gzip\":") + (info.container == "gzip" ? "true" : "false");
  json += ",\"container\":" + json_string(info.container);
  if (info.new_length) json += ",\"new_length\":" + std::to_string(*info.new_length);
  if (info.old_crc) json += ",\"old_crc\":\"" + cli_hex8(*info.old_crc) + "\"";
  if (info.new_crc) json += ",\"new_crc\":\"" + cli_hex8(*info.new_crc) + "\"";
  return json + "}\n";
}

}  // namespace quorvanta
