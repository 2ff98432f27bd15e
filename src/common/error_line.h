// A failure as one line, in the form every front end but the interactive
// tool shows it:
//
//   <path>: <what went wrong>[: <the system's reason>][; nothing was saved]
//
// `quorvanta` prints it after "quorvanta: "; the C library gives it as
// qv_error.message. Paths and names are shown through display_name, so no
// byte of a name reaches a terminal as a control.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace quorvanta {

// The operating system's text for an error number (strerror), "" for 0.
std::string error_system_reason(int error_number);

// "<shown subject>: <what>[: <system reason>]"; without a subject only
// "<what>...". `what` is never a format.
std::string error_line(std::string_view subject, std::string_view what, int system_error = 0);

// An engine's Error in that form: the subject it names first, then what its
// message says about it, then the system's reason when there is one.
std::string error_line(const Error& error);

}  // namespace quorvanta
