/*
 * Formats the parts of a message and puts the program's name and a line end around text that the
 * shared frontend helpers build, so the wording itself stays with them.
 */
#include "cli/cli_messages.h"

#include "frontend/display_name.h"
#include "frontend/failure_line.h"

#include <cinttypes>
#include <cstdio>

namespace quorvanta {

std::string cli_shown(std::string_view path) { return display_name(path); }

std::string cli_hex8(std::uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "%08" PRIx32, value);
  return text;
}

std::string cli_percent(std::uint64_t part, std::uint64_t whole) {
  char text[48];
  // Without the zero test, 0 of 0 would print as NaN. Shares above 100 are possible: 3 of 2 gives
  // 150.00%.
  const double share = whole == 0 ? 0.0 : 100.0 * static_cast<double>(part) / static_cast<double>(whole);
  std::snprintf(text, sizeof text, "%.2f%%", share);
  return text;
}

std::string cli_system_reason(int error_number) { return system_reason(error_number); }

std::string cli_message(std::string_view subject, std::string_view what, int system_error) {
  return "quorvanta: " + subject_line(subject, what, system_error) + "\n";
}

std::string cli_error_message(const Error& error, std::string_view output_argument) {
  return "quorvanta: " + failure_line(error, LineVoice::tool, output_argument) + "\n";
}

}  // namespace quorvanta
