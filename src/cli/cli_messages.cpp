#include "cli/cli_messages.h"

#include "common/display_name.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace quorvanta {
namespace {

constexpr std::string_view kNothingSaved = "Nothing was saved.";

bool starts_with_word(std::string_view text, std::string_view word) { return text.substr(0, word.size()) == word; }

}  // namespace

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

std::string cli_system_reason(int error_number) {
  if (error_number == 0) return {};
  return std::strerror(error_number);
}

std::string cli_message(std::string_view subject, std::string_view what, int system_error) {
  std::string line = "quorvanta: ";
  if (!subject.empty()) line += cli_shown(subject) + ": ";
  line += what;
  if (system_error != 0) line += ": " + cli_system_reason(system_error);
  line += '\n';
  return line;
}

std::string cli_error_message(const Error& error) {
  std::string_view text = error.message();
  while (!text.empty() && text.front() == '\n') text.remove_prefix(1);
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  bool nothing_saved = false;
  if (text.ends_with(kNothingSaved)) {
    nothing_saved = true;
    text.remove_suffix(kNothingSaved.size());
    while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  }
  if (text.ends_with('.')) text.remove_suffix(1);

  std::string what(text);
  const std::string& subject = error.subject();
  if (!subject.empty()) {
    // Messages quote the subject as given or as shown.
    for (const std::string& name : {subject, display_name(subject)}) {
      const std::string quoted = "\"" + name + "\"";
      if (starts_with_word(what, quoted + " ")) {
        // "\"x\" is damaged: ..." -> "x: damaged: ..."
        what.erase(0, quoted.size() + 1);
        if (starts_with_word(what, "is ")) what.erase(0, 3);
        break;
      }
      if (std::size_t at = what.find(" " + quoted);
          at != std::string::npos && starts_with_word(what, "Can't ") && what.find(' ', 6) == at) {
        // "Can't read \"x\": ..." -> "x: can't read: ..."
        what.erase(at, quoted.size() + 1);
        break;
      }
    }
  }
  if (!what.empty() && what[0] >= 'A' && what[0] <= 'Z' && !starts_with_word(what, "Quorvanta") &&
      !starts_with_word(what, "'Old'")) {
    what[0] = static_cast<char>(what[0] - 'A' + 'a');
  }
  if (error.system_error() != 0) what += ": " + cli_system_reason(error.system_error());
  if (nothing_saved) what += "; nothing was saved";
  std::string line = "quorvanta: ";
  if (!subject.empty()) line += cli_shown(subject) + ": ";
  return line + cli_shown(what) + "\n";
}

}  // namespace quorvanta
