// Reading a line that a person types at a terminal, with the comforts of a
// shell: the cursor keys, history of the lines typed in this run, and Tab to
// complete a file name.
#pragma once

#include <optional>
#include <string>

namespace quorvanta {

class LineEditor {
 public:
  virtual ~LineEditor() = default;
  // Shows `prompt` and returns the line typed, without its line end;
  // nullopt at the end of input (Ctrl-D on an empty line).
  virtual std::optional<std::string> read_line(const std::string& prompt) = 0;
};

// The terminal's editor (libedit): it reads standard input itself and draws
// on standard error, never on standard output. The line it returns holds
// exactly the bytes typed, in whatever locale the program runs.
LineEditor& terminal_line_editor();

}  // namespace quorvanta
