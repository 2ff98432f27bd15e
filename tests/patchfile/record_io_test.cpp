#include <gtest/gtest.h>

#include "patchfile/format.h"
#include "patchfile/record_io.h"
#include "support/fake_console.h"
#include "support/temp_dir.h"

namespace quorvanta {
namespace {

using testing::Bytes;
using testing::FakeConsole;
using testing::ProcessEnded;
using testing::read_file;
using testing::TempDir;
using testing::to_bytes;
using testing::write_file;

// Runs `writer` on a fresh output and returns the bytes it committed.
template <typename Writer>
Bytes written_by(Writer writer) {
  TempDir dir;
  File out = File::create_output(dir.file("out"));
  writer(out);
  out.commit();
  return read_file(dir.file("out"));
}

Bytes pattern(std::size_t size) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<unsigned char>(i * 7 + i / 251);
  return bytes;
}

TEST(Numbers, AreWrittenLowestByteFirst) {
  EXPECT_EQ(written_by([](File& f) { write_u16le(f, 258); }), (Bytes{0x02, 0x01}));
  EXPECT_EQ(written_by([](File& f) { write_u16le(f, 65535); }), (Bytes{0xFF, 0xFF}));
  EXPECT_EQ(written_by([](File& f) { write_u32le(f, 65536); }), (Bytes{0x00, 0x00, 0x01, 0x00}));
  EXPECT_EQ(written_by([](File& f) { write_u32le(f, 0x12345678); }), (Bytes{0x78, 0x56, 0x34, 0x12}));
}

TEST(Numbers, ReadBackAndFailCleanlyOnShortInput) {
  TempDir dir;
  write_file(dir.file("n"), Bytes{0x00, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0xAA, 0xBB, 0xCC});
  File in = File::open_input(dir.file("n"));
  std::uint32_t value = 0;
  ASSERT_TRUE(read_u32le(in, value));
  EXPECT_EQ(value, 256u);
  ASSERT_TRUE(read_u32le(in, value));
  EXPECT_EQ(value, 1u);
  value = 77;
  EXPECT_FALSE(read_u32le(in, value));  // three bytes left
  EXPECT_EQ(value, 77u);
  EXPECT_EQ(in.tell(), 11u);  // they stay consumed
  std::uint16_t half = 5;
  EXPECT_FALSE(read_u16le(in, half));
  EXPECT_EQ(half, 5u);
}

TEST(NumberWidth, BoundariesOfTheNarrowestRule) {
  EXPECT_EQ(format::number_width(255), 1u);
  EXPECT_EQ(format::number_width(256), 2u);
  EXPECT_EQ(format::number_width(65535), 2u);
  EXPECT_EQ(format::number_width(65536), 4u);
}

struct CopyCase {
  std::uint32_t offset, length;
  Bytes expected_head;  // the record bytes
};

TEST(CopyRecord, EveryWidthCombination) {
  const CopyCase cases[] = {
      {300, 20, {0x0D, 0x2C, 0x01, 0x14}},
      {0, 16, {0x0B, 0x00, 0x10}},
      {255, 256, {0x13, 0xFF, 0x00, 0x01}},
      {65535, 65536, {0x05, 0xFF, 0xFF, 0x00, 0x00, 0x01, 0x00}},
      {1, 70000, {0x03, 0x01, 0x70, 0x11, 0x01, 0x00}},
      {256, 17, {0x0D, 0x00, 0x01, 0x11}},
      {256, 256, {0x15, 0x00, 0x01, 0x00, 0x01}},
      {65536, 17, {0x09, 0x00, 0x00, 0x01, 0x00, 0x11}},
      {65536, 256, {0x11, 0x00, 0x00, 0x01, 0x00, 0x00, 0x01}},
      {65536, 65536, {0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00}},
  };
  for (const CopyCase& c : cases) {
    EXPECT_EQ(written_by([&](File& f) { write_copy_record(f, c.offset, c.length); }), c.expected_head)
        << c.offset << "," << c.length;
  }
}

TEST(LiteralRecord, WidthsAndTheFinalForm) {
  TempDir dir;
  Bytes data = pattern(70000);
  write_file(dir.file("new"), data);
  File source = File::open_input(dir.file("new"));
  struct Case {
    std::uint32_t length;
    Bytes head;
  } cases[] = {{3, {0x02, 0x03}}, {255, {0x02, 0xFF}}, {256, {0x04, 0x00, 0x01}},
               {65535, {0x04, 0xFF, 0xFF}}, {65536, {0x00, 0x00, 0x00, 0x01, 0x00}}};
  for (const Case& c : cases) {
    Bytes expected = c.head;
    expected.insert(expected.end(), data.begin() + 5, data.begin() + 5 + c.length);
    EXPECT_EQ(written_by([&](File& f) { write_literal_record(f, source, 5, c.length); }), expected) << c.length;
  }
  Bytes final_one{0x00, 0x01, 0x00, 0x00, 0x00, data[9]};
  EXPECT_EQ(written_by([&](File& f) { write_final_literal_record(f, source, 9, 1); }), final_one);
}

TEST(CopyRange, MovesExactlyTheRangeAtEveryPieceBoundary) {
  TempDir dir;
  Bytes data = pattern(5000);
  write_file(dir.file("src"), data);
  File source = File::open_input(dir.file("src"));
  for (std::uint32_t length : {0u, 1u, 1023u, 1024u, 1025u, 2048u, 4999u}) {
    Bytes got = written_by([&](File& f) { EXPECT_EQ(copy_range(f, source, 1, length), length); });
    EXPECT_EQ(got, Bytes(data.begin() + 1, data.begin() + 1 + length)) << length;
  }
}

TEST(CopyRange, AShortSourceEndsTheRunInsteadOfInventingBytes) {
  TempDir dir;
  write_file(dir.file("src"), pattern(1500));
  write_file(dir.file("out"), "untouched");
  File source = File::open_input(dir.file("src"));
  FakeConsole fake;
  File out = File::create_output(dir.file("out"));
  EXPECT_THROW(copy_range(out, source, 1000, 501), ProcessEnded);
  EXPECT_EQ(read_file(dir.file("out")), to_bytes("untouched"));
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"out", "src"}));
  EXPECT_NE(fake.transcript().find(dir.file("src")), std::string::npos);
}

TEST(Trailer, TheWorkedExample) {
  std::string old_name = "D:\\builds\\app_v1.bin";
  std::string new_name = "D:\\builds\\app_v2.bin";
  Bytes got = written_by([&](File& f) { write_trailer(f, old_name, new_name, 900); });
  EXPECT_EQ(got, to_bytes("Quorvanta|app_v1.bin|app_v2.bin|900|36   "));
  EXPECT_EQ(got.size(), 41u);
  EXPECT_EQ(old_name, "app_v1.bin");  // cut in place
  EXPECT_EQ(new_name, "app_v2.bin");
}

TEST(Trailer, ExtraFieldsFollowTheOldSize) {
  std::string a = "a", b = "b";
  EXPECT_EQ(written_by([&](File& f) { write_trailer(f, a, b, 7, "x=1|"); }),
            to_bytes("Quorvanta|a|b|7|x=1|20   "));
}

// A "|" in a file name would end the name early and push the old size out
// of its field: the patch would then lose its size check.
TEST(Trailer, ASeparatorInANameIsRecordedAsAnUnderscore) {
  std::string old_name = "dir|x/v1|beta.bin";
  std::string new_name = "|v2|";
  Bytes got = written_by([&](File& f) { write_trailer(f, old_name, new_name, 900); });
  EXPECT_EQ(got, to_bytes("Quorvanta|v1_beta.bin|_v2_|900|31   "));
  EXPECT_EQ(old_name, "v1_beta.bin");
  EXPECT_EQ(new_name, "_v2_");
}

TEST(StripDirectory, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {"D:\\builds\\app.bin", "app.bin"}, {"app.bin", "app.bin"},   {"\\app.bin", "app.bin"},
      {"\\\\x", "x"},                     {"D:\\builds\\", ""},     {"D:app.bin", "D:app.bin"},
      {"", ""},                           {"x", "x"},               {"/home/u/app.bin", "app.bin"},
      {"dir/app.bin", "app.bin"},         {"/app.bin", "app.bin"},  {"a\\b/c", "c"},
      {"/", ""},                          {"\\x_new", "x_new"},
  };
  for (const auto& [input, expected] : cases) {
    std::string path = input;
    strip_directory(path);
    EXPECT_EQ(path, expected) << input;
  }
}

}  // namespace
}  // namespace quorvanta
