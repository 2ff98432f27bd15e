// The real `quorvanta` program, run as a script runs it.
#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "builder/patch_emitter.h"
#include "common/crc32.h"
#include "common/file_source.h"
#include "support/child_process.h"
#include "support/edited_pair.h"
#include "support/fake_console.h"
#include "support/temp_dir.h"

namespace quorvanta {
namespace {

using testing::Bytes;
using testing::ChildOptions;
using testing::EditedPair;
using testing::ProgramRun;
using testing::read_file;
using testing::TempDir;
using testing::to_bytes;
using testing::write_file;

constexpr const char* kUsageHint = "Try 'quorvanta --help' for more information.\n";

// A pair made by seeded edits of random bytes: replaced, inserted and
// deleted runs and blocks copied from elsewhere.
EditedPair make_pair(std::uint32_t seed, std::size_t size) {
  return testing::edited_pair({.seed = seed, .old_size = size});
}

// The patch the interactive create mode writes for the same two paths: its
// engine, run in-process on the same files.
Bytes interactive_patch(const std::string& old_path, const std::string& new_path) {
  std::unique_ptr<FileSource> old_file = FileSource::open(old_path);
  std::unique_ptr<FileSource> new_file = FileSource::open(new_path);
  MemorySink patch;
  BuildEvents quiet;
  patch_build(*old_file, *new_file, old_path, new_path, patch, quiet);
  return to_bytes(patch.bytes());
}

std::string hex8(std::uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "%08" PRIx32, value);
  return text;
}

std::uint32_t crc_of(const Bytes& bytes) { return crc32_update(0, bytes.data(), bytes.size()); }

// The trailer text at the end of a patch, without its length field.
std::string trailer_text(const Bytes& patch) {
  std::string tail(patch.end() - 5, patch.end());
  std::size_t length = static_cast<std::size_t>(std::stoul(tail));
  return std::string(patch.end() - 5 - static_cast<std::ptrdiff_t>(length), patch.end() - 5);
}

// The same patch with its trailer text replaced.
Bytes with_trailer(const Bytes& patch, const std::string& text) {
  std::size_t old_length = trailer_text(patch).size();
  Bytes changed(patch.begin(), patch.end() - 5 - static_cast<std::ptrdiff_t>(old_length));
  changed.insert(changed.end(), text.begin(), text.end());
  char field[8];
  std::snprintf(field, sizeof field, "%-5zu", text.size());
  changed.insert(changed.end(), field, field + 5);
  return changed;
}

class CliProgram : public ::testing::Test {
 protected:
  // `quorvanta ARGS...` in the folder, with an empty standard input, or on
  // a pseudo-terminal (`output` then holds all the terminal showed).
  ProgramRun run(const std::vector<std::string>& args, bool on_terminal = false) {
    std::vector<std::string> argv{testing::program_path("quorvanta")};
    argv.insert(argv.end(), args.begin(), args.end());
    ChildOptions options;
    options.folder = dir.path().string();
    options.terminal = on_terminal;
    return testing::run_program(argv, {}, options);
  }
  std::string file(const std::string& name) const { return dir.file(name); }
  // Everything in the folder; the program must leave no temporary file.
  std::vector<std::string> entries() const { return dir.entries(); }

  void write_pair(const EditedPair& pair) {
    write_file(file("old.bin"), pair.old_bytes);
    write_file(file("new.bin"), pair.new_bytes);
  }

  TempDir dir;
};

TEST_F(CliProgram, UsageErrorsExitWithTwoAndTouchNothing) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"frobnicate", "a"},
      {"create", "old.bin", "new.bin"},
      {"apply", "--checksum", "old.bin", "new.bin", "p"},
      {"info", "-x", "p"},
  };
  write_file(file("old.bin"), "old");
  write_file(file("new.bin"), "new");
  for (const auto& args : cases) {
    ProgramRun result = run(args);
    EXPECT_EQ(result.status, 2) << (args.empty() ? "(no arguments)" : args.front());
    EXPECT_EQ(result.errors.rfind("quorvanta: ", 0), 0u) << result.errors;
    EXPECT_TRUE(result.errors.ends_with(kUsageHint)) << result.errors;
    EXPECT_EQ(result.output, "");
    EXPECT_EQ(entries(), (std::vector<std::string>{"new.bin", "old.bin"}));
  }
}

TEST_F(CliProgram, HelpAndVersionOnStandardOutput) {
  ProgramRun help = run({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.output.find("quorvanta create"), std::string::npos);
  EXPECT_NE(help.output.find("--checksum"), std::string::npos);
  EXPECT_EQ(help.errors, "");
  ProgramRun version = run({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.output.rfind("quorvanta ", 0), 0u);
}

// The main property: what create writes, apply turns back into the new
// file; without --checksum the patch is byte for byte the interactive
// tool's; with it only the trailer differs, by the three fields.
TEST_F(CliProgram, CreateThenApplyGivesTheNewFileBack) {
  std::filesystem::create_directory(file("sub"));
  for (std::uint32_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(std::string("seed ") + std::to_string(seed));
    EditedPair pair = make_pair(seed, 50000 + seed * 30011);
    write_file(file("sub/old.bin"), pair.old_bytes);
    write_file(file("sub/new.bin"), pair.new_bytes);
    Bytes expected = interactive_patch(file("sub/old.bin"), file("sub/new.bin"));
    ASSERT_EQ(trailer_text(expected),
              std::string("Quorvanta|old.bin|new.bin|") + std::to_string(pair.old_bytes.size()) + "|");

    for (bool checksum : {false, true}) {
      std::vector<std::string> args = {"create", "-q", "sub/old.bin", "sub/new.bin", "made.patch"};
      if (checksum) args.push_back("--checksum");
      ProgramRun created = run(args);
      ASSERT_EQ(created.status, 0) << created.errors;
      EXPECT_EQ(created.errors, "");
      Bytes patch = read_file(file("made.patch"));
      std::string fields = std::string("oldcrc=") + hex8(crc_of(pair.old_bytes)) + std::string("|newlen=") +
                           std::to_string(pair.new_bytes.size()) + std::string("|newcrc=") + hex8(crc_of(pair.new_bytes)) + "|";
      EXPECT_EQ(patch, checksum ? with_trailer(expected, trailer_text(expected) + fields) : expected);

      ProgramRun applied = run({"apply", "-q", "sub/old.bin", "rebuilt.bin", "made.patch"});
      ASSERT_EQ(applied.status, 0) << applied.errors;
      EXPECT_EQ(applied.errors, "");
      EXPECT_EQ(read_file(file("rebuilt.bin")), pair.new_bytes);
      std::filesystem::remove(file("made.patch"));
      std::filesystem::remove(file("rebuilt.bin"));
    }
    std::filesystem::remove(file("expected.patch"));
  }
  EXPECT_EQ(entries(), std::vector<std::string>{"sub"});
}

TEST_F(CliProgram, AnExistingOutputIsReplacedOnlyWithForce) {
  write_pair(make_pair(7, 40000));
  write_file(file("out.patch"), "keep me");
  ProgramRun refused = run({"create", "old.bin", "new.bin", "out.patch"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.errors, "\"out.patch\" already exists; use -f to replace it.\n");
  EXPECT_EQ(read_file(file("out.patch")), to_bytes("keep me"));

  ASSERT_EQ(run({"create", "-f", "old.bin", "new.bin", "out.patch"}).status, 0);
  Bytes patch = read_file(file("out.patch"));
  EXPECT_NE(patch, to_bytes("keep me"));

  write_file(file("out.bin"), "keep me too");
  refused = run({"apply", "old.bin", "out.bin", "out.patch"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.errors, "\"out.bin\" already exists; use -f to replace it.\n");
  EXPECT_EQ(read_file(file("out.bin")), to_bytes("keep me too"));
  ASSERT_EQ(run({"apply", "-f", "old.bin", "out.bin", "out.patch"}).status, 0);
  EXPECT_EQ(read_file(file("out.bin")), read_file(file("new.bin")));

  // Rebuilding the old file in place is allowed with -f.
  ASSERT_EQ(run({"apply", "-qf", "old.bin", "old.bin", "out.patch"}).status, 0);
  EXPECT_EQ(read_file(file("old.bin")), read_file(file("new.bin")));
  EXPECT_EQ(entries(), (std::vector<std::string>{"new.bin", "old.bin", "out.bin", "out.patch"}));
}

TEST_F(CliProgram, AnOutputThatIsAnInputOrAFolderIsRefusedEvenWithForce) {
  EditedPair pair = make_pair(8, 40000);
  write_pair(pair);
  std::filesystem::create_directory(file("folder"));
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {{"create", "-f", "old.bin", "new.bin", "old.bin"}, "\"old.bin\" is also an input; it would be lost. Choose another output.\n"},
      {{"create", "-f", "old.bin", "new.bin", "./new.bin"}, "\"./new.bin\" is also an input; it would be lost. Choose another output.\n"},
      {{"create", "-f", "old.bin", "new.bin", "folder"}, "\"folder\" is a folder.\n"},
      {{"apply", "-f", "old.bin", "new.bin", "new.bin"}, "\"new.bin\" is also an input; it would be lost. Choose another output.\n"},
  };
  for (const Case& c : cases) {
    ProgramRun result = run(c.args);
    EXPECT_EQ(result.status, 1) << c.message;
    EXPECT_EQ(result.errors, c.message);
  }
  EXPECT_EQ(read_file(file("old.bin")), pair.old_bytes);
  EXPECT_EQ(read_file(file("new.bin")), pair.new_bytes);
  EXPECT_EQ(entries(), (std::vector<std::string>{"folder", "new.bin", "old.bin"}));
}

TEST_F(CliProgram, FailuresExitWithOneAndLeaveNoOutput) {
  write_file(file("a.bin"), Bytes(5000, 0x11));
  write_file(file("b.bin"), Bytes(5000, 0x22));
  write_file(file("not.patch"), "just some text, no trailer");
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {{"create", "-q", "missing.bin", "b.bin", "p"}, "Can't open \"missing.bin\".\n"},
      {{"create", "-q", "a.bin", "b.bin", "p"}, "These files have nothing much in common\n"},
      {{"apply", "-q", "a.bin", "out.bin", "not.patch"}, "\"not.patch\" is not a valid Quorvanta file.\n"},
      {{"apply", "-q", "a.bin", "out.bin", "missing.patch"}, "Can't open \"missing.patch\".\n"},
      {{"info", "-q", "not.patch"}, "\"not.patch\" is not a valid Quorvanta file.\n"},
  };
  for (const Case& c : cases) {
    ProgramRun result = run(c.args);
    EXPECT_EQ(result.status, 1) << c.message;
    EXPECT_EQ(result.errors, c.message);
    EXPECT_EQ(result.output, "");
  }
  EXPECT_EQ(entries(), (std::vector<std::string>{"a.bin", "b.bin", "not.patch"}));
}

TEST_F(CliProgram, ChecksumsCatchAWrongOldFileAndAWrongResult) {
  EditedPair pair = make_pair(9, 60000);
  write_pair(pair);
  ASSERT_EQ(run({"create", "-q", "--checksum", "old.bin", "new.bin", "c.patch"}).status, 0);
  Bytes patch = read_file(file("c.patch"));

  // An old file of the right size with one byte changed: the size check
  // can't see it, the old CRC-32 does, before anything is written.
  Bytes wrong_old = pair.old_bytes;
  wrong_old[wrong_old.size() / 2] ^= 0x01;
  write_file(file("wrong_old.bin"), wrong_old);
  write_file(file("out.bin"), "untouched");
  ProgramRun refused = run({"apply", "-q", "-f", "wrong_old.bin", "out.bin", "c.patch"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.errors, "'Old' file is different from the one used to create this patch\n");
  EXPECT_EQ(read_file(file("out.bin")), to_bytes("untouched"));

  // A recorded result that the records do not make: length, then CRC-32.
  std::string text = trailer_text(patch);
  std::string wrong_crc = text;
  std::size_t crc_at = wrong_crc.find("newcrc=") + 7;
  wrong_crc[crc_at] = wrong_crc[crc_at] == '0' ? '1' : '0';
  std::size_t length_at = text.find("newlen=") + 7;
  std::string wrong_length = text.substr(0, length_at);
  wrong_length += '1';
  wrong_length += text.substr(length_at);
  for (const std::string& changed : {wrong_crc, wrong_length}) {
    write_file(file("bad.patch"), with_trailer(patch, changed));
    ProgramRun result = run({"apply", "-q", "-f", "old.bin", "out.bin", "bad.patch"});
    EXPECT_EQ(result.status, 1) << changed;
    EXPECT_NE(result.errors.find("Nothing was saved"), std::string::npos) << result.errors;
    EXPECT_EQ(read_file(file("out.bin")), to_bytes("untouched"));
  }
  EXPECT_EQ(entries(), (std::vector<std::string>{"bad.patch", "c.patch", "new.bin", "old.bin", "out.bin", "wrong_old.bin"}));
}

TEST_F(CliProgram, InfoTellsWhatThePatchRecordsAndRebuilds) {
  // Identical 100-byte files: one copy record of 99 bytes, then the last
  // byte as a literal record.
  Bytes hundred(100);
  for (std::size_t i = 0; i < hundred.size(); ++i) hundred[i] = static_cast<unsigned char>(i * 7 + 1);
  write_file(file("v1.bin"), hundred);
  write_file(file("v2.bin"), hundred);
  ASSERT_EQ(run({"create", "-q", "v1.bin", "v2.bin", "plain.patch"}).status, 0);
  ASSERT_EQ(run({"create", "-q", "--checksum", "v1.bin", "v2.bin", "sum.patch"}).status, 0);

  ProgramRun plain = run({"info", "plain.patch"});
  ASSERT_EQ(plain.status, 0) << plain.errors;
  EXPECT_EQ(plain.errors, "");
  std::size_t size = read_file(file("plain.patch")).size();
  EXPECT_EQ(plain.output,
            std::string("patch file:      plain.patch\n"
            "old file name:   v1.bin\n"
            "new file name:   v2.bin\n"
            "old file size:   100\n"
            "checksums:       none\n"
            "copy records:    1 (99 bytes from the old file)\n"
            "literal records: 1 (1 bytes carried in the patch)\n"
            "rebuilds:        100 bytes\n"
            "patch size:      ") +
                std::to_string(size) + " bytes, " + std::to_string(size) + ".00% of what it rebuilds\n");

  ProgramRun sums = run({"info", "sum.patch"});
  ASSERT_EQ(sums.status, 0) << sums.errors;
  EXPECT_NE(sums.output.find(std::string("checksums:       old CRC-32 ") + hex8(crc_of(hundred)) + std::string(", new length 100, new CRC-32 ") +
                          hex8(crc_of(hundred)) + "\n"),
            std::string::npos)
      << sums.output;
}

TEST_F(CliProgram, MessagesOnStandardErrorAndProgressOnlyOnATerminal) {
  write_pair(make_pair(10, 300000));
  ProgramRun piped = run({"create", "old.bin", "new.bin", "piped.patch"});
  ASSERT_EQ(piped.status, 0) << piped.errors;
  EXPECT_EQ(piped.output, "");
  EXPECT_NE(piped.errors.find("Created \"piped.patch\""), std::string::npos) << piped.errors;
  EXPECT_EQ(piped.errors.find('%' + std::string("\r")), std::string::npos);
  EXPECT_EQ(piped.errors.find('['), std::string::npos) << piped.errors;

  ProgramRun terminal = run({"create", "old.bin", "new.bin", "tty.patch"}, true);
  ASSERT_EQ(terminal.status, 0) << terminal.output;
  EXPECT_NE(terminal.output.find("\r[#"), std::string::npos) << terminal.output;
  EXPECT_NE(terminal.output.find("%"), std::string::npos);
  EXPECT_NE(terminal.output.find("Created \"tty.patch\""), std::string::npos);

  ProgramRun quiet = run({"create", "-q", "old.bin", "new.bin", "quiet.patch"}, true);
  ASSERT_EQ(quiet.status, 0) << quiet.output;
  EXPECT_EQ(quiet.output, "");
  EXPECT_EQ(read_file(file("tty.patch")), read_file(file("piped.patch")));
}

}  // namespace
}  // namespace quorvanta
