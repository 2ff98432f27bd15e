// How a failure reaches a C caller: a code and one line of text in a
// `qv_error`.
#pragma once

#include <string_view>

#include "common/error.h"
#include "quorvanta.h"

namespace quorvanta {

// The fixed text of qv_strerror for the code `number`: a static string for
// each ErrorCode, "unknown error code" for any other number.
const char* error_code_text(int number) noexcept;

// Success: code 0, empty message. Nothing happens when `err` is NULL.
void error_report_success(qv_error* err);

// Fills `err` (when not NULL) with `code` and `message` made into one line:
// line ends at its start and end are dropped, one inside becomes a space. A
// message too long for the field is cut before a whole character and ends
// in "...". Returns the code.
int error_report(qv_error* err, ErrorCode code, std::string_view message) noexcept;

// The same for a job's failure: its code, and the library's words for it,
// the line `quorvanta` prints without its "quorvanta: " (the table they
// share, frontend/failure_line.h, in the library's voice). Memory that runs
// out while it is worded gives "out of memory" for the message.
int error_report(qv_error* err, const Error& error) noexcept;

}  // namespace quorvanta
