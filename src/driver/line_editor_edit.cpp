// The terminal's line editor through libedit's readline interface: BSD
// licensed, so it goes with the tool's own MIT license.
#include <cstdio>
#include <cstdlib>
#include <termios.h>
#include <unistd.h>

#include <editline/readline.h>

#include "driver/line_editor.h"

namespace quorvanta {
namespace {

class EditLineEditor final : public LineEditor {
 public:
  std::optional<std::string> read_line(const std::string& prompt) override {
    if (!ready_) {
      // Standard output is never written: the editor draws where the rest
      // of the dialogue goes. Tab completes file names (the default); only
      // blanks end the word completed, so a path of folders and dots is
      // completed whole.
      rl_instream = stdin;
      rl_outstream = stderr;
      rl_readline_name = "quorvanta";
      rl_basic_word_break_characters = " \t\n";
      rl_completer_word_break_characters = const_cast<char*>(" \t\n");
      using_history();
      ready_ = true;
    }
    // The editor shows the prompt before it takes the terminal out of line
    // mode; a Ctrl-D typed in that moment would be the line discipline's
    // end of input, which the switch drops, and the question would wait for
    // ever. So the terminal leaves line mode first, and gets back exactly
    // what it had once the line is read.
    termios before{};
    const bool saved = tcgetattr(STDIN_FILENO, &before) == 0;
    if (saved) {
      termios keys = before;
      keys.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
      keys.c_cc[VMIN] = 1;
      keys.c_cc[VTIME] = 0;
      tcsetattr(STDIN_FILENO, TCSANOW, &keys);
    }
    char* typed = readline(prompt.c_str());
    if (saved) tcsetattr(STDIN_FILENO, TCSANOW, &before);
    if (typed == nullptr) return std::nullopt;
    std::string line = typed;
    std::free(typed);
    if (!line.empty()) add_history(line.c_str());
    return line;
  }

 private:
  bool ready_ = false;
};

}  // namespace

LineEditor& terminal_line_editor() {
  static EditLineEditor editor;
  return editor;
}

}  // namespace quorvanta
