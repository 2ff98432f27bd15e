// Both flows through the console seam and a fake chooser, with the real
// engines and real files: what the user is told, in which order, with which
// pauses, and what each chooser is offered.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <random>

#include "driver/flows.h"
#include "fake_chooser.h"
#include "support/fake_console.h"
#include "support/temp_dir.h"

namespace quorvanta {
namespace {

using testing::Bytes;
using testing::ChooserCall;
using testing::ConsoleEvent;
using testing::FakeChooser;
using testing::FakeConsole;
using testing::ProcessEnded;
using testing::TempDir;

ConsoleEvent message(const std::string& text) { return {ConsoleEvent::message, text, 0}; }
ConsoleEvent pause(unsigned milliseconds) { return {ConsoleEvent::pause, {}, milliseconds}; }
ConsoleEvent read() { return {ConsoleEvent::read, {}, 0}; }

// A cancel is followed by a wait for Enter, a failed open by a timed pause. The retry test finds
// these texts and checks the event right after each.
constexpr const char* kCancelled = "Hit Enter to try again, or close window to exit\n";
constexpr const char* kCantOpen = "Sorry, can't open that file.  Try again...\n";

// Runs the whole program under `program_name` and returns its exit status.
int run(const char* program_name, FakeChooser& chooser) {
  // The run is expected to end by a ProcessEnded exception, which carries the exit status. A plain
  // return is recorded as a failure, and -1 differs from the statuses 0 and 1 that the tests
  // expect.
  try {
    run_program(program_name, chooser);
  } catch (const ProcessEnded& end) {
    return end.status;
  }
  ADD_FAILURE() << "the program returned";
  return -1;
}

// An old file and a new file that share most of their bytes.
struct FilePair {
  Bytes old_bytes;
  Bytes new_bytes;
};

FilePair similar_files() {
  // The seed is fixed, so each run gets the same bytes and a failure can be repeated.
  std::mt19937 random(7);
  FilePair pair;
  for (int i = 0; i < 5000; ++i) pair.old_bytes.push_back(static_cast<unsigned char>(random()));
  pair.new_bytes = pair.old_bytes;
  pair.new_bytes.erase(pair.new_bytes.begin() + 1000, pair.new_bytes.begin() + 1100);
  // Each byte goes in at offset 3000, ahead of the ones before it, so the inserted run reads
  // backwards: 299 cut to a byte is 43, then 42 down to 0, then 255 down to 0. The size goes from
  // 5000 to 4900 by the erase, then to 5200.
  for (int i = 0; i < 300; ++i) pair.new_bytes.insert(pair.new_bytes.begin() + 3000, static_cast<unsigned char>(i));
  return pair;
}

// Splits a run's events around the engine's own messages: everything up to
// and including `last_before`, and everything from `first_after` on.
struct Split {
  std::vector<ConsoleEvent> before;
  std::vector<ConsoleEvent> engine;
  std::vector<ConsoleEvent> after;
};

Split split_events(const std::vector<ConsoleEvent>& events, const std::string& last_before,
                   const std::string& first_after) {
  Split split;
  std::vector<ConsoleEvent>* into = &split.before;
  for (const ConsoleEvent& event : events) {
    // Tested before the push, so the `first_after` message opens the last list, while the test
    // after the push leaves `last_before` at the end of the first. Events A, last_before, X,
    // first_after, read split into {A, last_before}, {X} and {first_after, read}. If a marker
    // never turns up, the list it would open stays empty.
    if (event.kind == ConsoleEvent::message && event.text == first_after) into = &split.after;
    into->push_back(event);
    if (event.kind == ConsoleEvent::message && event.text == last_before) into = &split.engine;
  }
  return split;
}

TEST(CreateFlow, AnUndisturbedRunSaysEachStepWithItsPause) {
  TempDir dir;
  FilePair files = similar_files();
  testing::write_file(dir.file("old.bin"), files.old_bytes);
  testing::write_file(dir.file("new.bin"), files.new_bytes);
  // The single Enter answers the wait at the end; without a cancel, nothing else reads.
  FakeConsole fake("\n");
  FakeChooser chooser({dir.file("old.bin"), dir.file("new.bin"), dir.file("out.patch")});

  EXPECT_EQ(run("create.exe", chooser), 0);

  // The engine's wording is left open: only the messages around it are compared exactly, and its
  // own part is checked just for pauses and reads.
  Split split =
      split_events(fake.events(), "patch file: " + dir.file("out.patch") + "\n", "\nPatch Creation Complete\n");
  EXPECT_EQ(split.before,
            (std::vector<ConsoleEvent>{message("Quorvanta - This will CREATE a patch...\n\n"), pause(1000),
                                       message("Select the Original Version of the file...\n"), pause(2000),
                                       message("base file: " + dir.file("old.bin") + "\n"), pause(500),
                                       message("Select the New version of the file...\n"), pause(2000),
                                       message("new file: " + dir.file("new.bin") + "\n"), pause(500),
                                       message("Select the 'patch' file to be created...\n"), pause(2000),
                                       message("patch file: " + dir.file("out.patch") + "\n")}));
  // The build follows at once and only talks; the end is one wait.
  for (const ConsoleEvent& event : split.engine) EXPECT_NE(event.kind, ConsoleEvent::pause);
  for (const ConsoleEvent& event : split.engine) EXPECT_NE(event.kind, ConsoleEvent::read);
  EXPECT_EQ(split.after, (std::vector<ConsoleEvent>{message("\nPatch Creation Complete\n"), read()}));

  EXPECT_EQ(chooser.calls(), (std::vector<ChooserCall>{{ChooserKind::open, "", "Select Original-version File"},
                                                       {ChooserKind::open, "", "Select New-version File"},
                                                       {ChooserKind::save, "Patch", "Select Patch File to Create"}}));
  EXPECT_TRUE(std::filesystem::exists(dir.file("out.patch")));
}

TEST(CreateFlow, EachPromptAsksAgainWithItsOwnPause) {
  TempDir dir;
  FilePair files = similar_files();
  testing::write_file(dir.file("old.bin"), files.old_bytes);
  testing::write_file(dir.file("new.bin"), files.new_bytes);
  // One Enter for the cancel, one for the end.
  FakeConsole fake("\n\n");
  // The original-version prompt uses up nope1 and old.bin, the new-version prompt the cancel,
  // nope2 and new.bin, and the patch prompt the last two. The folder "no folder" is never created,
  // so no file can be opened in it.
  FakeChooser chooser({dir.file("nope1"), dir.file("old.bin"), std::nullopt, dir.file("nope2"), dir.file("new.bin"),
                       dir.file("no folder/p"), dir.file("p")});

  EXPECT_EQ(run("create.exe", chooser), 0);

  // The first prompt of the run waits 1000 ms after a failed open, the
  // others 2000 ms; the patch prompt proposes "Patch" again, not the name
  // that failed.
  std::vector<ConsoleEvent> around_failures;
  const std::vector<ConsoleEvent>& events = fake.events();
  // Stops one short of the last event so that events[i + 1] exists. Adding to i, not subtracting
  // from size(), keeps an empty list from wrapping around.
  for (std::size_t i = 0; i + 1 < events.size(); ++i) {
    if (events[i].kind == ConsoleEvent::message && (events[i].text == kCantOpen || events[i].text == kCancelled)) {
      around_failures.push_back(events[i]);
      around_failures.push_back(events[i + 1]);
    }
  }
  EXPECT_EQ(around_failures,
            (std::vector<ConsoleEvent>{message(kCantOpen), pause(1000), message(kCancelled), read(), message(kCantOpen),
                                       pause(2000), message(kCantOpen), pause(2000)}));
  // After a failed open, the two open prompts propose the name that failed; a cancel leaves the
  // proposal as it was, here empty.
  EXPECT_EQ(chooser.offered(),
            (std::vector<std::string>{"", dir.file("nope1"), "", "", dir.file("nope2"), "Patch", "Patch"}));
  std::vector<std::string> messages = fake.messages();
  // A retry goes straight back to the chooser, so each instruction appears once although its
  // prompt took two or three tries.
  EXPECT_EQ(std::count(messages.begin(), messages.end(), "Select the Original Version of the file...\n"), 1);
  EXPECT_EQ(std::count(messages.begin(), messages.end(), "Select the New version of the file...\n"), 1);
}

// Makes a patch of `old_bytes` -> `new_bytes` in `dir` through create mode.
void create_patch(const TempDir& dir, const Bytes& old_bytes, const Bytes& new_bytes, const std::string& patch) {
  testing::write_file(dir.file("old.bin"), old_bytes);
  testing::write_file(dir.file("new.bin"), new_bytes);
  // This console and chooser live only inside the helper, so the console the caller makes
  // afterwards records the apply run alone.
  FakeConsole fake("\n");
  FakeChooser chooser({dir.file("old.bin"), dir.file("new.bin"), patch});
  // ASSERT_EQ leaves only this helper on a failure; the calling test still carries on.
  ASSERT_EQ(run("create.exe", chooser), 0) << fake.transcript();
}

TEST(ApplyFlow, AnUndisturbedRunSaysEachStepWithItsPauseAndRebuildsTheNewFile) {
  TempDir dir;
  FilePair files = similar_files();
  create_patch(dir, files.old_bytes, files.new_bytes, dir.file("the.patch"));
  FakeConsole fake("\n");
  FakeChooser chooser({dir.file("the.patch"), dir.file("old.bin"), dir.file("rebuilt.bin")});

  EXPECT_EQ(run("apply.exe", chooser), 0);

  // The whole run is compared here, since the rebuild says nothing between "saving to" and
  // "Patching complete". The recorded names are bare, although create mode was given full paths.
  EXPECT_EQ(fake.events(),
            (std::vector<ConsoleEvent>{
                message("Quorvanta - This will APPLY a patch...\n\n"), pause(1000),
                message("Select the Patch file to be applied..\n"), pause(2000),
                message("\nThis Patch was generated from...\n -> orig-file \"old.bin\""),
                message("\n ->  new-file \"new.bin\"\n\n"), message("patching from: " + dir.file("the.patch") + "\n"),
                pause(500), message("Select the Original-Version file from which this patch was created...\n"),
                pause(2000), message("based from: " + dir.file("old.bin") + ".\n"), pause(500),
                message("Select the New-version File to Create...\n"), pause(2000),
                message("saving to: " + dir.file("rebuilt.bin") + ".\n"), message("\nPatching complete.\n"), read()}));
  EXPECT_EQ(chooser.calls(), (std::vector<ChooserCall>{{ChooserKind::open, "", "Select Patch File"},
                                                       {ChooserKind::open, "old.bin", "Select Original-version File"},
                                                       {ChooserKind::save, "new.bin", "Select New-version File"}}));
  EXPECT_EQ(testing::read_file(dir.file("rebuilt.bin")), files.new_bytes);
}

TEST(ApplyFlow, TheRecordedNamesAreProposedAgainAfterACancelAndAFailedOpen) {
  TempDir dir;
  FilePair files = similar_files();
  create_patch(dir, files.old_bytes, files.new_bytes, dir.file("the.patch"));
  FakeConsole fake("\n\n\n");
  FakeChooser chooser({dir.file("the.patch"), std::nullopt, dir.file("gone.bin"), dir.file("old.bin"), std::nullopt,
                       dir.file("no folder/x"), dir.file("out.bin")});

  EXPECT_EQ(run("apply.exe", chooser), 0);

  // Unlike in create mode, a failed name such as gone.bin is not offered back: the recorded name
  // returns each time.
  EXPECT_EQ(chooser.offered(),
            (std::vector<std::string>{"", "old.bin", "old.bin", "old.bin", "new.bin", "new.bin", "new.bin"}));
  // The opening pause, one for each of the three prompts, one after each of the two input files
  // accepted, and one for each failed open: 1000 + 6000 + 1000 + 4000 = 12000 ms. A cancel adds
  // none, as it waits for Enter.
  EXPECT_EQ(fake.total_pause(), 1000u + 3 * 2000u + 2 * 500u + 2 * 2000u);
  EXPECT_EQ(testing::read_file(dir.file("out.bin")), files.new_bytes);
}

// On a desktop nobody reads the console: the choosers name the files the
// patch recorded, the rebuild shows its progress in a window, and the last
// window names the file written and its size.
TEST(ApplyFlow, OnADesktopTheWindowsSayWhatTheConsoleSays) {
  TempDir dir;
  // Big enough for the rebuild to tell its progress (about every MiB).
  FilePair files;
  std::mt19937 random(11);
  for (int i = 0; i < 3 << 20; ++i) files.old_bytes.push_back(static_cast<unsigned char>(random()));
  files.new_bytes = files.old_bytes;
  // 3 << 20 is 3,145,728 bytes; these 100 more give the 3,145,828 that the last window must name.
  files.new_bytes.insert(files.new_bytes.begin() + 1000, 100, 'x');
  create_patch(dir, files.old_bytes, files.new_bytes, dir.file("the.patch"));
  FakeConsole fake("\n", testing::Seat::desktop);
  FakeChooser chooser({dir.file("the.patch"), dir.file("old.bin"), dir.file("rebuilt.bin")});

  EXPECT_EQ(run("apply.exe", chooser), 0);

  EXPECT_EQ(chooser.calls(),
            (std::vector<ChooserCall>{
                {ChooserKind::open, "", "Select Patch File"},
                {ChooserKind::open, "old.bin", "Select Original-version File (the patch was made from \"old.bin\")"},
                {ChooserKind::save, "new.bin", "Select New-version File (the patch makes \"new.bin\")"}}));
  std::vector<ConsoleEvent> shown;
  for (const ConsoleEvent& event : fake.events()) {
    if (event.kind == ConsoleEvent::window || event.kind == ConsoleEvent::progress) shown.push_back(event);
  }
  const std::string rebuilt = dir.file("rebuilt.bin");
  // The marks at 1, 2 and 3 MiB lie at about 33.33, 66.66 and 99.99 percent of the new file and
  // are shown rounded down, so the last one is 99, not 100.
  EXPECT_EQ(shown, (std::vector<ConsoleEvent>{
                       {ConsoleEvent::window, "progress: Writing \"" + rebuilt + "\"...", 0},
                       {ConsoleEvent::progress, "0", 0},
                       {ConsoleEvent::progress, "33", 0},
                       {ConsoleEvent::progress, "66", 0},
                       {ConsoleEvent::progress, "99", 0},
                       {ConsoleEvent::window,
                        "information: Patching complete.\n\n\"" + rebuilt + "\" was written: 3,145,828 bytes.", 0}}));
  EXPECT_EQ(testing::read_file(rebuilt), files.new_bytes);
}

// A patch whose trailer was written by hand: one copy record of the old
// file's first 16 bytes, then the trailer with the given names.
void write_patch_with_names(const std::string& path, const std::string& old_name, const std::string& new_name) {
  std::string text = "Quorvanta|" + old_name + "|" + new_name + "|0|";
  std::string length = std::to_string(text.size());
  // The length fills five characters, padded with blanks. Two empty names make a text of 14 bytes,
  // written as "14   "; the 1024-byte names used below make 10 + 1024 + 1 + 1024 + 3 = 2062, which
  // still fits. A number of six digits would be cut.
  length.resize(5, ' ');
  // The explicit length of 3 is needed because of the zero byte: without it the string would end
  // after its first byte.
  testing::write_file(path, std::string("\x0b\x00\x10", 3) + text + length);
}

TEST(ApplyFlow, APatchCanOnlyProposeABareNameInTheCurrentFolder) {
  const std::pair<std::string, std::string> names[] = {
      {"../../etc/passwd", "passwd"}, {"C:\\Windows\\notepad.exe", "notepad.exe"}, {"sub/..", ""}, {"/", ""}, {"", ""},
      {std::string(1024, 'n'), ""},
  };
  for (const auto& [recorded, proposed] : names) {
    // A fresh folder each round, so a file rebuilt in an earlier round can't satisfy the last
    // check.
    TempDir dir;
    // The same name is recorded for both files, so each round checks both prompts.
    write_patch_with_names(dir.file("p"), recorded, recorded);
    // The copy record covers 16 of these 19 bytes, so XYZ must not reach the rebuilt file.
    testing::write_file(dir.file("old"), "0123456789abcdefXYZ");
    FakeConsole fake("\n");
    FakeChooser chooser({dir.file("p"), dir.file("old"), dir.file("new")});
    EXPECT_EQ(run("apply.exe", chooser), 0) << fake.transcript();
    EXPECT_EQ(chooser.offered(), (std::vector<std::string>{"", proposed, proposed})) << recorded.substr(0, 30);
    EXPECT_EQ(testing::read_file(dir.file("new")), testing::to_bytes("0123456789abcdef"));
  }
}

TEST(ApplyFlow, AFileThatIsNotAPatchEndsTheRunAfterThePatchPrompt) {
  TempDir dir;
  testing::write_file(dir.file("notes.txt"), "just some text, no trailer here");
  FakeConsole fake("\n");
  FakeChooser chooser({dir.file("notes.txt")});

  EXPECT_EQ(run("apply.exe", chooser), 1);

  EXPECT_EQ(chooser.calls().size(), 1u);
  std::string expected = "\"";
  expected += dir.file("notes.txt") + "\" is not a valid Quorvanta file.\n";
  EXPECT_EQ(fake.messages().back(), expected);
}

}  // namespace
}  // namespace quorvanta
