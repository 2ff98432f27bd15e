// What Windows does differently from POSIX under the same platform calls:
// text-mode translation that must never touch a byte of a file, CR LF line
// ends at the console, read-only files, and files that are still open.
#include <gtest/gtest.h>

#include <windows.h>

#include <string>
#include <vector>

#include "common/error.h"
#include "common/file_source.h"
#include "common/output_file.h"
#include "frontend/console.h"
#include "platform/interrupt.h"
#include "platform/platform.h"
#include "support/fake_console.h"
#include "support/temp_dir.h"

namespace quorvanta {
namespace {

using testing::Bytes;
using testing::read_file;
using testing::TempDir;
using testing::to_bytes;
using testing::write_file;

// Every byte value, and the ones a text-mode stream would change: CR LF,
// a lone LF, and Ctrl-Z, which ends a text-mode read.
Bytes awkward_bytes() {
  Bytes bytes;
  for (int value = 0; value < 256; ++value) bytes.push_back(static_cast<unsigned char>(value));
  for (unsigned char byte : to_bytes("\r\n\n\r\x1a\n\x1a")) bytes.push_back(byte);
  return bytes;
}

TEST(WindowsFiles, OutputsAndInputsAreByteExact) {
  TempDir dir;
  std::string target = dir.file("out.bin");
  Bytes bytes = awkward_bytes();
  std::unique_ptr<OutputFile> out = OutputFile::create(target);
  ASSERT_NE(out, nullptr);
  out->append(bytes.data(), bytes.size());
  out->commit();
  EXPECT_EQ(read_file(target), bytes);

  std::unique_ptr<FileSource> in = FileSource::open(target);
  ASSERT_NE(in, nullptr);
  EXPECT_EQ(in->size(), bytes.size());
  Bytes back(bytes.size() + 8);
  back.resize(in->read_at(0, back.data(), back.size()));
  EXPECT_EQ(back, bytes);
}

// The console control handler runs the same cleanup when the user closes
// the window mid-job. It keeps the registry's lock for the rest of the
// process, which the test thread can still take again.
TEST(WindowsFiles, ClosingTheConsoleRemovesAPendingOutput) {
  TempDir dir;
  std::string target = dir.file("out.bin");
  write_file(target, "before");
  std::unique_ptr<OutputFile> out = OutputFile::create(target);
  ASSERT_NE(out, nullptr);
  out->append("after", 5);
  ASSERT_EQ(dir.entries().size(), 2u);
  EXPECT_EQ(platform::interrupt_handle_console_event(CTRL_CLOSE_EVENT), FALSE);
  out.reset();  // what the end of the process does to the open handle
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"out.bin"});
  EXPECT_EQ(read_file(target), to_bytes("before"));
}

TEST(WindowsFiles, AReadOnlyFileOrAFolderIsRefusedAsAnOutput) {
  TempDir dir;
  std::string locked = dir.file("locked.bin");
  write_file(locked, "keep");
  ASSERT_NE(SetFileAttributesA(locked.c_str(), FILE_ATTRIBUTE_READONLY), 0);
  EXPECT_EQ(OutputFile::create(locked), nullptr);
  EXPECT_EQ(OutputFile::create(dir.path().string()), nullptr);
  EXPECT_EQ(read_file(locked), to_bytes("keep"));
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"locked.bin"});
  SetFileAttributesA(locked.c_str(), FILE_ATTRIBUTE_NORMAL);  // so the folder can be removed
}

// A device name is no file on a disk: "NUL" has no size and reads as
// empty, and replacing it would replace the device; it is neither read nor
// replaced.
TEST(WindowsFiles, ADeviceNameIsNeitherReadNorReplaced) {
  EXPECT_EQ(platform::path_kind("NUL"), platform::PathKind::special);
  EXPECT_EQ(FileSource::open("NUL"), nullptr);
  EXPECT_EQ(OutputFile::create("NUL"), nullptr);
  TempDir dir;
  write_file(dir.file("plain.bin"), "x");
  EXPECT_EQ(platform::path_kind(dir.file("plain.bin")), platform::PathKind::regular);
  EXPECT_EQ(platform::path_kind(dir.path().string()), platform::PathKind::folder);
  EXPECT_EQ(platform::path_kind(dir.file("missing.bin")), platform::PathKind::missing);
}

TEST(WindowsFiles, AFileHeldOpenElsewhereIsNotReplacedAndNothingIsLeftBehind) {
  TempDir dir;
  std::string target = dir.file("busy.bin");
  write_file(target, "before");
  HANDLE holder = CreateFileA(target.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(holder, INVALID_HANDLE_VALUE);
  std::unique_ptr<OutputFile> out = OutputFile::create(target);
  ASSERT_NE(out, nullptr);
  out->append("after", 5);
  try {
    out->commit();
    ADD_FAILURE() << "a file held open elsewhere was replaced";
  } catch (const Error& error) {
    EXPECT_NE(std::string(error.what()).find(target), std::string::npos);
  }
  CloseHandle(holder);
  EXPECT_EQ(read_file(target), to_bytes("before"));
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"busy.bin"});
}

// Windows won't remove or rename a file while a handle on it that doesn't
// share deletion is open. A copy read back before the commit must not keep
// the output from being discarded (at a fatal stop, the copy still open) or
// committed.
TEST(WindowsFiles, AnOutputReadBackCanStillBeDiscardedOrCommitted) {
  for (bool commit : {false, true}) {
    TempDir dir;
    std::string target = dir.file("out.bin");
    write_file(target, "before");
    {
      std::unique_ptr<OutputFile> out = OutputFile::create(target);
      out->append("after", 5);
      std::unique_ptr<FileSource> copy = out->read_back();
      ASSERT_NE(copy, nullptr);
      char buffer[8] = {};
      EXPECT_EQ(copy->read_at(0, buffer, sizeof buffer), 5u);
      if (commit) out->commit();
      else out->discard();
    }
    EXPECT_EQ(read_file(target), to_bytes(commit ? "after" : "before"));
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"out.bin"});
  }
}

// Points standard input at a file holding `text` for the test's scope.
class StdinFromFile {
 public:
  StdinFromFile(const std::string& path, const std::string& text) : previous_(GetStdHandle(STD_INPUT_HANDLE)) {
    write_file(path, text);
    file_ = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    SetStdHandle(STD_INPUT_HANDLE, file_);
  }
  ~StdinFromFile() {
    SetStdHandle(STD_INPUT_HANDLE, previous_);
    CloseHandle(file_);
  }
  StdinFromFile(const StdinFromFile&) = delete;
  StdinFromFile& operator=(const StdinFromFile&) = delete;

 private:
  HANDLE previous_;
  HANDLE file_ = INVALID_HANDLE_VALUE;
};

TEST(WindowsConsole, ACrLfLineEndIsReadAsOneLineFeed) {
  struct Case {
    std::string input;
    std::string expected;
  };
  const Case cases[] = {
      {"a\r\nb\r\n", "a\nb\n"},
      {"\r\n\r\n", "\n\n"},        // two Enters satisfy two waits, not four
      {"a\nb", "a\nb"},            // plain line feeds pass unchanged
      {"x\ry\r\r\n", "x\ry\r\n"},  // a lone CR is kept, and so is what follows it
      {"end\r", "end\r"},          // a CR at the end of input
      {"", ""},
  };
  TempDir dir;
  for (const Case& c : cases) {
    StdinFromFile input(dir.file("input.txt"), c.input);
    EXPECT_FALSE(platform::stdin_is_terminal());
    std::string got;
    for (int byte = platform::stdin_read_byte(); byte >= 0; byte = platform::stdin_read_byte()) {
      got += static_cast<char>(byte);
    }
    EXPECT_EQ(got, c.expected);
  }
}

TEST(WindowsConsole, MessagesGoToStandardErrorUnchanged) {
  TempDir dir;
  std::string path = dir.file("stderr.txt");
  HANDLE previous = GetStdHandle(STD_ERROR_HANDLE);
  HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  SetStdHandle(STD_ERROR_HANDLE, file);
  report("Old File: %s\n", "C:\\data\\old.bin");
  report_int("\r%d%%", 57);
  SetStdHandle(STD_ERROR_HANDLE, previous);
  CloseHandle(file);
  EXPECT_EQ(read_file(path), to_bytes("Old File: C:\\data\\old.bin\n\r57%"));
}

// A name recorded in UTF-8 is kept byte for byte, whatever it holds; any
// other was written in an older Windows program's code page and is read as
// Windows-1252. Either way the result is UTF-8, the spelling of names here.
TEST(RecordedFileName, UTF8IsKeptAndAnythingElseIsReadAsWindows1252) {
  struct Case {
    const char* recorded;
    const char* name;
  };
  const Case cases[] = {
      {"", ""},
      {"old.bin", "old.bin"},
      {"caf\xC3\xA9-old.bin", "caf\xC3\xA9-old.bin"},                            // é in UTF-8
      {"\xE6\x97\xA5\xE6\x9C\xAC-new.bin", "\xE6\x97\xA5\xE6\x9C\xAC-new.bin"},  // 日本
      {"\xF0\x9F\x98\x80.bin", "\xF0\x9F\x98\x80.bin"},                          // a character past U+FFFF
      {"a\x01b", "a\x01b"},                                                  // controls are shown as "?", not changed
      {"caf\xE9-old.bin", "caf\xC3\xA9-old.bin"},                            // é in Windows-1252
      {"\x80 \x9F \xFF", "\xE2\x82\xAC \xC5\xB8 \xC3\xBF"},                  // € Ÿ ÿ: where 1252 is not Latin-1
      {"\x81\x8D\x8F\x90\x9D", "\xC2\x81\xC2\x8D\xC2\x8F\xC2\x90\xC2\x9D"},  // the five bytes 1252 leaves open
      {"\xC3", "\xC3\x83"},                                                  // a UTF-8 lead byte cut short
      {"\xC3\xA9\xE9", "\xC3\x83\xC2\xA9\xC3\xA9"},                          // valid UTF-8 and then not: all 1252
      {"\xC0\xAF", "\xC3\x80\xC2\xAF"},                                      // an overlong "/" is not UTF-8
      {"\xED\xA0\x80", "\xC3\xAD\xC2\xA0\xE2\x82\xAC"},                      // nor is a surrogate
  };
  for (const Case& c : cases) {
    EXPECT_EQ(platform::recorded_file_name(c.recorded), c.name) << ::testing::PrintToString(std::string(c.recorded));
  }
}

// The test programs carry the programs' manifest, so they run in the code
// page the programs run in: UTF-8, which every "A" call then speaks.
TEST(ProgramManifest, MakesUTF8TheCodePage) { EXPECT_EQ(GetACP(), static_cast<UINT>(CP_UTF8)); }

// The name an older copy of the tool recorded on Windows opens the file it
// named, now that names here are UTF-8.
TEST(RecordedFileName, AWindows1252NameOpensTheFileOfThatName) {
  TempDir dir;
  HANDLE made = CreateFileW((dir.path() / L"caf\u00e9-old.bin").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(made, INVALID_HANDLE_VALUE);
  CloseHandle(made);
  // Put together by hand: std::filesystem would convert the name on its way.
  std::FILE* opened = platform::open_read(dir.path().string() + "\\" + platform::recorded_file_name("caf\xE9-old.bin"));
  EXPECT_NE(opened, nullptr);
  if (opened != nullptr) std::fclose(opened);
}

}  // namespace
}  // namespace quorvanta
