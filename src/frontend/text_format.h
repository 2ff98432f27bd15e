// printf-style formatting into a string, for messages made of several values
// (numbers, sizes, a share) that are then shown whole.
#pragma once

#include <string>

#if defined(__GNUC__) || defined(__clang__)
// Lets the compiler check every call's arguments against its format, and
// (with -Wformat-nonliteral) refuse a format that is not a literal.
#define QUORVANTA_PRINTF_FORMAT(format_index, first_argument) \
  __attribute__((format(printf, format_index, first_argument)))
#else
#define QUORVANTA_PRINTF_FORMAT(format_index, first_argument)
#endif

namespace quorvanta {

// The text printf would write for `format` and its arguments, whole,
// whatever its length. `format` is always one of the program's literals:
// a name or path goes in as an argument of "%s", never as a format.
std::string format_text(const char* format, ...) QUORVANTA_PRINTF_FORMAT(1, 2);

}  // namespace quorvanta
