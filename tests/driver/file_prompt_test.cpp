/*
 * Runs the file prompt against scripted choosers and a recording console, in a fresh temporary
 * folder, and compares what was said, paused, read and shown with exact expected lists. A test
 * makes its FakeConsole before it calls prompt_for_file, because the prompt talks to whatever
 * console() returns at that moment. The chooser's answers then steer the loop: a cancel or a
 * failed open goes round again, and a path that opens ends it. The seat given to the console
 * decides how a person is addressed. Path cleaning, the limits of the path field and proposals
 * taken from recorded names are tested directly, without a console.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "common/limits.h"
#include "driver/file_prompt.h"
#include "fake_chooser.h"
#include "support/fake_console.h"
#include "support/temp_dir.h"

namespace quorvanta {
namespace {

using testing::ChooserCall;
using testing::ConsoleEvent;
using testing::FakeChooser;
using testing::FakeConsole;
using testing::ProcessEnded;
using testing::Seat;
using testing::TempDir;

// Expected after a cancel, except at a terminal outside Windows, where a hint takes its place.
constexpr const char* kCancelled = "Hit Enter to try again, or close window to exit\n";
// The plain wording. At a terminal or on a desktop the reason is put in parentheses before the
// full stop, so those tests build their own text.
constexpr const char* kCantOpen = "Sorry, can't open that file.  Try again...\n";

// These helpers build expected events for whole-list comparison. The fields a kind of event
// doesn't use stay empty or zero, so a stray text or duration in a recorded event makes the
// comparison fail.
ConsoleEvent message(const std::string& text) { return {ConsoleEvent::message, text, 0}; }
ConsoleEvent pause(unsigned milliseconds) { return {ConsoleEvent::pause, {}, milliseconds}; }
ConsoleEvent read() { return {ConsoleEvent::read, {}, 0}; }
// Used just in the non-Windows branch of the terminal test, so a Windows build would otherwise
// warn about an unused function.
[[maybe_unused]] ConsoleEvent hint(const std::string& text) { return {ConsoleEvent::hint, text, 0}; }
ConsoleEvent window(const std::string& text) { return {ConsoleEvent::window, text, 0}; }

// 1234 is the pause in milliseconds after a failed open. It differs from the 2000 before the
// chooser opens, so an event list shows which of the two pauses took place.
FilePrompt read_prompt(std::optional<std::string> proposed = std::nullopt) {
  return {"Which file?\n", "Pick It", ChooserKind::open, OpenMode::read, std::move(proposed), 1234};
}

// The same prompt for an output: the chooser is asked through choose_save, and the opened file
// arrives in OpenedFile::output.
FilePrompt write_prompt(std::optional<std::string> proposed = std::nullopt) {
  return {"Where to?\n", "Save It", ChooserKind::save, OpenMode::write, std::move(proposed), 1234};
}

// The cases fit one rule: drop a single leading quote, then cut at the first quote, CR or LF that
// is left. So "\"\"inner" loses its first quote and is cut at the second, which leaves nothing,
// while "mid\"dle.bin" is cut to "mid". Spaces are part of the name and stay.
TEST(CleanPath, RemovesQuotesAndLineBreaks) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"plain.bin", "plain.bin"},
      {"\"quoted.bin\"", "quoted.bin"},
      {"\"open only.bin", "open only.bin"},
      {"\"", ""},
      {"\"\"", ""},
      {"trailing.bin\"", "trailing.bin"},
      {"mid\"dle.bin", "mid"},
      {"line.bin\n", "line.bin"},
      {"crlf.bin\r\n", "crlf.bin"},
      {"cr\rcut", "cr"},
      {"\"both\"\r\n", "both"},
      {"\n", ""},
      {"a\"b\"", "a"},
      {"\"\"inner", ""},
      {" spaces kept ", " spaces kept "},
  };
  for (const auto& [raw, cleaned] : cases) {
    std::string path = raw;
    clean_path(path);
    EXPECT_EQ(path, cleaned) << "raw: " << raw;
  }
}

TEST(PromptForFile, FiveCancelsAskFiveTimesAndSayTheMessageOnce) {
  TempDir dir;
  testing::write_file(dir.file("old.bin"), "old");
  // One character for each of the five cancels: away from a terminal, a cancel takes a single
  // character and not a whole line.
  FakeConsole fake("abcde");
  FakeChooser chooser({std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, dir.file("old.bin")});
  std::string path;
  OpenedFile file = prompt_for_file(read_prompt(), path, chooser);

  EXPECT_TRUE(file.is_open());
  EXPECT_EQ(path, dir.file("old.bin"));
  // The question and the 2000 ms pause come once, before the loop. Each later round adds just the
  // cancel message and one read.
  std::vector<ConsoleEvent> expected = {message("Which file?\n"), pause(2000)};
  for (int i = 0; i < 5; ++i) {
    expected.push_back(message(kCancelled));
    expected.push_back(read());
  }
  EXPECT_EQ(fake.events(), expected);
  EXPECT_EQ(chooser.calls().size(), 6u);
  for (const ChooserCall& call : chooser.calls()) {
    EXPECT_EQ(call.kind, ChooserKind::open);
    EXPECT_EQ(call.title, "Pick It");
  }
}

TEST(PromptForFile, AProposedNameIsOfferedAgainAfterACancelAndAFailedOpen) {
  TempDir dir;
  FakeConsole fake("\n");
  FakeChooser chooser({std::nullopt, dir.file("no folder/Patch"), dir.file("Patch")});
  // A proposal replaces whatever the caller's path held, so "left over" must not show up among the
  // offered names.
  std::string path = "left over";
  OpenedFile file = prompt_for_file(write_prompt("Patch"), path, chooser);

  EXPECT_TRUE(file.output);
  // The second "Patch" follows the cancel and the third follows the failed open: with a proposal,
  // the path that failed is not what gets offered again.
  EXPECT_EQ(chooser.offered(), (std::vector<std::string>{"Patch", "Patch", "Patch"}));
  EXPECT_EQ(chooser.calls().back().kind, ChooserKind::save);
  // A cancel waits for input and a failed open waits for time, so the single newline given to the
  // console is enough for both retries.
  EXPECT_EQ(fake.events(), (std::vector<ConsoleEvent>{message("Where to?\n"), pause(2000), message(kCancelled), read(),
                                                      message(kCantOpen), pause(1234)}));
}

TEST(PromptForFile, WithoutAProposalTheFailedPathIsOfferedAndACancelChangesNothing) {
  TempDir dir;
  testing::write_file(dir.file("there.bin"), "x");
  FakeConsole fake("\n");
  std::string missing = dir.file("missing.bin");
  FakeChooser chooser({"\"" + missing + "\"", std::nullopt, dir.file("there.bin")});
  std::string path;
  OpenedFile file = prompt_for_file(read_prompt(), path, chooser);

  EXPECT_TRUE(file.is_open());
  // The quotes are gone before the open and from what is offered next.
  EXPECT_EQ(chooser.offered(), (std::vector<std::string>{"", missing, missing}));
  EXPECT_EQ(fake.messages(), (std::vector<std::string>{"Which file?\n", kCantOpen, kCancelled}));
  // The cancel adds no pause: 2000 before the first opening and 1234 after the failed open make
  // 3234 in all.
  EXPECT_EQ(fake.total_pause(), 2000u + 1234u);
}

TEST(PromptForFile, WhatCantBeOpenedIsAskedAgain) {
  TempDir dir;
  std::filesystem::create_directory(dir.file("folder"));
  testing::write_file(dir.file("good"), "g");
  struct Case {
    const char* what;
    OpenMode mode;
    std::string chosen;
  };
  const Case cases[] = {
      {"missing input", OpenMode::read, dir.file("missing")},
      {"folder as input", OpenMode::read, dir.file("folder")},
      {"lone quote", OpenMode::read, "\""},
      {"empty line after cleaning", OpenMode::read, "\r\n"},
      {"output in a missing folder", OpenMode::write, dir.file("missing/out")},
      {"folder as output", OpenMode::write, dir.file("folder")},
      {"lone quote as output", OpenMode::write, "\""},
  };
  // In each case the first answer must be refused and the second must open, which gives two
  // chooser calls and one failure message. In write mode "good" is opened as an output but never
  // committed, so the folder listing at the end covers abandoned outputs too.
  for (const Case& c : cases) {
    FakeConsole fake;
    FakeChooser chooser({c.chosen, dir.file("good")});
    std::string path;
    FilePrompt prompt = c.mode == OpenMode::read ? read_prompt() : write_prompt();
    OpenedFile file = prompt_for_file(prompt, path, chooser);
    EXPECT_TRUE(file.is_open()) << c.what;
    EXPECT_EQ(fake.messages(), (std::vector<std::string>{prompt.message, kCantOpen})) << c.what;
    EXPECT_EQ(chooser.calls().size(), 2u) << c.what;
  }
  // Nothing was left behind by the refused outputs.
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"folder", "good"}));
}

TEST(PromptForFile, ANameHoldingANulByteCantBeOpened) {
  // Cut at the NUL, the name would open another file than the one chosen
  // (and recorded in a patch).
  TempDir dir;
  testing::write_file(dir.file("old.bin"), "o");
  for (OpenMode mode : {OpenMode::read, OpenMode::write}) {
    FakeConsole fake;
    // The length of 2 keeps the NUL and the 'x' in the string. Without it the literal would end at
    // the NUL, and the first answer would simply be the valid old.bin.
    FakeChooser chooser({dir.file("old.bin") + std::string("\0x", 2), dir.file("old.bin")});
    std::string path;
    FilePrompt prompt = mode == OpenMode::read ? read_prompt() : write_prompt();
    OpenedFile file = prompt_for_file(prompt, path, chooser);
    EXPECT_TRUE(file.is_open());
    EXPECT_EQ(path, dir.file("old.bin"));
    EXPECT_EQ(fake.messages(), (std::vector<std::string>{prompt.message, kCantOpen}));
  }
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"old.bin"}));
}

TEST(PromptForFile, APersonIsToldWhyAFileCantBeOpened) {
  // At a terminal and on a desktop; a script's transcript keeps the plain
  // message (above).
  TempDir dir;
  std::filesystem::create_directory(dir.file("folder"));
  testing::write_file(dir.file("good"), "g");
  struct Case {
    OpenMode mode;
    std::string chosen;
    std::string reason;
  };
  // "missing" and "missing/deeper" differ in what is absent: in the first the parent folder exists
  // and the file doesn't, in the second the parent itself is absent, which gives "no such folder"
  // even for reading.
  const Case cases[] = {
      {OpenMode::read, dir.file("missing"), "no such file"},
      {OpenMode::read, dir.file("missing/deeper"), "no such folder"},
      {OpenMode::read, dir.file("folder"), "it is a folder"},
      {OpenMode::read, "\"", "no name given"},
      {OpenMode::write, dir.file("missing/out"), "no such folder"},
      {OpenMode::write, dir.file("folder"), "it is a folder"},
      {OpenMode::read, dir.file("good") + std::string("\0x", 2), "the name holds a NUL byte"},
  };
  for (const Case& c : cases) {
    FilePrompt prompt = c.mode == OpenMode::read ? read_prompt() : write_prompt();
    const std::string said = "Sorry, can't open that file (" + c.reason + ").  Try again...\n";
    {
      // The blocks keep one FakeConsole alive at a time, so each seat records its own events from
      // the start.
      FakeConsole fake({}, Seat::terminal);
      FakeChooser chooser({c.chosen, dir.file("good")});
      std::string path;
      EXPECT_TRUE(prompt_for_file(prompt, path, chooser).is_open());
      EXPECT_EQ(fake.events(),
                (std::vector<ConsoleEvent>{message(prompt.message), pause(2000), message(said), pause(1234)}))
          << c.chosen;
    }
    {
      FakeConsole fake({}, Seat::desktop);
      FakeChooser chooser({c.chosen, dir.file("good")});
      std::string path;
      EXPECT_TRUE(prompt_for_file(prompt, path, chooser).is_open());
      // A desktop gets the terminal's message and an error window as well, opened before the
      // pause. The window's text leaves out "Try again...".
      EXPECT_EQ(fake.events(), (std::vector<ConsoleEvent>{
                                   message(prompt.message), pause(2000), message(said),
                                   window("error: Sorry, can't open that file (" + c.reason + ")."), pause(1234)}))
          << c.chosen;
    }
  }
}

TEST(PromptForFile, AfterACancelAPersonAtATerminalIsToldEnterOrCtrlCAndTheWholeLineIsTaken) {
  TempDir dir;
  testing::write_file(dir.file("old.bin"), "o");
  // Six characters up to and including the newline, then "rest". Taking just one character, as is
  // done away from a terminal, would leave "atch" and the newline to answer later cancels at once.
  FakeConsole fake("Patch\nrest", Seat::terminal);
  FakeChooser chooser({std::nullopt, dir.file("old.bin")});
  std::string path;
  EXPECT_TRUE(prompt_for_file(read_prompt(), path, chooser).is_open());
#ifdef _WIN32
  // A console window, which the person closes to give up.
  std::vector<ConsoleEvent> expected = {message("Which file?\n"), pause(2000), message(kCancelled)};
#else
  std::vector<ConsoleEvent> expected = {message("Which file?\n"), pause(2000),
                                        hint("press Enter to try again, or Ctrl-C to quit")};
#endif
  // Five letters and the newline make six reads.
  for (int i = 0; i < 6; ++i) expected.push_back(read());
  EXPECT_EQ(fake.events(), expected);
  // The next character is the first one after the newline, so the retry took the whole line and
  // nothing beyond it.
  EXPECT_EQ(console().read_char(), 'r');
}

TEST(PromptForFile, OnADesktopACancelAsksWhetherToTryAgainOrQuit) {
  TempDir dir;
  testing::write_file(dir.file("old.bin"), "o");
  const std::string question = "question: No file was chosen.\n\nTry again?";
  {
    // No answer is scripted for the question here, and the prompt goes on to try again. It still
    // does one read after the window, even with no input waiting.
    FakeConsole fake({}, Seat::desktop);
    FakeChooser chooser({std::nullopt, dir.file("old.bin")});
    std::string path;
    EXPECT_TRUE(prompt_for_file(read_prompt(), path, chooser).is_open());
    EXPECT_EQ(fake.events(), (std::vector<ConsoleEvent>{message("Which file?\n"), pause(2000), message(kCancelled),
                                                        window(question), read()}));
  }
  {
    // Quit: there is no console window to close, so this is the way out.
    FakeConsole fake({}, Seat::desktop);
    // False is the answer that quits. The fake console reports the end of the process by throwing
    // ProcessEnded, so the test can check the status, and falling through to FAIL means the prompt
    // carried on.
    fake.answer_questions({false});
    FakeChooser chooser({std::nullopt});
    std::string path;
    try {
      prompt_for_file(write_prompt(), path, chooser);
      FAIL() << "returned after Quit";
    } catch (const ProcessEnded& end) {
      EXPECT_EQ(end.status, 1);
    }
    // The list ends with the question: after Quit there is no read and no second opening.
    EXPECT_EQ(fake.events(),
              (std::vector<ConsoleEvent>{message("Where to?\n"), pause(2000), message(kCancelled), window(question)}));
  }
}

// A chooser with a window of its own, which says what it asks for.
class WindowChooser final : public FileChooser {
 public:
  explicit WindowChooser(std::string answer) : answer_(std::move(answer)) {}
  bool choose_open(std::string& path, const std::string&) override {
    path = answer_;
    return true;
  }
  bool choose_save(std::string& path, const std::string& title) override { return choose_open(path, title); }
  // This is what removes the 2000 ms pause. FakeChooser leaves the base class's answer in place,
  // and its tests expect the pause.
  bool shows_window() const override { return true; }

 private:
  std::string answer_;
};

TEST(PromptForFile, AChooserWithAWindowOpensWithoutThePauseBeforeIt) {
  TempDir dir;
  testing::write_file(dir.file("old.bin"), "o");
  FakeConsole fake({}, Seat::terminal);
  WindowChooser chooser(dir.file("old.bin"));
  std::string path;
  EXPECT_TRUE(prompt_for_file(read_prompt(), path, chooser).is_open());
  EXPECT_EQ(fake.events(), (std::vector<ConsoleEvent>{message("Which file?\n")}));
}

TEST(PromptForFile, AnExistingFileChosenToSaveKeepsItsBytesUntilTheJobIsDone) {
  TempDir dir;
  testing::write_file(dir.file("target"), "precious");
  FakeConsole fake;
  FakeChooser chooser({dir.file("target")});
  std::string path;
  OpenedFile file = prompt_for_file(write_prompt(), path, chooser);
  ASSERT_TRUE(file.output);
  // The bytes go to the output's sink, and the target is replaced at commit. Dropping the output
  // before that point must leave "precious" as it was.
  file.output.sink().append("new", 3);
  EXPECT_EQ(testing::read_file(dir.file("target")), testing::to_bytes("precious"));
  file.output.commit();
  EXPECT_EQ(testing::read_file(dir.file("target")), testing::to_bytes("new"));
  EXPECT_EQ(fake.messages(), (std::vector<std::string>{"Where to?\n"}));
}

// A chooser that breaks its promises: changes the path when it cancels, or
// returns more than a path field holds.
class UnrulyChooser final : public FileChooser {
 public:
  UnrulyChooser(bool result, std::string written) : result_(result), written_(std::move(written)) {}
  // Writes the path before returning the result, so even a cancel has already overwritten the
  // string it was given.
  bool choose_open(std::string& path, const std::string&) override {
    path = written_;
    return result_;
  }
  bool choose_save(std::string& path, const std::string& title) override { return choose_open(path, title); }

 private:
  bool result_;
  std::string written_;
};

TEST(ChooseFile, TheFieldNeverTakesMoreThanItHoldsAndACancelLeavesItAlone) {
  struct Case {
    bool chooser_result;
    std::string written;
    bool chosen;
  };
  // A path of exactly kMaxPathLength is accepted. One character more counts as a cancel even
  // though the chooser returned true, and the caller's "proposed" must survive both that and a
  // real cancel.
  const Case cases[] = {
      {true, std::string(kMaxPathLength, 'a'), true},
      {true, std::string(kMaxPathLength + 1, 'a'), false},
      {false, "scribbled", false},
  };
  for (const Case& c : cases) {
    // Both functions have the same signature, so one loop holds opening and saving to the same
    // rule.
    for (auto choose : {choose_open_file, choose_save_file}) {
      UnrulyChooser chooser(c.chooser_result, c.written);
      std::string path = "proposed";
      EXPECT_EQ(choose(chooser, path, "T"), c.chosen) << c.written.size();
      EXPECT_EQ(path, c.chosen ? c.written : "proposed");
    }
  }
}

TEST(ProposalFromRecordedName, IsABareNameInTheCurrentFolderOrNothing) {
  // Both slashes separate folders on every platform, since a recorded name may come from another
  // system. What follows the last one is the proposal, unless it is empty, "." or "..", while
  // "..." is an ordinary name. The length limit applies to the recorded name as a whole, before
  // the folders are removed.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"old.bin", "old.bin"},
      {"dir/old.bin", "old.bin"},
      {"C:\\Users\\me\\new.bin", "new.bin"},
      {"../../etc/passwd", "passwd"},
      {"/abs/path", "path"},
      {"mixed\\dir/name", "name"},
      {"", std::nullopt},
      {".", std::nullopt},
      {"..", std::nullopt},
      {"dir/..", std::nullopt},
      {"dir\\.", std::nullopt},
      {"trailing/", std::nullopt},
      {"...", "..."},
      {std::string(kMaxPathLength, 'n'), std::string(kMaxPathLength, 'n')},
      {std::string(kMaxPathLength + 1, 'n'), std::nullopt},
      // Too long as recorded, even though its last part would fit.
      {std::string(kMaxPathLength, 'd') + "/short", std::nullopt},
  };
  for (const auto& [recorded, proposal] : cases) {
    // Names at the length limit would flood a failure report, so just the first 40 characters are
    // shown.
    EXPECT_EQ(proposal_from_recorded_name(recorded), proposal) << recorded.substr(0, 40);
  }
}

}  // namespace
}  // namespace quorvanta
