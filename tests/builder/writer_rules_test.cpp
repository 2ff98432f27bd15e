// The checker of the writer's rules (support/writer_rules.h) catches each
// kind of breach; that it passes what the writers make is checked wherever
// a test builds a patch.
#include "support/writer_rules.h"

#include <gtest/gtest.h>

#include <string>

namespace quorvanta {
namespace {

using testing::Bytes;

// Lays the trailer behind the records: the text, then its length as five characters, digits first
// and padded with spaces. The length is measured from the text passed in, so a case that changes
// the text still gets a matching field.
Bytes with_trailer(Bytes records, const std::string& text = "Quorvanta|old.bin|new.bin|300|") {
  char field[8];
  std::snprintf(field, sizeof field, "%-5zu", text.size());
  records.insert(records.end(), text.begin(), text.end());
  // Copies five characters and leaves out the terminating zero; the 30-character default text
  // gives "30   ".
  records.insert(records.end(), field, field + 5);
  return records;
}

// An old size of 300 and a new size of 23: the literal and copy lengths of a patch must add up to
// 23, as in 3 + 16 + 4 or 19 + 4.
const testing::WriterFacts kFacts{300, 23, "old.bin", "new.bin", ""};

// Offset 256 doesn't fit in one byte, so 0x0D announces two, low byte first. The final literal has
// flags 0x00 and a four-byte length even for 4 bytes.
TEST(WriterRules, PassWhatTheWriterMakes) {
  // A literal of 3, a copy of 16 from offset 256, a final literal of 4.
  EXPECT_TRUE(testing::follows_writer_rules(
      with_trailer({0x02, 3, 'a', 'b', 'c', 0x0D, 0x00, 0x01, 16, 0x00, 4, 0, 0, 0, 'w', 'x', 'y', 'z'}), kFacts));
}

TEST(WriterRules, CatchEveryKindOfBreach) {
  struct Case {
    const char* breach;
    Bytes patch;
  };
  // Where the breach isn't the total itself, the lengths are kept at 23 where possible, so that
  // the sum doesn't give the case away. The copy past the end starts at 0x011F = 287, and 287 + 19
  // = 306 exceeds 300.
  const Case cases[] = {
      {"a flags byte with both width bits", with_trailer({0x07, 3, 0, 19, 0x00, 4, 0, 0, 0, 'w', 'x', 'y', 'z'})},
      {"a flags byte with a high bit", with_trailer({0x2B, 0, 19, 0x00, 4, 0, 0, 0, 'w', 'x', 'y', 'z'})},
      {"a literal with copy width bits",
       with_trailer({0x0A, 3, 'a', 'b', 'c', 0x0B, 0, 16, 0x00, 4, 0, 0, 0, 'w', 'x', 'y', 'z'})},
      {"an offset wider than it needs", with_trailer({0x0D, 0, 0, 19, 0x00, 4, 0, 0, 0, 'w', 'x', 'y', 'z'})},
      {"a length wider than it needs", with_trailer({0x13, 0, 19, 0, 0x00, 4, 0, 0, 0, 'w', 'x', 'y', 'z'})},
      {"a literal length wider than it needs",
       with_trailer({0x04, 3, 0, 'a', 'b', 'c', 0x0B, 0, 16, 0x00, 4, 0, 0, 0, 'w', 'x', 'y', 'z'})},
      {"a final literal in the narrow form", with_trailer({0x0B, 0, 19, 0x02, 4, 'w', 'x', 'y', 'z'})},
      {"no final literal", with_trailer({0x02, 4, 'w', 'x', 'y', 'z', 0x0B, 0, 19})},
      {"an empty final literal", with_trailer({0x0B, 0, 23, 0x00, 0, 0, 0, 0})},
      {"two literals in a row",
       with_trailer({0x02, 1, 'a', 0x02, 2, 'b', 'c', 0x0B, 0, 16, 0x00, 4, 0, 0, 0, 'w', 'x', 'y', 'z'})},
      {"an empty copy", with_trailer({0x0B, 0, 0, 0x0B, 0, 19, 0x00, 4, 0, 0, 0, 'w', 'x', 'y', 'z'})},
      {"a copy past the old file's end", with_trailer({0x0D, 0x1F, 0x01, 19, 0x00, 4, 0, 0, 0, 'w', 'x', 'y', 'z'})},
      {"records of another length", with_trailer({0x0B, 0, 20, 0x00, 4, 0, 0, 0, 'w', 'x', 'y', 'z'})},
      {"a record cut by the trailer", with_trailer({0x0B, 0, 19, 0x00, 4, 0, 0, 0, 'w', 'x', 'y', 'z', 0x0D, 0})},
      {"another old size",
       with_trailer({0x0B, 0, 19, 0x00, 4, 0, 0, 0, 'w', 'x', 'y', 'z'}, "Quorvanta|old.bin|new.bin|301|")},
      {"a name with its folder",
       with_trailer({0x0B, 0, 19, 0x00, 4, 0, 0, 0, 'w', 'x', 'y', 'z'}, "Quorvanta|d/old.bin|new.bin|300|")},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(testing::follows_writer_rules(c.patch, kFacts)) << c.breach;
  }
  // Records and text are valid here, so the altered digit alone must cause the refusal.
  Bytes wrong_field = with_trailer({0x0B, 0, 19, 0x00, 4, 0, 0, 0, 'w', 'x', 'y', 'z'});
  wrong_field[wrong_field.size() - 4] = '1';  // "31   ": one byte more than the trailer text
  EXPECT_FALSE(testing::follows_writer_rules(wrong_field, kFacts));
}

}  // namespace
}  // namespace quorvanta
