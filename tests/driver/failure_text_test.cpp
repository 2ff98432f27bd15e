// The interactive tool's words for each failure.
#include "driver/failure_text.h"

#include <gtest/gtest.h>

#include <string>

namespace quorvanta {
namespace {

// Every detail is one whole message that ends its line, with no byte of the
// name that a terminal would take as a control.
TEST(FailureText, EveryDetailIsAWholeMessageWithItsNameShownSafely) {
  for (int number = 1; number <= kLastErrorDetail; ++number) {
    SCOPED_TRACE("detail " + std::to_string(number));
    const std::string text = failure_text(
        Error(ErrorCode::internal, static_cast<ErrorDetail>(number), "p\x1b]0;x\x07").with_related("gzip"));
    ASSERT_GE(text.size(), 2u);
    EXPECT_EQ(text.back(), '\n');
    EXPECT_NE(text[text.size() - 2], '\n') << text;
    EXPECT_EQ(text.find_first_of("\x1b\x07"), std::string::npos) << text;
  }
}

// The tool's own texts, whatever the facts behind them.
TEST(FailureText, TheToolsOwnTextsStayAsTheyAre) {
  struct Case {
    Error error;
    std::string text;
  };
  const Case cases[] = {
      {Error(ErrorCode::cant_read, ErrorDetail::read_past_end, "old.bin"), "READ FAILURE!\n"},
      {Error(ErrorCode::nothing_in_common, ErrorDetail::nothing_in_common),
       "These files have nothing much in common\n"},
      {Error(ErrorCode::wrong_old_file, ErrorDetail::old_crc_differs, "old.bin").with_numbers(1, 2),
       "'Old' file is different from the one used to create this patch\n"},
      {Error(ErrorCode::wrong_old_file, ErrorDetail::old_size_differs, "old.bin").with_numbers(1, 2),
       "'Old' file is different from the one used to create this patch\n"},
      {Error(ErrorCode::not_a_patch, ErrorDetail::not_a_patch, "p"), "\"p\" is not a valid Quorvanta file.\n"},
      // Said after the orig-file line, which has no line end of its own.
      {Error(ErrorCode::not_a_patch, ErrorDetail::new_name_unclosed, "p"), "\n\"p\" is not a valid Quorvanta file.\n"},
      {Error(ErrorCode::damaged, ErrorDetail::compressed_corrupt, "p").with_related("gzip"),
       "\"p\" is damaged: its gzip data are corrupt. Nothing was saved.\n"},
      {Error(ErrorCode::out_of_memory, ErrorDetail::out_of_memory), "Out of memory.\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(failure_text(c.error), c.text);
}

}  // namespace
}  // namespace quorvanta
