// How a failure reaches a C caller: a code and one line of text in a
// `qv_error`.
#pragma once

#include <string_view>

#include "common/error.h"
#include "quorvanta.h"

namespace quorvanta {

// Success: code 0, empty message. Nothing happens when `err` is NULL.
void error_report_success(qv_error* err);

// Fills `err` (when not NULL) with `code` and `message` made into one line:
// the tools' messages begin or end with line ends of their own, which a
// caller printing the message does not want; a line end inside the message
// becomes a space. A message too long for the field is cut before a whole
// character and ends in "...". Returns the code.
int error_report(qv_error* err, ErrorCode code, std::string_view message) noexcept;

}  // namespace quorvanta
