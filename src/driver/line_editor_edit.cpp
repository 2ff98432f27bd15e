// The terminal's line editor through libedit's own interface, in wide
// characters: BSD licensed, so it goes with the tool's own MIT license.
//
// libedit reads the terminal itself only through the key reader given here
// (driver/terminal_text.h: every byte typed is kept, in any locale), and
// Tab completes through driver/path_completion.h, whose list shows names
// through display_name like every other message.
#include <histedit.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <poll.h>

#include <cerrno>
#include <csignal>
#include <iterator>
#include <optional>
#include <string>
#include <utility>

#include "common/limits.h"
#include "driver/line_editor.h"
#include "driver/path_completion.h"
#include "driver/terminal_text.h"

namespace quorvanta {
namespace {

constexpr int kHistoryLines = 100;
// Longer lists are shown only once the person says so, as a shell asks.
constexpr std::size_t kListWithoutAsking = 100;

// While a line is edited the terminal is out of its line mode (no echo, no
// line discipline), so the signals that stop or end the program put it back
// first: a person who presses Ctrl-Z or Ctrl-C gets back a terminal that
// echoes. A stopped program sets its editing mode again when it goes on,
// and the line is drawn again, as it is after the window changes size.
// Set before the handlers are installed, read by them.
termios line_mode{};
termios editing_mode{};
volatile std::sig_atomic_t line_mode_saved = 0;
volatile std::sig_atomic_t editing_mode_saved = 0;
volatile std::sig_atomic_t redraw_wanted = 0;
volatile std::sig_atomic_t resize_wanted = 0;

constexpr int kEndingSignals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM};
constexpr int kEditingSignals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGTSTP, SIGCONT, SIGWINCH};
struct sigaction before_editing[std::size(kEditingSignals)];

struct sigaction& action_before(int signal_number) {
  std::size_t slot = 0;
  while (kEditingSignals[slot] != signal_number) ++slot;
  return before_editing[slot];
}

// Only async-signal-safe calls here: tcgetattr, tcsetattr, sigaction,
// raise, sigprocmask.
extern "C" void on_editing_signal(int signal_number) {
  const int saved_errno = errno;
  if (signal_number == SIGWINCH) {
    resize_wanted = 1;
  } else if (signal_number == SIGCONT) {
    if (editing_mode_saved) tcsetattr(STDIN_FILENO, TCSADRAIN, &editing_mode);
    redraw_wanted = 1;
  } else {
    if (line_mode_saved) tcsetattr(STDIN_FILENO, TCSADRAIN, &line_mode);
    // Acted on as before the editor, once this handler returns: the
    // program ends (its own cleanup first), or stops, and goes on here.
    struct sigaction ours {};
    sigaction(signal_number, &action_before(signal_number), &ours);
    raise(signal_number);
    if (signal_number == SIGTSTP) {
      sigset_t stop;
      sigemptyset(&stop);
      sigaddset(&stop, SIGTSTP);
      sigprocmask(SIG_UNBLOCK, &stop, nullptr);
      sigprocmask(SIG_BLOCK, &stop, nullptr);
      sigaction(SIGTSTP, &ours, nullptr);
      if (editing_mode_saved) tcsetattr(STDIN_FILENO, TCSADRAIN, &editing_mode);
      redraw_wanted = 1;
    }
  }
  errno = saved_errno;
}

// The handlers above for as long as one line is edited; a signal the
// program was started with ignored stays ignored.
class EditingSignals {
 public:
  EditingSignals() {
    struct sigaction ours {};
    ours.sa_handler = on_editing_signal;
    sigemptyset(&ours.sa_mask);
    for (int signal_number : kEndingSignals) sigaddset(&ours.sa_mask, signal_number);
    // No SA_RESTART: a read of the terminal returns, so the line is drawn
    // again at once.
    for (int signal_number : kEditingSignals) {
      struct sigaction& before = action_before(signal_number);
      if (sigaction(signal_number, nullptr, &before) != 0 || before.sa_handler == SIG_IGN) {
        before.sa_handler = SIG_IGN;
        continue;
      }
      sigaction(signal_number, &ours, nullptr);
    }
  }
  ~EditingSignals() {
    for (int signal_number : kEditingSignals) {
      const struct sigaction& before = action_before(signal_number);
      if (before.sa_handler != SIG_IGN) sigaction(signal_number, &before, nullptr);
    }
  }
  EditingSignals(const EditingSignals&) = delete;
  EditingSignals& operator=(const EditingSignals&) = delete;
};

// One byte of the terminal: the byte, or -1 at its end or on an error;
// `editor`, when given, is drawn again after a signal that asks for it.
int read_terminal_byte(EditLine* editor = nullptr) {
  unsigned char byte = 0;
  for (;;) {
    const ssize_t got = read(STDIN_FILENO, &byte, 1);
    if (got == 1) return byte;
    if (got < 0 && errno == EINTR) {
      if (editor != nullptr && resize_wanted) {
        resize_wanted = 0;
        el_resize(editor);
        redraw_wanted = 1;
      }
      if (editor != nullptr && redraw_wanted) {
        redraw_wanted = 0;
        el_wset(editor, EL_REFRESH);
      }
      continue;
    }
    return -1;
  }
}

void write_terminal(std::string_view text) {
  while (!text.empty()) {
    const ssize_t put = write(STDERR_FILENO, text.data(), text.size());
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(put));
  }
}

std::size_t terminal_width() {
  winsize size{};
  if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return 80;
}

class EditLineEditor final : public LineEditor {
 public:
  std::optional<std::string> read_line(const std::string& prompt) override {
    TerminalLocale characters;
    if (editor_ == nullptr && !start()) return std::nullopt;
    prompt_ = terminal_text_decode(prompt);
    decoder_ = TerminalDecoder();
    last_key_ = key_before_ = 0;
    too_long_ = false;
    // The editor shows the prompt before it takes the terminal out of line
    // mode; a Ctrl-D typed in that moment would be the line discipline's
    // end of input, which the switch drops, and the question would wait for
    // ever. So the terminal leaves line mode first, and gets back exactly
    // what it had once the line is read.
    line_mode_saved = tcgetattr(STDIN_FILENO, &line_mode) == 0;
    editing_mode_saved = 0;
    if (line_mode_saved) {
      termios keys = line_mode;
      keys.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
      keys.c_cc[VMIN] = 1;
      keys.c_cc[VTIME] = 0;
      tcsetattr(STDIN_FILENO, TCSANOW, &keys);
    }
    int count = 0;
    const wchar_t* typed = nullptr;
    {
      EditingSignals signals;
      typed = el_wgets(editor_, &count);
    }
    if (line_mode_saved) tcsetattr(STDIN_FILENO, TCSANOW, &line_mode);
    if (typed == nullptr || count <= 0) return std::nullopt;
    std::wstring line(typed, static_cast<std::size_t>(count));
    if (line.back() == L'\n') line.pop_back();
    if (!line.empty() && !too_long_) {
      HistEventW event;
      history_w(history_, &event, H_ENTER, line.c_str());
    }
    return terminal_text_encode(line);
  }

 private:
  // Standard output is never written: the editor draws where the rest of
  // the dialogue goes. Set up in the editor's locale, whose printable
  // characters are the ones a key inserts.
  bool start() {
    editor_ = el_init("quorvanta", stdin, stderr, stderr);
    if (editor_ == nullptr) return false;
    el_wset(editor_, EL_CLIENTDATA, this);
    el_wset(editor_, EL_EDITOR, L"emacs");
    el_wset(editor_, EL_PROMPT, show_prompt);
    el_wset(editor_, EL_GETCFN, read_key);
    history_ = history_winit();
    HistEventW event;
    history_w(history_, &event, H_SETSIZE, kHistoryLines);
    el_wset(editor_, EL_HIST, history_w, history_);
    el_wset(editor_, EL_ADDFN, L"qv-complete", L"Complete the file name", complete);
    el_wset(editor_, EL_ADDFN, L"qv-suspend", L"Suspend the program", suspend);
    const wchar_t* const bindings[][2] = {
        {L"^I", L"qv-complete"},
        {L"^Z", L"qv-suspend"},
        // Home, End, Delete and Ctrl-arrows as terminals send them.
        {L"\\e[1~", L"ed-move-to-beg"},
        {L"\\e[4~", L"ed-move-to-end"},
        {L"\\e[7~", L"ed-move-to-beg"},
        {L"\\e[8~", L"ed-move-to-end"},
        {L"\\e[H", L"ed-move-to-beg"},
        {L"\\e[F", L"ed-move-to-end"},
        {L"\\e[3~", L"ed-delete-next-char"},
        {L"\\e[1;5C", L"em-next-word"},
        {L"\\e[1;5D", L"ed-prev-word"},
    };
    for (const auto& [keys, function] : bindings) {
      el_wset(editor_, EL_BIND, keys, function, static_cast<const wchar_t*>(nullptr));
    }
    // The person's own ~/.editrc, as any libedit program reads it.
    el_source(editor_, nullptr);
    return true;
  }

  static EditLineEditor& of(EditLine* editor) {
    void* self = nullptr;
    el_wget(editor, EL_CLIENTDATA, &self);
    return *static_cast<EditLineEditor*>(self);
  }

  static wchar_t* show_prompt(EditLine* editor) { return of(editor).prompt_.data(); }

  // What the line holds, in bytes, is more than a path field holds.
  bool line_too_long() const {
    const LineInfoW* line = el_wline(editor_);
    const auto characters = static_cast<std::size_t>(line->lastchar - line->buffer);
    // A character is at most MB_CUR_MAX bytes: most lines need no count.
    if (characters * MB_CUR_MAX <= kMaxPathLength) return false;
    return terminal_text_encode(std::wstring_view(line->buffer, characters)).size() > kMaxPathLength;
  }

  // The rest of a line pasted, up to its line end or until no more of it
  // arrives for a moment: dropped unseen, so a paste of any length ends at
  // once.
  static void drop_rest_of_line() {
    constexpr int kPasteGapMs = 100;
    pollfd input{STDIN_FILENO, POLLIN, 0};
    while (poll(&input, 1, kPasteGapMs) == 1 && (input.revents & POLLIN) != 0) {
      const int byte = read_terminal_byte();
      if (byte < 0 || byte == '\n' || byte == '\r') return;
    }
  }

  static int read_key(EditLine* editor, wchar_t* key) {
    EditLineEditor& self = of(editor);
    // A line too long for a path field ends as soon as it is: the chooser
    // then says so, instead of echoing the rest of a paste.
    if (!self.too_long_ && self.line_too_long()) {
      self.too_long_ = true;
      drop_rest_of_line();
    }
    if (self.too_long_) {
      *key = L'\n';
      return 1;
    }
    // The editor has set the terminal up by its first read of a line.
    if (!editing_mode_saved) editing_mode_saved = tcgetattr(STDIN_FILENO, &editing_mode) == 0;
    wchar_t character = 0;
    while (!self.decoder_.next(character)) {
      const int byte = read_terminal_byte(editor);
      if (byte >= 0) {
        self.decoder_.push(static_cast<unsigned char>(byte));
      } else if (self.decoder_.waiting()) {
        self.decoder_.finish();
      } else {
        return -1;
      }
    }
    self.key_before_ = std::exchange(self.last_key_, character);
    *key = character;
    return 1;
  }

  static unsigned char complete(EditLine* editor, int) {
    EditLineEditor& self = of(editor);
    const LineInfoW* line = el_wline(editor);
    const std::wstring_view typed(line->buffer, static_cast<std::size_t>(line->cursor - line->buffer));
    const PathCompletion completion = path_complete(terminal_text_encode(typed));
    if (completion.names.empty()) return CC_ERROR;
    const std::wstring replacement = terminal_text_decode(completion.replacement);
    if (replacement != typed) {
      const std::wstring_view whole(line->buffer, static_cast<std::size_t>(line->lastchar - line->buffer));
      const std::size_t after = terminal_text_encode(whole.substr(typed.size())).size();
      if (completion.replacement.size() + after > kMaxPathLength) return CC_ERROR;  // no path field holds it
      el_deletestr(editor, static_cast<int>(typed.size()));
      el_winsertstr(editor, replacement.c_str());
    }
    if (completion.names.size() == 1) return CC_REFRESH;
    // A second Tab lists what fits, as a shell does.
    if (self.key_before_ != L'\t') return replacement != typed ? CC_REFRESH : CC_REFRESH_BEEP;
    write_terminal("\n");
    if (completion.names.size() > kListWithoutAsking) {
      write_terminal("Display all " + std::to_string(completion.names.size()) + " possibilities? (y or n) ");
      const int answer = read_terminal_byte();
      write_terminal("\n");
      if (answer != 'y' && answer != 'Y') return CC_REDISPLAY;
    }
    write_terminal(completion_listing(completion.names, terminal_width()));
    return CC_REDISPLAY;
  }

  // Ctrl-Z, where the terminal passes it on as a key, stops the program as
  // the terminal would have (the handler above does the rest).
  static unsigned char suspend(EditLine*, int) {
    kill(0, SIGTSTP);
    redraw_wanted = 0;
    return CC_REDISPLAY;
  }

  EditLine* editor_ = nullptr;
  HistoryW* history_ = nullptr;
  std::wstring prompt_;
  TerminalDecoder decoder_;
  wchar_t last_key_ = 0;
  wchar_t key_before_ = 0;  // the key read before the last one
  bool too_long_ = false;
};

}  // namespace

LineEditor& terminal_line_editor() {
  static EditLineEditor editor;
  return editor;
}

}  // namespace quorvanta
