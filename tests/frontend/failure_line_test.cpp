// The one-line form of a failure, shared by quorvanta and the C library.
#include "frontend/failure_line.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace quorvanta {
namespace {

// Every detail, in both voices: one line that names the subject first,
// shown safely, and the system's reason after the words; the voices part
// only where the line names the speaker or its options.
TEST(FailureLine, EveryDetailIsOneLineNamingItsSubjectFirst) {
  // The subject carries two traps at once. The "%s" must come out as it stands, which shows that a
  // name is never used as a format, and the ESC byte must come out as "?", so the expected form
  // differs from the subject in that one character.
  const std::string subject = "a%s\x1b[31m.bin";
  const std::string shown = "a%s?[31m.bin";
  // Taken from strerror at run time, because the wording of a system error differs between
  // platforms.
  const std::string reason = std::strerror(EACCES);
  // Walking the numbers instead of a list of names brings a new detail under these checks as soon
  // as kLastErrorDetail covers it.
  for (int number = 1; number <= kLastErrorDetail; ++number) {
    const auto detail = static_cast<ErrorDetail>(number);
    SCOPED_TRACE("detail " + std::to_string(number));
    // Each error gets a related name, two numbers and a system error, whether or not its detail
    // uses them, so wording that needs one of these facts finds it.
    const Error error = Error(ErrorCode::internal, detail, subject, EACCES).with_related("gzip").with_numbers(1, 2);
    const std::string tool = failure_line(error, LineVoice::tool, "PATCH");
    const std::string library = failure_line(error, LineVoice::library, "PATCH");
    for (const std::string& line : {tool, library}) {
      // rfind from position 0 can match only at the start, so this asks for a prefix; it is an
      // ASSERT because the next check counts on that prefix being there.
      ASSERT_EQ(line.rfind(shown + ": ", 0), 0u) << line;
      EXPECT_GT(line.size(), shown.size() + 2);
      EXPECT_EQ(line.find_first_of("\n\r\x1b"), std::string::npos) << line;
      // Searched for anywhere after a ": ", not at the end of the line, since some details put
      // more words after the reason, as source_ended_early does with "; nothing was saved".
      EXPECT_NE(line.find(": " + reason), std::string::npos) << line;
      EXPECT_EQ(line.find("failed (a fault of"), std::string::npos) << line;
    }
    // The details whose two voices must differ. A new detail that names the speaker or an option
    // has to be added here, or the comparison below fails for it.
    const bool speaker_named = detail == ErrorDetail::nothing_in_common || detail == ErrorDetail::patch_not_rebuilt ||
                               detail == ErrorDetail::matcher_unavailable ||

                               detail == ErrorDetail::tree_update_pending || detail == ErrorDetail::tree_to_exists;
    // This checks both directions: a listed detail whose lines are equal fails, and so does an
    // unlisted one whose lines differ.
    EXPECT_EQ(tool != library, speaker_named) << tool << "\n" << library;
  }
}

// The facts a line is made of: numbers, the container's name, the output's
// argument, and the place of the system's reason.
TEST(FailureLine, SaysTheNumbersAndNamesOfItsFacts) {
  struct Case {
    Error error;
    std::string line;
  };
  // with_numbers takes the expected value first and the found one second, so (100, 99) reads "has
  // 99 bytes, the patch expects 100". A CRC-32 is padded to eight hex digits: 0xff becomes
  // 000000ff. An error without a subject starts straight with its words. The last two cases fix
  // both places of the system's reason, after "nothing was saved" and before it.
  const Case cases[] = {
      {Error(ErrorCode::wrong_old_file, ErrorDetail::old_crc_differs, "old.bin").with_numbers(0x1234abcd, 0xff),
       "old.bin: not the file this patch was made from: its CRC-32 is 000000ff, the patch expects 1234abcd; nothing "
       "was saved"},
      {Error(ErrorCode::wrong_old_file, ErrorDetail::old_size_differs, "standard input").with_numbers(100, 99),
       "standard input: not the file this patch was made from: it has 99 bytes, the patch expects 100; nothing was "
       "saved"},
      {Error(ErrorCode::damaged, ErrorDetail::compressed_ends_early, "p.xz").with_related("xz"),
       "p.xz: damaged: its xz data end early; nothing was saved"},
      {Error(ErrorCode::invalid_argument, ErrorDetail::container_unavailable, "p.xz").with_related("xz"),
       "p.xz: xz compressed patches are not available in this build"},
      {Error(ErrorCode::invalid_argument, ErrorDetail::stdout_is_terminal),
       "standard output is a terminal; redirect it or give NEW a file name instead of '-'"},
      {Error(ErrorCode::cant_read, ErrorDetail::read_back_failed, "p", EIO),
       std::string("p: can't read it back to check it; nothing was saved: ") + std::strerror(EIO)},
      {Error(ErrorCode::cant_read, ErrorDetail::source_ended_early, "o", EIO),
       std::string("o: can't read: it ended early or a read failed: ") + std::strerror(EIO) + "; nothing was saved"},
  };
  // "NEW" appears only in the line for a terminal as standard output, which tells the user which
  // argument to change.
  for (const Case& c : cases) EXPECT_EQ(failure_line(c.error, LineVoice::tool, "NEW"), c.line);
}

// A job that only reads (info) never says that nothing was saved, and a
// file of another compressor is named as such whatever the job.
TEST(FailureLine, AJobThatOnlyReadsSavesNothing) {
  const Error cut = Error(ErrorCode::damaged, ErrorDetail::compressed_ends_early, "p.gz").with_related("gzip");
  EXPECT_EQ(failure_line(cut, LineVoice::tool, {}, LineJob::writes),
            "p.gz: damaged: its gzip data end early; nothing was saved");
  EXPECT_EQ(failure_line(cut, LineVoice::tool, {}, LineJob::reads_only), "p.gz: damaged: its gzip data end early");
  const Error zstd = Error(ErrorCode::not_a_patch, ErrorDetail::compressed_otherwise, "p.zst").with_related("zstd");
  // Both jobs are held to one expected text, so an ending added for just one of them would fail.
  for (LineJob job : {LineJob::writes, LineJob::reads_only}) {
    EXPECT_EQ(failure_line(zstd, LineVoice::library, {}, job),
              "p.zst: not a valid Quorvanta file: it is compressed with zstd; decompress it first");
  }
}

// A tree's failures name the files that differ (five at most), the rule a
// name breaks, and a manifest's field by its place, each from its parts.
TEST(FailureLine, SaysTheFilesAndFieldsOfATreesFailure) {
  // Eight parts go into this error, seven here and one after the loop. The line spells out the
  // first five in the order they were added and counts the rest: 8 - 5 gives "and 3 more".
  Error wrong(ErrorCode::wrong_old_file, ErrorDetail::tree_not_old_tree, "tree");
  for (const char* name : {"a", "b", "c", "d", "e", "f\x1b", "g"}) {
    wrong.with_part(Error(ErrorCode::none, ErrorDetail::entry_size_differs, name).with_numbers(3, 4));
  }
  // A part with another detail, placed past the limit, so the remainder is seen to count parts of
  // every sort.
  wrong.with_part(Error(ErrorCode::none, ErrorDetail::entry_kind_differs, "h").with_numbers(1, 2));
  struct Case {
    Error error;
    std::string line;
  };
  // For a kind, 1 is a file, 2 a folder and 3 a symbolic link, again expected before found. In the
  // case collision the outer error's related name is the refused one and the part's is the name it
  // clashes with. A manifest field is a path split at "/": "entries/3/old" becomes entry 3's old
  // state, while a lone "format" belongs to the top. The refused plan takes its reason from its
  // part, yet the subject and the ending appear once.
  const Case cases[] = {
      {wrong,
       "tree: not the tree this bundle was made from: a: has 4 bytes, the bundle expects 3, b: has 4 bytes, the bundle "
       "expects 3, c: has 4 bytes, the bundle expects 3, d: has 4 bytes, the bundle expects 3, e: has 4 bytes, the "
       "bundle expects 3 and 3 more; nothing was changed"},
      {Error(ErrorCode::wrong_old_file, ErrorDetail::tree_not_old_tree, "tree")
           .with_part(Error(ErrorCode::none, ErrorDetail::entry_kind_differs, "h").with_numbers(1, 2))
           .with_part(Error(ErrorCode::none, ErrorDetail::entry_there_already, "i").with_actual(3)),
       "tree: not the tree this bundle was made from: h: is a folder, the bundle expects a file, i: is there already "
       "(a symbolic link); nothing was changed"},
      {Error(ErrorCode::damaged, ErrorDetail::bundle_unsafe_name, "b.qvt")
           .with_related("x/Con")
           .with_part(Error(ErrorCode::none, ErrorDetail::name_case_collision).with_related("x/con")),
       "b.qvt: refused: it names 'x/Con', which differs from 'x/con' only in case, which this file system does not "
       "tell apart; nothing was changed"},
      {Error(ErrorCode::damaged, ErrorDetail::manifest_state_invalid, "b.qvt").with_related("entries/3/old"),
       "b.qvt: damaged or incomplete bundle: its manifest entry 3's old state is not one an entry of a tree can have; "
       "nothing was changed"},
      {Error(ErrorCode::damaged, ErrorDetail::manifest_field_not_digest, "b.qvt").with_related("old_tree/digest"),
       "b.qvt: damaged or incomplete bundle: its manifest \"old_tree\"'s \"digest\" is not a SHA-256 in hex; nothing "
       "was changed"},
      {Error(ErrorCode::damaged, ErrorDetail::manifest_field_missing, "b.qvt").with_related("format"),
       "b.qvt: damaged or incomplete bundle: its manifest top has no \"format\"; nothing was changed"},
      {Error(ErrorCode::invalid_argument, ErrorDetail::plan_manifest_refused, "plan")
           .with_part(Error(ErrorCode::damaged, ErrorDetail::manifest_not_json, "plan")),
       "plan: not a plan: damaged or incomplete bundle: its manifest is not valid JSON; nothing was changed"},
  };
  // These lines end in "nothing was changed" though some share their error code with single-file
  // failures that end in "nothing was saved", so the code alone does not decide the ending.
  for (const Case& c : cases) EXPECT_EQ(failure_line(c.error, LineVoice::tool), c.line);
}

// Spells out how the voices part: the tool repeats the file's name in quotes, blames quorvanta and
// mentions its command-line option, while the library says "it", blames libquorvanta and leaves
// the option out.
TEST(FailureLine, TheLibrarySpeaksForItself) {
  const Error not_rebuilt(ErrorCode::internal, ErrorDetail::patch_not_rebuilt, "new.bin");
  EXPECT_EQ(failure_line(not_rebuilt, LineVoice::tool),
            "new.bin: the patch made for \"new.bin\" does not rebuild it, so it was not saved. This is a fault of "
            "quorvanta; please report it with the two files");
  EXPECT_EQ(failure_line(not_rebuilt, LineVoice::library),
            "new.bin: the patch made for it does not rebuild it, so it was not saved; this is a fault of libquorvanta: "
            "please report it with the two files");
  // Built without a subject, so neither voice puts a name and colon in front.
  const Error unrelated(ErrorCode::nothing_in_common, ErrorDetail::nothing_in_common);
  EXPECT_EQ(failure_line(unrelated, LineVoice::tool),
            "the files have nothing in common; no patch was written (--refuse-unrelated)");
  EXPECT_EQ(failure_line(unrelated, LineVoice::library), "the files have nothing in common; no patch was written");
}

}  // namespace
}  // namespace quorvanta
