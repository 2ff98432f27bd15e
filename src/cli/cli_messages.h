// The messages of `quorvanta`, in the form scripts and people expect of a
// command-line tool:
//
//   quorvanta: <path>: <what went wrong>[: <the system's reason>][; <next step>]
//
// one line each, on standard error. Paths and names are shown through the
// display filter, so no byte of a name reaches the terminal as a control.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"

namespace quorvanta {

// `path` as shown in a message: control bytes as "?", valid UTF-8 as it is.
std::string cli_shown(std::string_view path);

// A CRC-32 as eight lower-case hex digits, as the trailer records it.
std::string cli_hex8(std::uint32_t value);
// `part` as a share of `whole` in percent with two decimals ("12.34%");
// "0.00%" of nothing.
std::string cli_percent(std::uint64_t part, std::uint64_t whole);

// The operating system's text for an error number (strerror), "" for 0.
std::string cli_system_reason(int error_number);

// "quorvanta: <shown subject>: <what>[: <system reason>]\n"; without a
// subject "quorvanta: <what>...". `what` is never a format.
std::string cli_message(std::string_view subject, std::string_view what, int system_error = 0);

// A job's failure in the form above, in the words of the one table the tool
// shares with the C library (frontend/failure_line.h). `output_argument`
// names the output's argument ("PATCH", "NEW") where the words need it.
std::string cli_error_message(const Error& error, std::string_view output_argument = "PATCH");

}  // namespace quorvanta
