/*
 * Feeds well-formed and malformed trailers to the reader and checks the verdict, the decoded
 * fields and the text shown to the user. Most tests go through read_from, which reads the same
 * bytes three ways: show_trailer on the file, trailer_read on the file, and trailer_read_tail on
 * the last bytes alone. The three must agree, so each case in the tables tests them all. The tests
 * of optional fields and of the 2 GiB limit call trailer_read directly.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <tuple>

#include "common/error.h"
#include "common/file_source.h"
#include "common/limits.h"
#include "driver/failure_text.h"
#include "driver/trailer_lines.h"
#include "patch_fixture.h"
#include "patchfile/trailer_reader.h"
#include "platform/platform.h"
#include "support/fake_console.h"

namespace quorvanta {
namespace {

using testing::Bytes;
using testing::FakeConsole;
using testing::join;
using testing::patch_of;
using testing::TempDir;
using testing::to_bytes;
using testing::write_file;

// Expected text for a trailer whose two names were both read. A refusal that comes later, such as
// a bad old size, is shown after these lines.
std::string name_lines(const std::string& old_name, const std::string& new_name) {
  return "\nThis Patch was generated from...\n -> orig-file \"" + old_name + "\"\n ->  new-file \"" + new_name +
         "\"\n\n";
}

// On a refusal the trailer keeps its default values, because show_trailer throws before anything
// is assigned to it.
struct ReadOutcome {
  bool accepted = false;
  Trailer trailer;
  std::string transcript;
};

// The trailer of a patch file holding `bytes`, read and shown as apply mode
// does: the name lines, and a refusal's message as the run's last words.
ReadOutcome read_from(const TempDir& dir, const Bytes& bytes) {
  write_file(dir.file("patch.qv"), bytes);
  ReadOutcome outcome;
  std::unique_ptr<FileSource> patch = FileSource::open(dir.file("patch.qv"));
  // Set up before show_trailer so that it catches the name lines as well as a refusal's message.
  FakeConsole fake;
  try {
    outcome.trailer = show_trailer(*patch);
    outcome.accepted = true;
  } catch (const Error& error) {
    EXPECT_EQ(error.subject(), dir.file("patch.qv"));
    report_text(failure_text(error));
  }
  // What trailer_read decides is what was shown.
  Trailer decided;
  const TrailerVerdict verdict = trailer_read(*patch, decided);
  EXPECT_EQ(verdict == TrailerVerdict::accepted, outcome.accepted);
  // A patch that arrived as a stream, its last bytes alone at hand, reads
  // the same.
  const std::size_t kept = std::min<std::size_t>(bytes.size(), 4095);
  Trailer from_tail;
  // The full size is passed beside the tail so that records_end counts from the start of the file.
  // Of a 200,000-byte patch only the bytes from 195,905 on are handed over; a patch of up to 4095
  // bytes is handed over whole.
  EXPECT_EQ(trailer_read_tail({bytes.data() + bytes.size() - kept, kept}, bytes.size(), from_tail), verdict);
  // Compared after a refusal too, so both readers must leave the same fields behind when they stop
  // partway.
  EXPECT_EQ(
      std::tie(from_tail.old_name, from_tail.new_name, from_tail.old_size, from_tail.records_end,
               from_tail.optional_fields),
      std::tie(decided.old_name, decided.new_name, decided.old_size, decided.records_end, decided.optional_fields));
  EXPECT_EQ(from_tail.checksums, decided.checksums);
  // Read after trailer_read and trailer_read_tail have run, so anything they showed themselves
  // would break the expected transcripts.
  outcome.transcript = fake.transcript();
  return outcome;
}

// The length fields of 35 and 37 place the start of the text one byte off, at "uorvanta" and at
// "RQuorvanta", so the first field no longer matches. The extra "R" keeps the longer trailer
// within the file. The case with a zero byte gives its string length, 19, or the text would stop
// at that byte.
TEST(TrailerReader, RejectsWhatIsNotAPatch) {
  const std::string the_36 = "Quorvanta|app_v1.bin|app_v2.bin|900|";
  Bytes long_tail(200000, 'x');
  // A trailer of 99,999 bytes would fit into this file, so comparing it with the file's size is
  // not enough to refuse it.
  std::copy_n("99999", 5, long_tail.end() - 5);
  const struct {
    const char* what;
    Bytes bytes;
  } cases[] = {
      {"empty file", {}},
      {"four bytes", to_bytes("36  ")},
      {"trailer longer than the file", to_bytes("Quorvanta|a|b|0|40   ")},
      {"length field of five letters", to_bytes(the_36 + "abcde")},
      {"negative length field", to_bytes(the_36 + "-3   ")},
      {"length field giving an empty trailer", to_bytes(the_36 + "-5   ")},
      {"length field of 0", to_bytes(the_36 + "0    ")},
      {"five nines at the end of 200,000 bytes", long_tail},
      {"length field one short", to_bytes(the_36 + "35   ")},
      {"length field one long", join(to_bytes("R"), to_bytes(the_36 + "37   "))},
      {"no separator", patch_of({}, "Quorvanta app_v1.bin app_v2.bin 900")},
      {"first field in other case", patch_of({}, "quorvanta|a|b|900|")},
      {"first field with one more byte", patch_of({}, "Quorvantas|a|b|900|")},
      {"first field after another byte", patch_of({}, " Quorvanta|a|b|900|")},
      {"old name not closed", patch_of({}, "Quorvanta|a.bin")},
      {"zero byte inside the old name", patch_of({}, std::string("Quorvanta|a\0|b|900|", 19))},
  };
  for (const auto& c : cases) {
    TempDir dir;
    ReadOutcome outcome = read_from(dir, c.bytes);
    EXPECT_FALSE(outcome.accepted) << c.what;
    // The message stands alone: none of these trailers gets far enough for a name to be shown.
    EXPECT_EQ(outcome.transcript, testing::not_a_patch_message(dir.file("patch.qv"))) << c.what;
    EXPECT_EQ(outcome.trailer.old_name, "") << c.what;
  }
}

TEST(TrailerReader, NewNameWithoutItsSeparatorIsRejectedAfterTheOrigFileLine) {
  TempDir dir;
  // The old name is shown as soon as it is read, before the new name's end is looked for, so the
  // refusal follows a half-finished listing.
  ReadOutcome outcome = read_from(dir, patch_of({}, "Quorvanta|a.bin|b.bin"));
  EXPECT_FALSE(outcome.accepted);
  EXPECT_EQ(outcome.transcript, "\nThis Patch was generated from...\n -> orig-file \"a.bin\"\n\"" +
                                    dir.file("patch.qv") + "\" is not a valid Quorvanta file.\n");
}

TEST(TrailerReader, AcceptsAndReportsTheRecordedFields) {
  const struct {
    const char* what;
    Bytes bytes;
    std::string old_name, new_name;
    std::int32_t old_size;
    std::uint32_t records_end;
    std::string new_name_shown = {};  // when it is not shown as it is
  } cases[] = {
      {"3-byte record before a 30-byte trailer", patch_of({0x0B, 0x00, 0x64}, "Quorvanta|old.bin|new.bin|100|"),
       "old.bin", "new.bin", 100, 3},
      {"trailer alone", patch_of({}, "Quorvanta|old.bin|new.bin|100|"), "old.bin", "new.bin", 100, 0},
      {"no old size after the new name", patch_of({}, "Quorvanta|a.bin|b.bin|"), "a.bin", "b.bin", 0, 0},
      {"two empty names", patch_of({}, "Quorvanta|||900|"), "", "", 900, 0},
      {"length field 00036", to_bytes("Quorvanta|app_v1.bin|app_v2.bin|900|00036"), "app_v1.bin", "app_v2.bin", 900, 0},
      {"length field ' 36  '", to_bytes("Quorvanta|app_v1.bin|app_v2.bin|900| 36  "), "app_v1.bin", "app_v2.bin", 900,
       0},
      {"records that look like a trailer", patch_of(to_bytes("Quorvanta|x|y|1|"), "Quorvanta|a|b|2|"), "a", "b", 2, 16},
      {"names of bytes 0x80 and above", patch_of({}, "Quorvanta|\xC3\xA9t\xC3\xA9.bin|\xFF|5|"),
       "\xC3\xA9t\xC3\xA9.bin", "\xFF", 5, 0, "?"},
  };
  // records_end is the file size less the length field and the text: 38 - 5 - 30 = 3 for the first
  // case. The start of the trailer is worked out from the end and not searched for, so records
  // that spell out a trailer of their own are left alone, and records_end is then 16.
  for (const auto& c : cases) {
    TempDir dir;
    ReadOutcome outcome = read_from(dir, c.bytes);
    ASSERT_TRUE(outcome.accepted) << c.what << ": " << outcome.transcript;
    // The names as this system spells file names (on Windows a name that
    // is not UTF-8, such as "\xFF", is read as Windows-1252).
    const std::string old_name = platform::recorded_file_name(c.old_name);
    const std::string new_name = platform::recorded_file_name(c.new_name);
    EXPECT_EQ(outcome.trailer.old_name, old_name) << c.what;
    EXPECT_EQ(outcome.trailer.new_name, new_name) << c.what;
    EXPECT_EQ(outcome.trailer.old_size, c.old_size) << c.what;
    EXPECT_EQ(outcome.trailer.records_end, c.records_end) << c.what;
    // A name read as Windows-1252 is valid UTF-8 again and shown as it is.
    const bool converted = new_name != c.new_name;
    EXPECT_EQ(outcome.transcript,
              name_lines(old_name, c.new_name_shown.empty() || converted ? new_name : c.new_name_shown))
        << c.what;
  }
}

// What follows the new name's "|": the old size by the atoi rule, when a
// "|" follows somewhere; anything after that "|" ignored.
TEST(TrailerReader, OldSizeField) {
  // Leading blanks and a sign are taken, and digits count up to the first other character, so
  // "12abc|" gives 12. A negative size is accepted as recorded. A missing size is no reason for
  // refusal: it reads as 0.
  const struct {
    std::string after_names;
    std::int32_t old_size;
  } accepted[] = {
      {"900|", 900},
      {"", 0},
      {"900", 0},  // no "|" after it: no old size recorded
      {"|", 0},
      {" \t+42|", 42},
      {"-7|", -7},
      {"12abc|", 12},
      {"2147483647|", 2147483647},
      {"-2147483648|", INT32_MIN},
      {"0000000000000000000000000900|", 900},
      {"900|oldcrc=0badf00d|newlen=5|newcrc=12345678|", 900},
      {"900|some-later-field|x=1|", 900},
      {std::string("900\0|", 5), 0},  // the zero byte ends the text before the "|"
  };
  for (const auto& c : accepted) {
    TempDir dir;
    ReadOutcome outcome = read_from(dir, patch_of({}, "Quorvanta|a|b|" + c.after_names));
    ASSERT_TRUE(outcome.accepted) << c.after_names;
    EXPECT_EQ(outcome.trailer.old_size, c.old_size) << c.after_names;
  }
  // Sizes that don't fit 32 bits are rejected once both names are shown.
  for (const std::string after_names : {"2147483648|", "-2147483649|", "99999999999999999999999|"}) {
    TempDir dir;
    ReadOutcome outcome = read_from(dir, patch_of({}, "Quorvanta|a|b|" + after_names));
    EXPECT_FALSE(outcome.accepted) << after_names;
    // The values just past each end of the 32-bit range, 2147483648 and -2147483649, must be
    // refused and not wrapped or clamped.
    EXPECT_EQ(outcome.transcript, name_lines("a", "b") + testing::not_a_patch_message(dir.file("patch.qv")));
  }
}

TEST(TrailerReader, OptionalFieldsAreKeptWithoutTheLengthField) {
  TempDir dir;
  write_file(dir.file("p"), patch_of({0x0B, 0x00, 0x10}, "Quorvanta|a|b|900|oldcrc=0badf00d|newlen=5|"));
  std::unique_ptr<FileSource> patch = FileSource::open(dir.file("p"));
  Trailer trailer;
  ASSERT_EQ(trailer_read(*patch, trailer), TrailerVerdict::accepted);
  // Kept as written, with the closing "|", from just after the old size up to the length field.
  EXPECT_EQ(trailer.optional_fields, "oldcrc=0badf00d|newlen=5|");
  // The CRC is read as hexadecimal and the length as decimal.
  EXPECT_EQ(trailer.checksums.old_crc, 0x0badf00du);
  EXPECT_EQ(trailer.checksums.new_length, 5u);
  // The trailer has no newcrc field; that neither refuses the patch nor gives the checksum a
  // value.
  EXPECT_FALSE(trailer.checksums.new_crc);
  EXPECT_EQ(trailer.old_size, 900);
  EXPECT_EQ(trailer.records_end, 3u);
}

TEST(TrailerReader, NamesAreShownWithoutControlBytesButKeepThem) {
  TempDir dir;
  const std::string old_name = "a\x1b]0;pwned\x07.bin";
  // C1 controls too, as a lone byte (CSI 0x9B) and in UTF-8 (C2 9B); a
  // valid UTF-8 letter is kept.
  const std::string new_name = std::string(
      "\x7f\x01\x1f ok\x80\x9b"
      "2J\xc2\x9b"
      "31m\xc3\xa9");
#if defined(_WIN32)
  // Not UTF-8 (a lone 80), so read as Windows-1252, in which 80 is € and
  // 9B is ›: no control left but the C0 ones and DEL, kept in the name.
  const std::string kept_new_name = std::string(
      "\x7f\x01\x1f ok\xe2\x82\xac\xe2\x80\xba"
      "2J\xc3\x82\xe2\x80\xba"
      "31m\xc3\x83\xc2\xa9");
  // The pair C2 9B turns into two printable characters here, so only the first three bytes are
  // shown as "?". The literals are split because a hex escape takes in every hex digit after it,
  // and the "2" of "2J" would become part of the escape.
  const std::string shown_new_name =
      "??? ok\xe2\x82\xac\xe2\x80\xba"
      "2J\xc3\x82\xe2\x80\xba"
      "31m\xc3\x83\xc2\xa9";
#else
  const std::string kept_new_name = new_name;
  // One "?" stands for each control character, not each byte: the lone 80 and 9B give two, the
  // pair C2 9B gives one, and the two-byte letter at the end is left as it is.
  const std::string shown_new_name = "??? ok??2J?31m\xc3\xa9";
#endif
  ReadOutcome outcome = read_from(dir, patch_of({}, "Quorvanta|" + old_name + "|" + new_name + "|3|"));
  ASSERT_TRUE(outcome.accepted);
  EXPECT_EQ(outcome.transcript, name_lines("a?]0;pwned?.bin", shown_new_name));
  // Cleaning is for display only; the trailer keeps the control bytes.
  EXPECT_EQ(outcome.trailer.old_name, old_name);
  EXPECT_EQ(outcome.trailer.new_name, kept_new_name);
}

TEST(TrailerReader, LongestTrailerIs4095Bytes) {
  // The limit counts the length field: 15 bytes of fixed text, 5 of length field and a name of
  // 4075 make 4095.
  for (std::size_t whole : {4094u, 4095u, 4096u}) {
    // "Quorvanta|" name "|b|0|" and the length field.
    std::string name(whole - 5 - 15, 'n');
    TempDir dir;
    // The "R" in front makes the file one byte longer than its trailer, so at 4096 the refusal is
    // due to the limit and not to the file being too short.
    ReadOutcome outcome = read_from(dir, join(to_bytes("R"), patch_of({}, "Quorvanta|" + name + "|b|0|")));
    EXPECT_EQ(outcome.accepted, whole <= 4095) << whole;
    if (outcome.accepted) {
      EXPECT_EQ(outcome.trailer.old_name.size(), name.size());
    }
  }
}

TEST(TrailerReader, PatchFilesOf2GiBOrMoreAreRefused) {
  const Bytes trailer = testing::trailer_of("a", "b", 1);
  {
    TempDir dir;
    // The size given is that of the whole file with the trailer at its end, so records_end below
    // is that size less the trailer's 21 bytes.
    testing::write_sparse_file(dir.file("patch.qv"), kMaxFileSize - 1, trailer);
    std::unique_ptr<FileSource> patch = FileSource::open(dir.file("patch.qv"));
    Trailer read;
    ASSERT_EQ(trailer_read(*patch, read), TrailerVerdict::accepted);
    EXPECT_EQ(read.records_end, kMaxFileSize - 1 - trailer.size());
  }
  TempDir dir;
  testing::write_sparse_file(dir.file("patch.qv"), kMaxFileSize, trailer);
  std::unique_ptr<FileSource> patch = FileSource::open(dir.file("patch.qv"));
  Trailer read;
  EXPECT_EQ(trailer_read(*patch, read), TrailerVerdict::too_big);
  try {
    // trailer_read only returns its verdict; trailer_refuse turns it into the Error, so it is
    // called here to check the code, the detail and the name it carries.
    trailer_refuse(TrailerVerdict::too_big, patch->name());
    ADD_FAILURE() << "a patch of 2 GiB was not refused";
  } catch (const Error& error) {
    EXPECT_EQ(error.code(), ErrorCode::too_big);
    EXPECT_EQ(error.detail(), ErrorDetail::patch_too_big);
    EXPECT_EQ(error.subject(), patch->name());
  }
}

}  // namespace
}  // namespace quorvanta
