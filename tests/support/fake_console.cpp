/*
 * Stands in for the real console by turning what a run shows, pauses for or reads into events kept
 * in call order, from which the transcript, messages and total pause are computed afterwards.
 * Typed characters and window answers are two separate queues, each with its own position. The
 * constructor installs the object and the destructor puts the previous console back, so nested
 * consoles must end in reverse order.
 */
#include "support/fake_console.h"

#include "common/output_file.h"

namespace quorvanta::testing {

void PrintTo(const ConsoleEvent& event, std::ostream* out) {
  // Indexed by Kind, so the order must match the enumerators.
  static const char* const kNames[] = {"message", "progress", "pause", "read", "hint", "window"};
  *out << kNames[event.kind];
  if (!event.text.empty()) *out << " \"" << event.text << "\"";
  if (event.milliseconds != 0) *out << " " << event.milliseconds << " ms";
}

FakeConsole::FakeConsole(std::string input, bool terminal)
    : FakeConsole(std::move(input), terminal ? Seat::terminal : Seat::script) {}

FakeConsole::FakeConsole(std::string input, Seat seat)
    : previous_(console_install(this)), input_(std::move(input)), seat_(seat) {
  // As the programs do at their start: every end of a run discards the
  // outputs not committed.
  console_at_end(OutputFile::discard_all_pending);
}

FakeConsole::~FakeConsole() { console_install(previous_); }

void FakeConsole::write(std::string_view text) { events_.push_back({ConsoleEvent::message, std::string(text), 0}); }

void FakeConsole::progress(std::int32_t percent) {
  events_.push_back({ConsoleEvent::progress, std::to_string(percent), 0});
}

void FakeConsole::hint(std::string_view text) { events_.push_back({ConsoleEvent::hint, std::string(text), 0}); }

bool FakeConsole::show_window(Window kind, std::string_view text) {
  const char* name = kind == Window::information ? "information: "
                     : kind == Window::error     ? "error: "
                     : kind == Window::question  ? "question: "
                     : kind == Window::replace   ? "replace: "
                                                 : "progress: ";
  events_.push_back({ConsoleEvent::window, name + std::string(text), 0});
  const bool asks = kind == Window::question || kind == Window::replace;
  // Only questions use up an answer: with answers {false}, the first question gets false and later
  // ones true.
  if (!asks || answered_ >= answers_.size()) return true;
  return answers_[answered_++];
}

void FakeConsole::pause(unsigned milliseconds) { events_.push_back({ConsoleEvent::pause, {}, milliseconds}); }

int FakeConsole::read_char() {
  ++reads_;
  events_.push_back({ConsoleEvent::read, {}, 0});
  // The read is already recorded, so one at the end of input counts too. Input added later is
  // still served, as the position stays.
  if (input_at_ >= input_.size()) return -1;
  // The cast keeps byte 0xFF at 255, distinct from the -1 for end of input.
  return static_cast<unsigned char>(input_[input_at_++]);
}

void FakeConsole::end_process(int status) { throw ProcessEnded{status}; }

std::string FakeConsole::transcript() const {
  std::string all;
  for (const ConsoleEvent& event : events_) {
    if (event.kind == ConsoleEvent::message || event.kind == ConsoleEvent::hint) all += event.text;
    if (event.kind == ConsoleEvent::progress) all += "\r" + event.text + "%";
  }
  return all;
}

// Same choice and form as transcript(), one element per event: progress 42 becomes "\r42%".
std::vector<std::string> FakeConsole::messages() const {
  std::vector<std::string> all;
  for (const ConsoleEvent& event : events_) {
    if (event.kind == ConsoleEvent::message || event.kind == ConsoleEvent::hint) all.push_back(event.text);
    if (event.kind == ConsoleEvent::progress) all.push_back("\r" + event.text + "%");
  }
  return all;
}

unsigned FakeConsole::total_pause() const {
  unsigned total = 0;
  // Events other than pauses carry 0, so no test of the kind is needed.
  for (const ConsoleEvent& event : events_) total += event.milliseconds;
  return total;
}

}  // namespace quorvanta::testing
