#include "cli/patch_info.h"

#include <gtest/gtest.h>

#include <string>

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
  info.container = "gzip";
  EXPECT_EQ(patch_info_json(info),
            "{\"patch_file\":\"p.gz\",\"old_name\":\"v1.bin\",\"new_name\":\"v2.bin\",\"old_size\":100,"
            "\"copy_records\":1,\"copy_bytes\":99,\"literal_records\":1,\"literal_bytes\":1,\"new_size\":100,"
            "\"patch_size\":60,\"plain_size\":51,\"gzip\":true,\"container\":\"gzip\"}\n");
  info.old_crc = 0x0000ABCD;
  info.new_length = 100;
  info.new_crc = 0xFFFFFFFF;
  std::string json = patch_info_json(info);
  EXPECT_TRUE(json.ends_with(",\"new_length\":100,\"old_crc\":\"0000abcd\",\"new_crc\":\"ffffffff\"}\n")) << json;
}

}  // namespace
}  // namespace quorvanta
