#include "driver/line_chooser.h"

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/limits.h"
#include "driver/file_prompt.h"
#include "driver/line_editor.h"
#include "frontend/console.h"
#include "frontend/display_name.h"

namespace quorvanta {
namespace {

constexpr const char* kInputEnded = "Standard input ended before a file was chosen for \"%s\".\n";
// A person is told; a script's line too long is a plain cancel.
constexpr const char* kTooLong = "Sorry, that path is too long: a path holds at most 1023 bytes.\n";

// One line of standard input through the console, its line feed dropped.
// `too_long`: it held more than a path field takes (it is read to its end
// all the same). `ended`: the input ended before a line feed.
std::string read_console_line(bool& too_long, bool& ended) {
  Console& io = console();
  std::string line;
  for (;;) {
    int byte = io.read_char();
    if (byte < 0) {
      ended = true;
      return line;
    }
    if (byte == '\n') return line;
    if (line.size() < kMaxPathLength) {
      line += static_cast<char>(byte);
    } else {
      too_long = true;
    }
  }
}

// What a backslash escapes between double quotes, as in the shell.
constexpr std::string_view kEscapedInDoubleQuotes = "\\\"$`";
constexpr std::size_t npos = std::string_view::npos;

bool is_blank_end(char c) { return c == ' ' || c == '\t' || c == '\r'; }

}  // namespace

bool LineChooser::choose(std::string& path, const std::string& title) {
  Console& io = console();
  bool terminal = io.input_is_terminal();
  std::optional<std::string> line;
  bool too_long = false;
  bool ended = false;
  if (terminal) {
    std::string ask = display_name(title);
    if (!path.empty()) ask += " [" + display_name(path) + "]";
    ask += ": ";
    if (editor_ != nullptr) {
      line = editor_->read_line(ask);
      if (line && line->size() > kMaxPathLength) too_long = true;
    } else {
      io.write(ask);
      line = read_console_line(too_long, ended);
      // Ctrl-D, also after typing, is a cancel.
      if (ended) line.reset();
    }
    if (!line) {
      // Ctrl-D leaves the cursor after the question; end its line.
      io.write("\n");
      return false;
    }
  } else {
    line = read_console_line(too_long, ended);
    if (ended && line->empty()) fatal(kInputEnded, title.c_str());
  }
  std::string chosen = too_long ? std::string() : terminal ? tidy_typed_path(*line) : std::move(*line);
  // "~/" may make a path longer than the line typed.
  if (too_long || chosen.size() > kMaxPathLength) {
    if (terminal) io.write(kTooLong);
    return false;
  }
  if (chosen.empty()) return !path.empty();
  path = std::move(chosen);
  return true;
}

std::string tidy_typed_path(const std::string& typed) {
  std::string line = typed;
  // A blank at the end is the editor's or the file manager's, unless the
  // person escaped it.
  while (!line.empty() && is_blank_end(line.back())) {
    std::size_t backslashes = 0;
    while (backslashes + 1 < line.size() && line[line.size() - 2 - backslashes] == '\\') ++backslashes;
    if (backslashes % 2 == 1) break;
    line.pop_back();
  }
  char open_quote = 0;
  std::string path = unquote_typed_path(line, open_quote);
  return open_quote != 0 ? line : path;
}

std::string unquote_typed_path(std::string_view line, char& open_quote) {
  std::string path;
  std::size_t at = 0;
  if (line.starts_with("~/")) {
    if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') {
      path = home;
      at = 1;
    }
  }
  char quote = 0;
  for (; at < line.size(); ++at) {
    char c = line[at];
    if (quote == '\'') {
      if (c == '\'') quote = 0;
      else path += c;
    } else if (quote == '"') {
      if (c == '"') {
        quote = 0;
      } else if (c == '\\' && at + 1 < line.size() && kEscapedInDoubleQuotes.find(line[at + 1]) != npos) {
        path += line[++at];
      } else {
        path += c;
      }
    } else if (c == '\'' || c == '"') {
      quote = c;
#ifndef _WIN32
    } else if (c == '\\' && at + 1 < line.size()) {
      // Windows paths are made of backslashes; elsewhere one escapes.
      path += line[++at];
#endif
    } else {
      path += c;
    }
  }
  open_quote = quote;
  return path;
}

}  // namespace quorvanta
