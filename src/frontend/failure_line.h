// A failure as one line, in the form `quorvanta` and the C library show it:
//
//   <path>: <what went wrong>[: <the system's reason>][; nothing was saved]
//
// `quorvanta` prints it after "quorvanta: "; the C library gives it as
// qv_error.message. The two speak alike but for a few words where the line
// names the speaker or its options (`LineVoice`). Paths and names are shown
// through display_name, so no byte of a name reaches a terminal as a
// control.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace quorvanta {

enum class LineVoice {
  tool,     // quorvanta: names its options, a fault is "a fault of quorvanta"
  library,  // libquorvanta
};

// The line for `error`, from the one table of these words. Standard output
// refused as a terminal is said with the name of the argument that gave it
// (`output_argument`, such as "PATCH").
std::string failure_line(const Error& error, LineVoice voice, std::string_view output_argument = {});

// "<shown subject>: <what>[: <system reason>]"; without a subject only
// "<what>...". `what` is never a format. For a front end's own lines.
std::string subject_line(std::string_view subject, std::string_view what, int system_error = 0);

// The operating system's text for an error number (platform::error_text:
// strerror's, taken safely on any thread), "" for 0.
std::string system_reason(int error_number);

}  // namespace quorvanta
