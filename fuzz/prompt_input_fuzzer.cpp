// What a person or a script can type at the file prompts, and what a
// patch's recorded names can make the prompts propose and show.
//
// The line chooser reads arbitrary bytes as lines, `clean_path` cleans what
// it returns, a recorded name becomes a proposal and is shown on the
// terminal. Properties, for every choice:
//   - a chosen path holds at most a path field's 1023 bytes, a typed one
//     no line feed, and a proposal taken stays a bare name once cleaned; a
//     cancel leaves the path as it was; to a script the chooser says
//     nothing of its own; only a script that has run out of lines ends the
//     run (through fatal, status 1), a terminal's end of input is a cancel;
//   - `clean_path` leaves no quote, carriage return or line feed, keeps a
//     prefix of the path (after a leading quote), and a second pass changes
//     nothing;
//   - a proposal from a name is a bare name: no "/" or "\\", not "", "."
//     or "..", and no longer than a path field;
//   - what is shown of a name or path holds no control byte (C0, DEL, C1 as
//     UTF-8 or as a lone byte), and showing it again changes nothing;
//   - at a terminal, the line editor's reading of the bytes typed writes
//     back exactly those bytes, and a path completion writes reads back as
//     that path.
//
// Input: a flags byte (bit 0: standard input is a terminal; bit 1: a patch
// recorded a name for the prompt to propose), then, with a name, a length
// byte and that many bytes of it; the rest is what is typed.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/limits.h"
#include "driver/file_prompt.h"
#include "driver/line_chooser.h"
#include "driver/path_completion.h"
#include "driver/terminal_text.h"
#include "frontend/console.h"
#include "frontend/display_name.h"
#include "fuzz_support.h"

namespace {

using namespace quorvanta;
using quorvanta::fuzz::finding;

// Serves the typed bytes one at a time; counts what is said.
class TypedConsole final : public Console {
 public:
  TypedConsole(std::string_view typed, bool terminal)
      : previous_(console_install(this)), typed_(typed), terminal_(terminal) {}
  ~TypedConsole() override { console_install(previous_); }
  TypedConsole(const TypedConsole&) = delete;
  TypedConsole& operator=(const TypedConsole&) = delete;

  void write(std::string_view text) override { said_ += text.size(); }
  void pause(unsigned) override {}
  int read_char() override { return at_ < typed_.size() ? static_cast<unsigned char>(typed_[at_++]) : -1; }
  bool input_is_terminal() override { return terminal_; }
  [[noreturn]] void end_process(int status) override { throw fuzz::RunEnded{status}; }

  bool used_up() const { return at_ >= typed_.size(); }
  std::size_t said() const { return said_; }

 private:
  Console* previous_;
  std::string_view typed_;
  std::size_t at_ = 0;
  bool terminal_;
  std::size_t said_ = 0;
};

void check_clean_path(const std::string& chosen) {
  std::string cleaned = chosen;
  clean_path(cleaned);
  if (cleaned.find_first_of("\r\n\"") != std::string::npos) finding("clean_path left a quote or a line end");
  std::string_view unquoted = chosen;
  if (!unquoted.empty() && unquoted.front() == '"') unquoted.remove_prefix(1);
  if (unquoted.substr(0, cleaned.size()) != cleaned) finding("clean_path kept what is not a prefix of the path");
  std::string again = cleaned;
  clean_path(again);
  if (again != cleaned) finding("clean_path changed a cleaned path");
}

void check_shown_and_proposed(const std::string& name) {
  fuzz::check_shown_text(display_name(name));
  std::optional<std::string> proposal = proposal_from_recorded_name(name);
  if (proposal && (proposal->empty() || *proposal == "." || *proposal == ".." || proposal->size() > kMaxPathLength ||
                   proposal->find_first_of("/\\") != std::string::npos)) {
    finding("a recorded name proposed more than a bare name");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  bool terminal = (data[0] & 1) != 0;
  std::size_t at = 1;
  std::optional<std::string> proposed;
  if ((data[0] & 2) != 0 && at < size) {
    std::size_t length = std::min<std::size_t>(data[at], size - at - 1);
    ++at;
    std::string recorded(reinterpret_cast<const char*>(data + at), length);
    at += length;
    check_shown_and_proposed(recorded);
    // What the apply-mode prompts propose from a recorded name.
    proposed = proposal_from_recorded_name(recorded);
  }
  const std::string_view typed(reinterpret_cast<const char*>(data + at), size - at);
  if (terminal) {
    TerminalLocale editing;
    if (terminal_text_encode(terminal_text_decode(typed)) != typed) finding("the editor lost a byte typed");
    const std::string path(typed.substr(0, typed.find('\n')));
    if (tidy_typed_path(escape_typed_path(path)) != path) finding("a completed path reads back as another");
  }
  TypedConsole console(typed, terminal);
  LineChooser chooser;
  // Every line takes at least one byte, and a script's run ends at the end
  // of its input; a terminal's cancels at the end of input take none.
  for (;;) {
    if (terminal && console.used_up()) break;
    std::string path = proposed.value_or("");
    const std::string before = path;
    const std::size_t said_before = console.said();
    bool chosen = false;
    try {
      chosen = choose_open_file(chooser, path, "Select Patch File to Apply");
    } catch (const fuzz::RunEnded& end) {
      if (terminal) finding("the end of input on a terminal ended the run");
      if (end.status != 1 || !console.used_up()) finding("a script's run ended before its input did");
      break;
    }
    if (!terminal && console.said() != said_before) finding("the chooser spoke to a script");
    if (!chosen) {
      if (path != before) finding("a cancel changed the path");
      continue;
    }
    if (path.size() > kMaxPathLength) finding("a chosen path longer than a path field");
    // A typed line never holds a line feed; a proposal may (a recorded
    // name is any bytes), and cleaning cuts it there.
    if (path != proposed && path.find('\n') != std::string::npos) finding("a typed path holds a line feed");
    if (path == proposed) {
      std::string cleaned = path;
      clean_path(cleaned);
      if (cleaned.find_first_of("/\\") != std::string::npos) finding("a proposal led outside the current folder");
    }
    check_clean_path(path);
    check_shown_and_proposed(path);
  }
  return 0;
}
