/*
 * Compares whole message lines, down to the newline, for errors built by hand from a code, a
 * detail, a path and sometimes a system error number. The first test covers the wording for each
 * kind of failure. The second covers the path inside the line: it must come out literally, yet
 * without bytes that a terminal would obey.
 */
#include "cli/cli_messages.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace quorvanta {
namespace {

// A failure's facts in the command-line form: the file first, then what
// went wrong about it, the system's reason, and whether anything was saved.
TEST(CliMessages, EngineErrorsNameTheFileFirst) {
  struct Case {
    Error error;
    std::string line;
  };
  // The system's wording differs between platforms, so it is asked for rather than written out.
  // The copy matters, since a later strerror call may overwrite its buffer.
  const std::string no_space = std::strerror(ENOSPC);
  // Two different details of not_a_patch give the same line. Only the row with ENOSPC has a system
  // reason in its text; the rows without an error number leave that part out.
  const Case cases[] = {
      {Error(ErrorCode::not_a_patch, ErrorDetail::not_a_patch, "p.bin"),
       "quorvanta: p.bin: not a valid Quorvanta file\n"},
      {Error(ErrorCode::not_a_patch, ErrorDetail::new_name_unclosed, "p.bin"),
       "quorvanta: p.bin: not a valid Quorvanta file\n"},
      {Error(ErrorCode::damaged, ErrorDetail::record_cut_off, "p"),
       "quorvanta: p: damaged or incomplete: its last record is cut off by the end of the records; nothing was "
       "saved\n"},
      {Error(ErrorCode::cant_read, ErrorDetail::source_ended_early, "o"),
       "quorvanta: o: can't read: it ended early or a read failed; nothing was saved\n"},
      {Error(ErrorCode::cant_write, ErrorDetail::write_failed, "n", ENOSPC),
       "quorvanta: n: can't write (is the disk full?): " + no_space + "; nothing was saved\n"},
      {Error(ErrorCode::cant_write, ErrorDetail::rename_failed, "n"),
       "quorvanta: n: can't put the new file in place at \"n\"; it was left as it was\n"},
      {Error(ErrorCode::too_big, ErrorDetail::file_too_big, "big"),
       "quorvanta: big: 2 GiB or larger; only files below 2 GiB can be patched\n"},
      {Error(ErrorCode::out_of_memory, ErrorDetail::out_of_memory), "quorvanta: out of memory\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(cli_error_message(c.error), c.line) << c.error.what();
}

// A path holding "%" stays as it is (it is never a format), and control
// bytes in it never reach the terminal.
TEST(CliMessages, PathsAreShownSafelyAndNeverAsFormats) {
  // Used as a printf format, this name would read arguments that do not exist at %s and write
  // through one at %n.
  EXPECT_EQ(cli_message("a%sb%%c%n.bin", "can't open", ENOENT),
            std::string("quorvanta: a%sb%%c%n.bin: can't open: ") + std::strerror(ENOENT) + "\n");
  Error error(ErrorCode::cant_write, ErrorDetail::rename_failed, "x%d");
  EXPECT_EQ(cli_error_message(error),
            "quorvanta: x%d: can't put the new file in place at \"x%d\"; it was left as it was\n");
  // With no path, the name and its colon are dropped rather than left empty.
  EXPECT_EQ(cli_message("", "out of memory"), "quorvanta: out of memory\n");

  struct Case {
    std::string path;
    std::string shown;
  };
  // Each control character becomes one "?", and the printable rest of an escape sequence stays. C2
  // 9B is the UTF-8 form of the control U+009B and gives a single "?", as does a bare 9B, while C2
  // A0 is no control and stays. A character cut short gives one "?" for each of its bytes. The
  // literals are split before "31m" because a hex escape takes in every hex digit that follows it.
  const Case cases[] = {
      {"plain.bin", "plain.bin"},
      {"caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC.bin", "caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC.bin"},
      {"a\x1B]0;TITLE\x07\x1B[31mRED", "a?]0;TITLE??[31mRED"},
      {"del\x7F", "del?"},
      {"csi\xC2\x9B"
       "31m",
       "csi?31m"},
      {"csi\x9B"
       "31m",
       "csi?31m"},
      {"nbsp\xC2\xA0", "nbsp\xC2\xA0"},
      {"cut\xE6\x97", "cut??"},
  };
  for (const Case& c : cases) EXPECT_EQ(cli_shown(c.path), c.shown) << c.path;
}

}  // namespace
}  // namespace quorvanta
