/*
 * Checks the JSON text made from a patch's facts, first against exact strings and then, where a
 * JSON library is built in, by parsing random output back. The exact cases pin down escapes, key
 * order and the closing newline. The random rounds compare meaning instead: names that decode as
 * UTF-8 must return unchanged.
 */
#include "cli/patch_info.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#ifdef QUORVANTA_HAVE_JSON_PARSER
#include <nlohmann/json.hpp>
#endif

#include "common/utf8.h"

namespace quorvanta {
namespace {

// Any recorded name gives a valid JSON string that holds no control byte.
TEST(PatchInfo, NamesBecomeValidJsonStrings) {
  struct Case {
    std::string name;
    std::string json;
  };
  const Case cases[] = {
      {"app.bin", "\"app.bin\""},
      {"", "\"\""},
      {"say \"hi\"\\", "\"say \\\"hi\\\"\\\\\""},
      {"caf\xC3\xA9 \xE6\x97\xA5\xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xE6\x97\xA5\xF0\x9F\x98\x80\""},
      {"a\x1B[31m\n\x7F", "\"a\\u001b[31m\\u000a\\u007f\""},
      {"csi\xC2\x9B", "\"csi\\u009b\""},
      {"bad\x9B\xFF\xE6\x97", "\"bad\\ufffd\\ufffd\\ufffd\\ufffd\""},
      {"overlong\xC0\xAF", "\"overlong\\ufffd\\ufffd\""},
      // Lead bytes F5-FF followed by continuation bytes are no character.
      {"\xF8\x80\x80|", "\"\\ufffd\\ufffd\\ufffd|\""},
      {"\xF5\x80\x80\x80", "\"\\ufffd\\ufffd\\ufffd\\ufffd\""},
      {"\xF4\x90\x80\x80", "\"\\ufffd\\ufffd\\ufffd\\ufffd\""},  // past U+10FFFF
      {"\xED\xA0\x80", "\"\\ufffd\\ufffd\\ufffd\""},             // a surrogate
      {"\xF4\x8F\xBF\xBF", "\"\xF4\x8F\xBF\xBF\""},
  };
  for (const Case& c : cases) EXPECT_EQ(json_string(c.name), c.json) << c.name;
}

TEST(PatchInfo, JsonHasEveryFactAndTheChecksumsWhenRecorded) {
  PatchInfo info;
  info.patch_path = "p.gz";
  info.old_name = "v1.bin";
  info.new_name = "v2.bin";
  info.old_size = 100;
  info.copy_records = 1;
  info.copy_bytes = 99;
  info.literal_records = 1;
  info.literal_bytes = 1;
  info.patch_size = 60;
  info.plain_size = 51;
  info.gzip = true;
  // No new_size is set above: the expected 100 equals copy_bytes plus literal_bytes, 99 + 1. Unset
  // checksums and new_length leave out their keys altogether.
  EXPECT_EQ(patch_info_json(info),
            "{\"patch_file\":\"p.gz\",\"old_name\":\"v1.bin\",\"new_name\":\"v2.bin\",\"old_size\":100,"
            "\"copy_records\":1,\"copy_bytes\":99,\"literal_records\":1,\"literal_bytes\":1,\"new_size\":100,"
            "\"patch_size\":60,\"plain_size\":51,\"gzip\":true}\n");
  // The leading zeros show that checksums are padded to eight lower-case hex digits.
  info.old_crc = 0x0000ABCD;
  info.new_length = 100;
  info.new_crc = 0xFFFFFFFF;
  std::string json = patch_info_json(info);
  EXPECT_TRUE(json.ends_with(",\"new_length\":100,\"old_crc\":\"0000abcd\",\"new_crc\":\"ffffffff\"}\n")) << json;
}

#ifdef QUORVANTA_HAVE_JSON_PARSER
bool is_utf8(std::string_view text) {
  while (!text.empty()) {
    const Utf8Character character = utf8_decode(text);
    // Stopping at length zero also keeps the loop finite, since removing nothing would leave text
    // unchanged. Empty text counts as valid.
    if (character.length == 0) return false;
    text.remove_prefix(character.length);
  }
  return true;
}

// Whatever the names hold, what `info --json` writes is one JSON object (as
// a JSON library of its own reads it), and a name that is valid UTF-8 comes
// back from it exactly, control characters included.
TEST(PatchInfo, JsonParsesWhateverTheNames) {
  // The fixed seed gives the same names on every run, so a failing round can be repeated.
  std::mt19937 rng(25003);
  // About half the bytes come from this set, so quotes, controls and whole or broken sequences
  // such as E6 97 A5 turn up often in short names.
  static constexpr unsigned char kInteresting[] = {'"',  '\\', 0x00, 0x1b, 0x7f, 0xc2, 0x9b, 0xe6, 0x97,
                                                   0xa5, 0xed, 0xa0, 0xf4, 0x90, 0xf8, 0x80, 0xff, 'a'};
  auto random_name = [&rng] {
    std::string name(rng() % 16, '\0');
    for (char& byte : name) {
      byte = static_cast<char>(rng() % 2 == 0 ? kInteresting[rng() % sizeof kInteresting] : rng() % 256);
    }
    return name;
  };
  for (int round = 0; round < 20000; ++round) {
    PatchInfo info;
    info.patch_path = random_name();
    info.old_name = random_name();
    info.new_name = random_name();
    const std::string json = patch_info_json(info);
    const std::string seen = "round " + std::to_string(round) + ": " + json;
    nlohmann::json parsed;
    ASSERT_NO_THROW(parsed = nlohmann::json::parse(json)) << seen;
    ASSERT_TRUE(parsed.is_object()) << seen;
    for (const auto& [key, name] : {std::pair{"patch_file", info.patch_path}, std::pair{"old_name", info.old_name},
                                    std::pair{"new_name", info.new_name}}) {
      ASSERT_TRUE(parsed[key].is_string()) << seen;
      // A name with invalid bytes comes back with replacement characters, so for it being a string
      // is enough.
      if (is_utf8(name)) {
        ASSERT_EQ(parsed[key].get<std::string>(), name) << seen;
      }
    }
  }
}
#endif

}  // namespace
}  // namespace quorvanta
