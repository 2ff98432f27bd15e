/*
 * Pins the byte format of records and trailers from both sides: hand-written bytes go through
 * RecordReader, and the writers' output is compared with hand-written bytes. The writers append to
 * a MemorySink, which written_by turns into bytes for the comparison. Copying of ranges is checked
 * against a file and a memory source in turn, as both must give the same bytes and the same error.
 * Refusals are checked as well: cut records, short sources and trailers that are too long.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "common/error.h"
#include "common/file_source.h"
#include "patchfile/format.h"
#include "patchfile/record_io.h"
#include "support/temp_dir.h"

namespace quorvanta {
namespace {

using testing::Bytes;
using testing::read_file;
using testing::TempDir;
using testing::to_bytes;
using testing::write_file;

// Runs `writer` on a fresh sink and returns the bytes it appended.
template <typename Writer>
Bytes written_by(Writer writer) {
  MemorySink out;
  writer(out);
  return to_bytes(out.bytes());
}

// The i / 251 term keeps the bytes from repeating every 256: byte 0 is 0 and byte 4096 is 16, so a
// piece copied from the wrong place shows.
Bytes pattern(std::size_t size) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<unsigned char>(i * 7 + i / 251);
  return bytes;
}

// Every record as the reader takes it apart, and a record cut at every
// length by the end of the records: each cut is refused as damage, never
// read into the trailer.
TEST(RecordReader, ReadsEveryFormAndRefusesEveryCut) {
  // Bit 0 of the first byte marks a copy. Bits 1 and 2 choose a one- or two-byte offset (for a
  // literal, its length), bits 3 and 4 do the same for a copy's length, and neither bit means four
  // bytes. So 0x0D is a copy with a two-byte offset, 2C 01 = 300, and a one-byte length, 0x14 =
  // 20.
  const Bytes records = {0x0D, 0x2C, 0x01, 0x14,                                // copy 300, 20
                         0x01, 0x78, 0x56, 0x34, 0x12, 0x00, 0x00, 0x01, 0x00,  // copy 4-byte numbers
                         0x1F, 0x07, 0x08,                                      // both bits set: the narrower wins
                         0x02, 0x03, 'a',  'b',  'c',                           // literal of 3
                         0x04, 0x01, 0x00, 'z',                                 // literal, 2-byte length
                         0xE0, 0x00, 0x00, 0x00, 0x00};                         // literal of 0, high bits ignored
  // A literal's offset is where its bytes begin in the patch: the fourth record starts at 16, and
  // after its flag and length bytes "abc" begins at 18. The empty literal's offset, 30, is the end
  // of the records.
  const std::vector<PatchRecord> expected = {{true, 0x0D, 300, 20}, {true, 0x01, 0x12345678, 0x10000},
                                             {true, 0x1F, 7, 8},    {false, 0x02, 18, 3},
                                             {false, 0x04, 24, 1},  {false, 0xE0, 30, 0}};
  Bytes patch = records;
  patch.insert(patch.end(), {'Q', 'u', 'o'});  // what follows the records is not read
  MemorySource source(patch.data(), patch.size(), "p.qv");
  RecordReader reader(source, records.size());
  std::vector<PatchRecord> got;
  PatchRecord record;
  MemorySink literals;
  while (reader.next(record)) {
    got.push_back(record);
    if (!record.copy) reader.append_literal(record, literals);
  }
  ASSERT_EQ(got.size(), expected.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].copy, expected[i].copy) << i;
    EXPECT_EQ(got[i].flags, expected[i].flags) << i;
    EXPECT_EQ(got[i].offset, expected[i].offset) << i;
    EXPECT_EQ(got[i].length, expected[i].length) << i;
  }
  EXPECT_EQ(literals.bytes(), "abcz");

  // Every end that falls inside a record.
  const std::size_t record_starts[] = {0, 4, 13, 16, 21, 25};
  for (std::size_t end = 1; end < records.size(); ++end) {
    const bool on_a_boundary =
        std::find(std::begin(record_starts), std::end(record_starts), end) != std::end(record_starts);
    // The source still holds the bytes past this end, so a refusal comes from the limit given to
    // the reader and not from running out of data.
    RecordReader cut(source, end);
    try {
      // No append_literal here: next steps over a literal's bytes by itself, and has to notice a
      // cut within them, such as end 20, which loses the "c".
      while (cut.next(record)) {
      }
      EXPECT_TRUE(on_a_boundary) << end;
    } catch (const Error& error) {
      EXPECT_FALSE(on_a_boundary) << end;
      EXPECT_EQ(error.code(), ErrorCode::damaged) << end;
      EXPECT_EQ(error.subject(), "p.qv");
    }
  }
}

// There is no three-byte width, so 65536 goes straight to four.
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

// The rows cover all nine pairs of offset and length width, with values at the edges where a width
// changes. For {1, 70000} the flag 0x03 means a one-byte offset and a four-byte length, and 70000
// = 0x11170 is written 70 11 01 00.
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
    EXPECT_EQ(written_by([&](ByteSink& f) { write_copy_record(f, c.offset, c.length); }), c.expected_head)
        << c.offset << "," << c.length;
  }
}

TEST(LiteralRecord, WidthsAndTheFinalForm) {
  Bytes data = pattern(70000);
  MemorySource source(data.data(), data.size());
  struct Case {
    std::uint32_t length;
    Bytes head;
  } cases[] = {{3, {0x02, 0x03}},
               {255, {0x02, 0xFF}},
               {256, {0x04, 0x00, 0x01}},
               {65535, {0x04, 0xFF, 0xFF}},
               {65536, {0x00, 0x00, 0x00, 0x01, 0x00}}};
  for (const Case& c : cases) {
    Bytes expected = c.head;
    // The literal is taken from offset 5, so a writer that ignored its offset and copied from the
    // start would fail.
    expected.insert(expected.end(), data.begin() + 5, data.begin() + 5 + c.length);
    EXPECT_EQ(written_by([&](ByteSink& f) { write_literal_record(f, source, 5, c.length); }), expected) << c.length;
  }
  // The final form spends four bytes on the length even for a single byte, where
  // write_literal_record would write 02 01.
  Bytes final_one{0x00, 0x01, 0x00, 0x00, 0x00, data[9]};
  EXPECT_EQ(written_by([&](ByteSink& f) { write_final_literal_record(f, source, 9, 1); }), final_one);
}

// From a file (read in pieces) and from held bytes alike.
TEST(CopyRange, MovesExactlyTheRangeAtEveryPieceBoundary) {
  TempDir dir;
  Bytes data = pattern(200000);
  write_file(dir.file("src"), data);
  std::unique_ptr<FileSource> file = FileSource::open(dir.file("src"));
  MemorySource held(data.data(), data.size());
  for (ByteSource* source : {static_cast<ByteSource*>(file.get()), static_cast<ByteSource*>(&held)}) {
    // Lengths on both sides of 4096 and 65536, plus none at all; the longest, read from offset 1,
    // ends exactly at the source's last byte.
    for (std::uint32_t length : {0u, 1u, 4095u, 4096u, 4097u, 65536u, 65537u, 199999u}) {
      Bytes got = written_by([&](ByteSink& f) { copy_range(f, *source, 1, length); });
      EXPECT_EQ(got, Bytes(data.begin() + 1, data.begin() + 1 + length)) << length;
    }
  }
}

TEST(CopyRange, AShortSourceIsRefusedInsteadOfInventingBytes) {
  TempDir dir;
  write_file(dir.file("src"), pattern(1500));
  std::unique_ptr<FileSource> file = FileSource::open(dir.file("src"));
  Bytes data = pattern(1500);
  MemorySource held(data.data(), data.size(), dir.file("src"));
  for (ByteSource* source : {static_cast<ByteSource*>(file.get()), static_cast<ByteSource*>(&held)}) {
    MemorySink out;
    try {
      // Bytes 1000 to 1500 are asked for and the last one there is 1499, so the copy is short by
      // one.
      copy_range(out, *source, 1000, 501);
      ADD_FAILURE() << "a short copy was taken";
    } catch (const Error& error) {
      EXPECT_EQ(error.code(), ErrorCode::cant_read);
      EXPECT_NE(std::string(error.what()).find(dir.file("src")), std::string::npos);
    }
  }
}

TEST(Trailer, TheWorkedExample) {
  Bytes got =
      written_by([&](ByteSink& f) { write_trailer(f, "D:\\builds\\app_v1.bin", "D:\\builds\\app_v2.bin", 900); });
  EXPECT_EQ(got, to_bytes("Quorvanta|app_v1.bin|app_v2.bin|900|36   "));
  // 36 bytes of text, as the length field says, and the field's own 5, which it does not count.
  EXPECT_EQ(got.size(), 41u);
}

TEST(Trailer, ExtraFieldsFollowTheOldSize) {
  EXPECT_EQ(written_by([&](ByteSink& f) { write_trailer(f, "a", "b", 7, "x=1|"); }),
            to_bytes("Quorvanta|a|b|7|x=1|20   "));
}

// A "|" in a file name would end the name early and push the old size out
// of its field: the patch would then lose its size check.
TEST(Trailer, ASeparatorInANameIsRecordedAsAnUnderscore) {
  // The directory goes first, with the "|" in it, so only separators in the bare name become
  // underscores.
  Bytes got = written_by([&](ByteSink& f) { write_trailer(f, "dir|x/v1|beta.bin", "|v2|", 900); });
  EXPECT_EQ(got, to_bytes("Quorvanta|v1_beta.bin|_v2_|900|31   "));
  EXPECT_EQ(trailer_name("dir|x/v1|beta.bin"), "v1_beta.bin");
  EXPECT_EQ(trailer_name("|v2|"), "_v2_");
}

TEST(Trailer, NamesTooLongForTheReadersAreRefusedWithNothingWritten) {
  MemorySink out("p.qv");
  // The text would be 10 + 2041 + 2041 + 2 = 4094 bytes and the length field makes it 4099, past
  // the readers' 4095. The check has to come before the first append, or the sink would hold part
  // of a trailer.
  EXPECT_THROW(write_trailer(out, std::string(2040, 'o'), std::string(2040, 'n'), 1), Error);
  EXPECT_EQ(out.appended(), 0u);
}

// Everything up to the last slash of either kind is cut. A drive's colon is no separator, so
// "D:app.bin" stays whole, and a path ending in a slash becomes empty.
TEST(StripDirectory, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {"D:\\builds\\app.bin", "app.bin"},
      {"app.bin", "app.bin"},
      {"\\app.bin", "app.bin"},
      {"\\\\x", "x"},
      {"D:\\builds\\", ""},
      {"D:app.bin", "D:app.bin"},
      {"", ""},
      {"x", "x"},
      {"/home/u/app.bin", "app.bin"},
      {"dir/app.bin", "app.bin"},
      {"/app.bin", "app.bin"},
      {"a\\b/c", "c"},
      {"/", ""},
      {"\\x_new", "x_new"},
  };
  for (const auto& [input, expected] : cases) {
    std::string path = input;
    strip_directory(path);
    EXPECT_EQ(path, expected) << input;
  }
}

}  // namespace
}  // namespace quorvanta
