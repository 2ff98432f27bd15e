#include "cli/cli_messages.h"

#include "frontend/display_name.h"
#include "frontend/failure_line.h"

#include <cinttypes>
#include <cstdio>

namespace quorvanta {

std::size_t cli_utf8_length(std::string_view text) {
  const auto lead = static_cast<unsigned char>(text[0]);
  std::size_t length = lead >= 0xF0 && lead <= 0xF4 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 && lead <= 0xDF ? 2 : 0;
  if (length == 0 || text.size() < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) return 0;
  }
  const auto second = static_cast<unsigned char>(text[1]);
  if ((lead == 0xE0 && second < 0xA0) || (lead == 0xED && second > 0x9F) || (lead == 0xF0 && second < 0x90) ||
      (lead == 0xF4 && second > 0x8F)) {
    return 0;  // overlong, a surrogate, or past U+10FFFF
  }
  return length;
}

std::string cli_shown(std::string_view path) { return display_name(path); }

std::string cli_hex8(std::uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "%08" PRIx32, value);
  return text;
}

std::string cli_percent(std::uint64_t part, std::uint64_t whole) {
  char text[48];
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
