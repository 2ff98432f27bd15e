#include "driver/path_completion.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "driver/line_chooser.h"
#include "support/temp_dir.h"

namespace quorvanta {
namespace {

using testing::TempDir;

// HOME set to `folder` while it lives.
class ScopedHome {
 public:
  explicit ScopedHome(const std::string& folder) {
    if (const char* home = std::getenv("HOME")) before_ = home;
    setenv("HOME", folder.c_str(), 1);
  }
  ~ScopedHome() {
    if (before_) setenv("HOME", before_->c_str(), 1);
    else unsetenv("HOME");
  }
  ScopedHome(const ScopedHome&) = delete;
  ScopedHome& operator=(const ScopedHome&) = delete;

 private:
  std::optional<std::string> before_;
};

// What Tab does with the path typed: the names that fit, and what the line
// then holds, read back as the chooser reads it (`path`) and how it ends (a
// "/" after a folder, a blank after a file, nothing while names differ).
TEST(PathCompletion, CompletesFromTheNamesInTheFolder) {
  TempDir dir;
  for (const char* name : {"caf\xc3\xa9-old.bin", "new.bin", "my file.bin", "a1.bin", "a2.bin", "\xc3\xa9t\xc3\xa9",
                           "\xc3\xa9t\xc3\xa8", "lat\xe9.bin", ".hidden", "it's \"here\".bin"}) {
    testing::write_file(dir.file(name), "");
  }
  std::filesystem::create_directory(dir.file("sub"));
  std::filesystem::create_directory(dir.file("a dir"));
  testing::write_file(dir.file("sub/inner.bin"), "");
  const std::string at = dir.path().string() + "/";
  ScopedHome home(dir.path().string());
  struct Case {
    std::string typed;
    std::vector<std::string> names;
    std::string path;  // what the line reads as once completed
    std::string end;
  };
  const Case cases[] = {
      {at + "caf", {"caf\xc3\xa9-old.bin"}, at + "caf\xc3\xa9-old.bin", " "},
      {at + "su", {"sub/"}, at + "sub", "/"},
      {at + "sub/", {"inner.bin"}, at + "sub/inner.bin", " "},
      {at + "a", {"a dir/", "a1.bin", "a2.bin"}, at + "a", ""},
      {at + "a1", {"a1.bin"}, at + "a1.bin", " "},
      {at + "a\\ d", {"a dir/"}, at + "a dir", "/"},
      {at + "my", {"my file.bin"}, at + "my file.bin", " "},
      {"'" + at + "my f", {"my file.bin"}, at + "my file.bin", " "},  // inside quotes
      {at + "it", {"it's \"here\".bin"}, at + "it's \"here\".bin", " "},
      // Names that differ inside a character: completed up to it, not into it.
      {at + "\xc3\xa9", {"\xc3\xa9t\xc3\xa8", "\xc3\xa9t\xc3\xa9"}, at + "\xc3\xa9t", ""},
      {at + "lat", {"lat\xe9.bin"}, at + "lat\xe9.bin", " "},  // not UTF-8: bytes like any others
      {at + ".h", {".hidden"}, at + ".hidden", " "},
      {"~/ne", {"new.bin"}, at + "new.bin", " "},
      {at + "zzz", {}, "", ""},
      {at + "nowhere/x", {}, "", ""},
  };
  for (const Case& c : cases) {
    const PathCompletion completion = path_complete(c.typed);
    EXPECT_EQ(completion.names, c.names) << c.typed;
    if (c.names.empty()) {
      EXPECT_EQ(completion.replacement, "") << c.typed;
      continue;
    }
    EXPECT_TRUE(completion.replacement.ends_with(c.end)) << c.typed << " -> " << completion.replacement;
    const std::string line = completion.replacement.substr(0, completion.replacement.size() - c.end.size());
    EXPECT_EQ(tidy_typed_path(line), c.path) << c.typed << " -> " << completion.replacement;
    if (c.typed.starts_with("~/")) {
      EXPECT_TRUE(completion.replacement.starts_with("~/")) << completion.replacement;
    }
  }
  // Nothing hidden unless its "." is typed.
  const PathCompletion all = path_complete(at);
  EXPECT_EQ(all.names.size(), 11u);
}

// Whatever the bytes of a path, what completion writes reads back as them.
TEST(PathCompletion, WhatIsWrittenReadsBackAsThePath) {
  std::mt19937 rng(2505);
  static constexpr char kInteresting[] = {' ', '\t', '\r', '\'', '"', '\\', '~', '/', 'a', '$', '\x1b'};
  for (int round = 0; round < 20000; ++round) {
    std::string path(rng() % 12, '\0');
    for (char& byte : path) {
      byte = rng() % 2 == 0 ? kInteresting[rng() % sizeof kInteresting] : static_cast<char>(rng() % 256);
    }
    if (path.find('\n') != std::string::npos) continue;  // no line holds one
    ASSERT_EQ(tidy_typed_path(escape_typed_path(path)), path) << "round " << round;
  }
}

TEST(PathCompletion, ListsNamesInColumnsShownWithoutControls) {
  EXPECT_EQ(completion_listing({"a", "bb", "ccc", "dddd", "e"}, 20), "a     ccc   e\nbb    dddd\n");
  EXPECT_EQ(completion_listing({"long-name", "x"}, 5), "long-name\nx\n");
  EXPECT_EQ(completion_listing({}, 80), "");
  const std::string listing = completion_listing({"\x1b[2J-screen.bin", "\x1b]0;TITLE\x07-title.bin"}, 80);
  EXPECT_EQ(listing, "?[2J-screen.bin       ?]0;TITLE?-title.bin\n");
}

}  // namespace
}  // namespace quorvanta
