/*
 * Turns a failure into a single line that starts with its subject. One overload joins ready
 * pieces. The other takes a finished message apart: it cuts the outer blanks, the closing note and
 * the full stop, then removes the quoted subject, and finally adds the system's reason and the
 * note back at the end.
 */
#include "common/error_line.h"

#include <cstring>

#include "common/display_name.h"

namespace quorvanta {
namespace {

constexpr std::string_view kNothingSaved = "Nothing was saved.";

// `substr` clamps the length, so a text shorter than `word` just compares unequal.
bool starts_with_word(std::string_view text, std::string_view word) { return text.substr(0, word.size()) == word; }

}  // namespace

std::string error_system_reason(int error_number) {
  if (error_number == 0) return {};
  return std::strerror(error_number);
}

std::string error_line(std::string_view subject, std::string_view what, int system_error) {
  std::string line;
  if (!subject.empty()) line += display_name(subject) + ": ";
  line += what;
  if (system_error != 0) line += ": " + error_system_reason(system_error);
  return line;
}

std::string error_line(const Error& error) {
  std::string_view text = error.message();
  while (!text.empty() && text.front() == '\n') text.remove_prefix(1);
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  bool nothing_saved = false;
  if (text.ends_with(kNothingSaved)) {
    nothing_saved = true;
    text.remove_suffix(kNothingSaved.size());
    while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  }
  // The sentence's own full stop is last only once the note is gone; dropping it lets a reason
  // follow.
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
      // Searching from 6, just past "Can't ", accepts only a single word before the name: `Can't
      // read "a": no data` becomes `Can't read: no data`, while a longer phrase keeps its quoted
      // name.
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
  if (error.system_error() != 0) what += ": " + error_system_reason(error.system_error());
  if (nothing_saved) what += "; nothing was saved";
  std::string line;
  if (!subject.empty()) line += display_name(subject) + ": ";
  // The text may quote names other than the subject, so it is cleaned as well.
  return line + display_name(what);
}

}  // namespace quorvanta
