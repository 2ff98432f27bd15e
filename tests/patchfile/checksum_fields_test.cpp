/*
 * Tests the checksum fields of a patch's trailer, first as text and then in use. Three numbers are
 * formatted and parsed back, and a table of sound and malformed texts goes through the parser
 * alone. The last test joins hand-written records to a trailer carrying each case's fields,
 * applies that patch and compares the rebuilt file or the message.
 */
#include <gtest/gtest.h>

#include <string>

#include "common/crc32.h"
#include "patch_fixture.h"
#include "patchfile/checksum_fields.h"

namespace quorvanta {
namespace {

using testing::ApplyBench;
using testing::ApplyOutcome;
using testing::Bytes;
using testing::join;
using testing::pattern;
using testing::trailer_of;

TEST(ChecksumFields, FormatIsWhatTheParserReadsBack) {
  // The leading zero of 0badf00d and the CRC of 0 show the padding to eight hex digits; 4294967295
  // is the largest length 32 bits hold.
  std::string text = checksum_fields_format(0x0badf00du, 4294967295u, 0u);
  EXPECT_EQ(text, "oldcrc=0badf00d|newlen=4294967295|newcrc=00000000|");
  RecordedChecksums read;
  ASSERT_TRUE(checksum_fields_parse(text, read));
  EXPECT_EQ(read.old_crc, 0x0badf00du);
  EXPECT_EQ(read.new_length, 4294967295u);
  EXPECT_EQ(read.new_crc, 0u);
}

TEST(ChecksumFields, ReadEachAloneAmongOtherFieldsAndRefuseWhatCantBeHeldTo) {
  struct Case {
    const char* fields;
    bool accepted;
    std::optional<std::uint32_t> old_crc, new_length, new_crc;
  };
  // Unknown fields are passed over, but a known one with a bad value refuses the whole text.
  // 4294967296 is one past 32 bits, and a repeated newcrc is refused even though both values
  // agree.
  const Case cases[] = {
      {"", true, {}, {}, {}},
      {"colour=blue|x|", true, {}, {}, {}},
      {"newlen=7|", true, {}, 7u, {}},
      {"future=1|newcrc=ABCDEF01|other=|", true, {}, {}, 0xabcdef01u},
      {"oldcrc=12345678", true, {}, {}, {}},  // not closed: no field
      {"oldcrc=1234567|", false, {}, {}, {}},
      {"oldcrc=123456789|", false, {}, {}, {}},
      {"oldcrc=1234567g|", false, {}, {}, {}},
      {"newlen=|", false, {}, {}, {}},
      {"newlen=-1|", false, {}, {}, {}},
      {"newlen=4294967296|", false, {}, {}, {}},
      {"newlen= 5|", false, {}, {}, {}},
      {"newcrc=00000000|newcrc=00000000|", false, {}, {}, {}},
  };
  for (const Case& c : cases) {
    RecordedChecksums read;
    // An accepted text must also clear this value: "colour=blue|x|" has no newlen, so new_length
    // is expected empty afterwards, not 99.
    read.new_length = 99u;  // untouched on a refusal
    bool accepted = checksum_fields_parse(c.fields, read);
    EXPECT_EQ(accepted, c.accepted) << c.fields;
    if (!accepted) {
      EXPECT_EQ(read.new_length, 99u) << c.fields;
      continue;
    }
    EXPECT_EQ(read.old_crc, c.old_crc) << c.fields;
    EXPECT_EQ(read.new_length, c.new_length) << c.fields;
    EXPECT_EQ(read.new_crc, c.new_crc) << c.fields;
  }
}

// The applier's checks, as the interactive apply mode runs them: the old
// file's CRC-32 before anything is written, the result's length and CRC-32
// before it is committed.
TEST(ChecksumFields, TheApplierHoldsAPatchToItsRecordedChecksums) {
  const Bytes old_file = pattern(5000);
  const Bytes records = {0x0B, 0x10, 0x40, 0x02, 0x03, 0x61, 0x62, 0x63};  // 64 old bytes from 16, then "abc"
  // Bytes 16 to 79 of the old file and three literal ones make 67, the value `length` takes below.
  Bytes result(old_file.begin() + 16, old_file.begin() + 80);
  result.insert(result.end(), {0x61, 0x62, 0x63});
  const std::uint32_t old_crc = crc32_update(0, old_file.data(), old_file.size());
  const std::uint32_t new_crc = crc32_update(0, result.data(), result.size());
  const auto length = static_cast<std::uint32_t>(result.size());
  // Byte 4000 lies outside the copied range 16 to 79, so this file still rebuilds `result`, and
  // cases without an old CRC-32 can expect success from it.
  Bytes other_old = old_file;
  other_old[4000] ^= 0x80;  // same size, so only the checksum can tell

  enum Outcome { applied, old_differs, result_differs, not_a_patch };
  struct Case {
    const char* what;
    std::string fields;
    const Bytes* old_bytes;
    Outcome outcome;
  };
  // Each wrong value breaks one check only: the wrong length records 68 for 67 rebuilt bytes with
  // the right CRC-32, and the wrong CRC-32 differs in a single bit.
  const Case cases[] = {
      {"all three right", checksum_fields_format(old_crc, length, new_crc), &old_file, applied},
      {"no fields, another old file of the size", "", &other_old, applied},
      {"another old file of the size", checksum_fields_format(old_crc, length, new_crc), &other_old, old_differs},
      {"wrong length", checksum_fields_format(old_crc, length + 1, new_crc), &old_file, result_differs},
      {"wrong result CRC", checksum_fields_format(old_crc, length, new_crc ^ 1u), &old_file, result_differs},
      {"result fields alone, right", "newlen=" + std::to_string(length) + "|", &other_old, applied},
      {"a field that can't be read", "oldcrc=xyz|", &old_file, not_a_patch},
  };
  for (const Case& c : cases) {
    ApplyBench bench;
    // The trailer gives 5000 as the old size in every case, which both old files have, so a
    // refusal can't come from the size.
    ApplyOutcome outcome = bench.run(join(records, trailer_of("old.bin", "new.bin", 5000, c.fields)), *c.old_bytes);
    EXPECT_EQ(outcome.applied, c.outcome == applied) << c.what << ": " << outcome.last_message;
    const std::string patch = bench.patch_path();
    switch (c.outcome) {
      case applied: EXPECT_EQ(outcome.new_file, result) << c.what; break;
      case old_differs: EXPECT_EQ(outcome.last_message, testing::kOldDiffersMessage) << c.what; break;
      case result_differs:
        // A wrong length and a wrong CRC-32 share this message, so only the case's name tells them
        // apart.
        EXPECT_EQ(outcome.last_message, "\"" + patch +
                                            "\" is damaged: the file it rebuilds is not the one it was made to "
                                            "produce (its length or CRC-32 differs from the recorded one). Nothing "
                                            "was saved.\n")
            << c.what;
        break;
      case not_a_patch: EXPECT_EQ(outcome.last_message, testing::not_a_patch_message(patch)) << c.what; break;
    }
  }
}

}  // namespace
}  // namespace quorvanta
