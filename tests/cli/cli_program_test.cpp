// The real `quorvanta` program, run as a script runs it.
#include <gtest/gtest.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <future>
#include <poll.h>
#include <random>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <nlohmann/json.hpp>

#include "builder/patch_emitter.h"
#include "common/crc32.h"
#include "common/file_source.h"
#include "support/child_process.h"
#include "support/edited_pair.h"
#include "support/temp_dir.h"
#include "support/writer_rules.h"
#include "support/zlib_reference.h"

namespace quorvanta {
namespace {

using testing::Bytes;
using testing::ChildOptions;
using testing::ProgramRun;
using testing::read_file;
using testing::TempDir;
using testing::to_bytes;
using testing::write_file;

constexpr const char* kUsageHint = "Try 'quorvanta --help' for more information.\n";

// A pair made by seeded edits of random bytes: replaced, inserted and
// deleted runs and blocks copied from elsewhere.
using Pair = testing::EditedPair;

Pair make_pair(std::uint32_t seed, std::size_t size) { return testing::edited_pair({.seed = seed, .old_size = size}); }

Bytes random_bytes(std::uint32_t seed, std::size_t size) {
  std::mt19937 random(seed);
  Bytes bytes(size);
  for (auto& byte : bytes) byte = static_cast<unsigned char>(random());
  return bytes;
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

std::string checksum_fields(const Pair& pair) {
  return "oldcrc=" + hex8(crc_of(pair.old_bytes)) + "|newlen=" + std::to_string(pair.new_bytes.size()) +
         "|newcrc=" + hex8(crc_of(pair.new_bytes)) + "|";
}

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

// A gzip file whose content is `members` x 64 MiB of zero bytes: members
// back to back, as gzip allows, so it is quick to make.
Bytes gzip_of_zeros(std::size_t members) {
  const Bytes member = testing::zlib_gzip(Bytes(64u << 20, 0));
  Bytes out;
  for (std::size_t i = 0; i < members; ++i) out.insert(out.end(), member.begin(), member.end());
  return out;
}

std::string as_text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// How a run is made: what standard input holds, on a pseudo-terminal
// (`output` then holds all the terminal showed), as an unprivileged user,
// with nobody reading standard output.
struct How {
  const Bytes* input = nullptr;
  bool terminal = false;
  bool unprivileged = false;
  bool output_unread = false;
};

class CliProgram : public ::testing::Test {
 protected:
  // `quorvanta ARGS...` in the folder.
  ProgramRun run(const std::vector<std::string>& args, How how = {}) {
    std::vector<std::string> argv{testing::program_path("quorvanta")};
    argv.insert(argv.end(), args.begin(), args.end());
    ChildOptions options;
    options.folder = dir.path().string();
    options.terminal = how.terminal;
    options.unprivileged = how.unprivileged;
    options.output_unread = how.output_unread;
    return testing::run_program(argv, how.input != nullptr ? as_text(*how.input) : std::string(), options);
  }
  ProgramRun run_with_input(const std::vector<std::string>& args, const Bytes& input) { return run(args, {&input}); }
  ProgramRun run_on_terminal(const std::vector<std::string>& args) { return run(args, {nullptr, true}); }
  std::string file(const std::string& name) const { return dir.file(name); }
  // Everything in the folder; the program must leave no temporary file.
  std::vector<std::string> entries() const { return dir.entries(); }

  void write_pair(const Pair& pair) {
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
      {"apply", "--no-checksum", "old.bin", "new.bin", "p"},
      {"info", "-x", "p"},
      {"create", "-", "-", "p"},
      {"apply", "old.bin", "-", "-"},
      {"create", "-z", "--xz", "old.bin", "new.bin", "p"},
      {"apply", "--best", "old.bin", "new.bin", "p"},
      {"info", "--xz", "p"},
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
  for (const char* option : {"-q, --quiet", "-v, --verbose", "-f, --force", "-t, --test", "--best", "-z, --gzip",
                             "--xz", "--no-checksum", "--checksum", "--no-verify", "--refuse-unrelated",
                             "--require-checksum", "--json", "-h, --help", "-V, --version"}) {
    EXPECT_NE(help.output.find(std::string("\n  ") + option), std::string::npos) << option;
  }
  EXPECT_NE(help.output.find("Examples:\n  quorvanta create"), std::string::npos);
  // A terminal of 80 columns shows every line whole.
  for (std::size_t start = 0, end; (end = help.output.find('\n', start)) != std::string::npos; start = end + 1) {
    EXPECT_LE(end - start, 80u) << help.output.substr(start, end - start);
  }
  EXPECT_EQ(help.errors, "");
  for (const char* flag : {"--version", "-V"}) {
    ProgramRun version = run({flag});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.output.rfind("quorvanta ", 0), 0u);
  }
}

// What `command` (such as "xz -dc") writes for the file `name` of the
// folder: the decompressor's own reading of a compressed patch.
Bytes read_by(const TempDir& dir, const std::string& command, const std::string& name) {
  ChildOptions here;
  here.folder = dir.path().string();
  ProgramRun run = testing::run_program({"/bin/sh", "-c", "exec " + command + " " + name}, {}, here);
  EXPECT_EQ(run.status, 0) << command << ": " << run.errors;
  return to_bytes(run.output);
}

// The main property: what create writes, apply turns back into the new
// file. By default the patch records the checksum fields; --no-checksum
// writes byte for byte the interactive tool's patch; -z and --xz the same
// patch as a gzip or xz file, which gzip -d and xz -d turn into the plain
// patch.
TEST_F(CliProgram, CreateThenApplyGivesTheNewFileBack) {
  std::filesystem::create_directory(file("sub"));
  for (std::uint32_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(std::string("seed ") + std::to_string(seed));
    Pair pair = make_pair(seed, 50000 + seed * 30011);
    write_file(file("sub/old.bin"), pair.old_bytes);
    write_file(file("sub/new.bin"), pair.new_bytes);
    const Bytes bare = interactive_patch(file("sub/old.bin"), file("sub/new.bin"));
    ASSERT_EQ(trailer_text(bare),
              std::string("Quorvanta|old.bin|new.bin|") + std::to_string(pair.old_bytes.size()) + "|");
    const Bytes with_sums = with_trailer(bare, trailer_text(bare) + checksum_fields(pair));

    struct Case {
      std::vector<std::string> options;
      const Bytes* plain;
      std::string reader;  // what reads the patch as stored: "" for plain
    };
    const Case cases[] = {
        {{}, &with_sums, ""},
        {{"--checksum"}, &with_sums, ""},
        {{"--no-checksum"}, &bare, ""},
        {{"-z"}, &with_sums, "gzip -dc"},
        {{"--gzip", "--no-checksum", "--no-verify"}, &bare, "gzip -dc"},
        {{"--xz"}, &with_sums, "xz -dc"},
        {{"--xz", "--no-checksum", "--no-verify"}, &bare, "xz -dc"},
    };
    for (const Case& c : cases) {
      std::vector<std::string> args = {"create"};
      args.insert(args.end(), c.options.begin(), c.options.end());
      args.insert(args.end(), {"sub/old.bin", "sub/new.bin", "made.patch"});
      ProgramRun created = run(args);
      ASSERT_EQ(created.status, 0) << created.errors;
      EXPECT_EQ(created.errors, "");
      const Bytes patch = read_file(file("made.patch"));
      if (c.reader.empty()) {
        EXPECT_EQ(patch, *c.plain) << args[1];
      } else {
        EXPECT_NE(patch, *c.plain) << args[1];
        EXPECT_EQ(read_by(dir, c.reader, "made.patch"), *c.plain) << args[1];
      }

      ProgramRun applied = run({"apply", "sub/old.bin", "rebuilt.bin", "made.patch"});
      ASSERT_EQ(applied.status, 0) << applied.errors;
      EXPECT_EQ(read_file(file("rebuilt.bin")), pair.new_bytes);
      std::filesystem::remove(file("made.patch"));
      std::filesystem::remove(file("rebuilt.bin"));
    }
  }
  EXPECT_EQ(entries(), std::vector<std::string>{"sub"});
}

// --best writes a patch of the same format that apply turns back into the
// new file and that follows every rule the fixed writer follows, so any
// reader applies it; its bytes are the same on one thread as on fifteen,
// and -z and --xz hold exactly that plain patch. The pairs: one the walk
// splits into several chunks, a small one, identical files, and an old
// file with nothing to copy from.
TEST_F(CliProgram, BestPatchesRebuildTheNewFileWhateverTheThreads) {
  struct Shape {
    const char* what;
    Pair pair;
  };
  Shape shapes[] = {
      {"3 MB, edited", make_pair(21, 3000000)},
      {"70 KB, edited", make_pair(22, 70000)},
      {"identical", {}},
      {"an empty old file", {}},
  };
  shapes[2].pair.old_bytes = random_bytes(23, 40000);
  shapes[2].pair.new_bytes = shapes[2].pair.old_bytes;
  shapes[3].pair.new_bytes = random_bytes(24, 5000);
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(shape.what);
    write_pair(shape.pair);
    ProgramRun one = run({"create", "--best", "-j", "1", "old.bin", "new.bin", "one.patch"});
    ASSERT_EQ(one.status, 0) << one.errors;
    ProgramRun fifteen = run({"create", "--best", "-j", "15", "old.bin", "new.bin", "fifteen.patch"});
    ASSERT_EQ(fifteen.status, 0) << fifteen.errors;
    const Bytes patch = read_file(file("one.patch"));
    EXPECT_TRUE(read_file(file("fifteen.patch")) == patch) << "-j 15 gives other bytes than -j 1";
    EXPECT_TRUE(testing::follows_writer_rules(patch, {shape.pair.old_bytes.size(), shape.pair.new_bytes.size(),
                                                      "old.bin", "new.bin", checksum_fields(shape.pair)}));
    ProgramRun applied = run({"apply", "old.bin", "rebuilt.bin", "one.patch"});
    ASSERT_EQ(applied.status, 0) << applied.errors;
    EXPECT_TRUE(read_file(file("rebuilt.bin")) == shape.pair.new_bytes);
    for (const char* option : {"-z", "--xz"}) {
      ASSERT_EQ(run({"create", "-f", "--best", option, "old.bin", "new.bin", "packed.patch"}).status, 0) << option;
      EXPECT_TRUE(read_by(dir, option == std::string("-z") ? "gzip -dc" : "xz -dc", "packed.patch") == patch) << option;
    }
    for (const char* name : {"one.patch", "fifteen.patch", "packed.patch", "rebuilt.bin"}) {
      std::filesystem::remove(file(name));
    }
  }
  EXPECT_EQ(entries(), (std::vector<std::string>{"new.bin", "old.bin"}));
}

// "-" in every place it is allowed gives what the same files give; a file
// read from standard input is recorded without a name.
TEST_F(CliProgram, StandardStreamsGiveTheSameBytesAsFiles) {
  Pair pair = make_pair(4, 70000);
  write_pair(pair);
  ASSERT_EQ(run({"create", "old.bin", "new.bin", "p"}).status, 0);
  ASSERT_EQ(run({"create", "-z", "old.bin", "new.bin", "p.gz"}).status, 0);
  const Bytes patch = read_file(file("p"));
  const Bytes patch_gz = read_file(file("p.gz"));
  const std::string fields = checksum_fields(pair);
  const std::string size = std::to_string(pair.old_bytes.size());

  struct Case {
    std::vector<std::string> args;
    const Bytes* input;
    std::string output;  // the file to compare ("" for standard output)
    Bytes expected;
  };
  const Case cases[] = {
      {{"create", "old.bin", "new.bin", "-"}, nullptr, "", patch},
      {{"create", "-z", "old.bin", "new.bin", "-"}, nullptr, "", patch_gz},
      {{"create", "-", "new.bin", "s"},
       &pair.old_bytes,
       "s",
       with_trailer(patch, "Quorvanta||new.bin|" + size + "|" + fields)},
      {{"create", "old.bin", "-", "s"},
       &pair.new_bytes,
       "s",
       with_trailer(patch, "Quorvanta|old.bin||" + size + "|" + fields)},
      {{"apply", "old.bin", "-", "p"}, nullptr, "", pair.new_bytes},
      {{"apply", "old.bin", "-", "p.gz"}, nullptr, "", pair.new_bytes},
      {{"apply", "old.bin", "s", "-"}, &patch, "s", pair.new_bytes},
      {{"apply", "old.bin", "s", "-"}, &patch_gz, "s", pair.new_bytes},
      {{"apply", "-", "s", "p"}, &pair.old_bytes, "s", pair.new_bytes},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const std::string& arg : c.args) shown += arg + " ";
    ProgramRun result = c.input != nullptr ? run_with_input(c.args, *c.input) : run(c.args);
    ASSERT_EQ(result.status, 0) << shown << result.errors;
    EXPECT_EQ(result.errors, "") << shown;
    if (c.output.empty()) {
      EXPECT_EQ(to_bytes(result.output), c.expected) << shown;
    } else {
      EXPECT_EQ(result.output, "") << shown;
      EXPECT_EQ(read_file(file(c.output)), c.expected) << shown;
      std::filesystem::remove(file(c.output));
    }
  }
  ProgramRun from_file = run({"info", "--json", "p.gz"});
  ProgramRun from_stdin = run_with_input({"info", "--json", "-"}, patch_gz);
  ASSERT_EQ(from_stdin.status, 0) << from_stdin.errors;
  std::string expected = from_file.output;
  expected.replace(expected.find("\"p.gz\""), 6, "\"standard input\"");
  EXPECT_EQ(from_stdin.output, expected);
  EXPECT_EQ(entries(), (std::vector<std::string>{"new.bin", "old.bin", "p", "p.gz"}));
}

// Binary output is never sent to a terminal, and nothing is read from one.
TEST_F(CliProgram, TerminalsAreRefusedAsBinaryStreams) {
  write_pair(make_pair(5, 30000));
  ASSERT_EQ(run({"create", "old.bin", "new.bin", "p"}).status, 0);
  for (const auto& args : std::vector<std::vector<std::string>>{{"create", "old.bin", "new.bin", "-"},
                                                                {"apply", "old.bin", "-", "p"},
                                                                {"apply", "old.bin", "n", "-"},
                                                                {"create", "-", "new.bin", "q"}}) {
    ProgramRun result = run_on_terminal(args);
    EXPECT_EQ(result.status, 1) << args[1] << args[2] << args[3];
    EXPECT_NE(result.output.find("is a terminal"), std::string::npos) << result.output;
    EXPECT_EQ(result.output.find("Quorvanta|"), std::string::npos);
  }
  EXPECT_EQ(entries(), (std::vector<std::string>{"new.bin", "old.bin", "p"}));
}

// A character device or a FIFO with a reader, named as an output, is
// written into as a stream once the output is whole: nothing is created
// beside it, nothing renamed, and no -f is needed, as nothing is replaced.
TEST_F(CliProgram, DevicesAndPipesAreWrittenInto) {
  Pair pair = make_pair(14, 80000);
  write_pair(pair);
  ASSERT_EQ(run({"create", "old.bin", "new.bin", "p"}).status, 0);
  const std::vector<std::string> before = entries();
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"create", "-v", "old.bin", "new.bin", "/dev/null"},
        std::vector<std::string>{"apply", "-v", "old.bin", "/dev/null", "p"}}) {
    ProgramRun written = run(args);
    EXPECT_EQ(written.status, 0) << written.errors;
    EXPECT_NE(written.errors.find(args[0] == "create" ? "Created /dev/null: " : "Rebuilt /dev/null: "),
              std::string::npos)
        << written.errors;
  }
  EXPECT_EQ(entries(), before);

  // A FIFO gets exactly the new file, read as it is written; a damaged patch
  // sends nothing.
  ASSERT_EQ(mkfifo(file("fifo").c_str(), 0600), 0);
  Bytes wrong = read_file(file("p"));
  unsigned char& digit = wrong[wrong.size() - 7];  // the new CRC-32's last hex digit
  digit = digit == '0' ? '1' : '0';
  write_file(file("wrong"), wrong);
  for (const char* patch : {"p", "wrong"}) {
    // The reader's end is open before quorvanta starts, so it finds one.
    const int reader = open(file("fifo").c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    std::future<Bytes> received = std::async(std::launch::async, [reader] {
      pollfd ready{reader, POLLIN, 0};
      poll(&ready, 1, 120000);
      fcntl(reader, F_SETFL, fcntl(reader, F_GETFL) & ~O_NONBLOCK);
      Bytes bytes;
      unsigned char buffer[65536];
      for (ssize_t got; (got = read(reader, buffer, sizeof buffer)) > 0;)
        bytes.insert(bytes.end(), buffer, buffer + got);
      close(reader);
      return bytes;
    });
    ProgramRun applied = run({"apply", "old.bin", "fifo", patch});
    if (std::string(patch) == "p") {
      EXPECT_EQ(applied.status, 0) << applied.errors;
      EXPECT_EQ(received.get(), pair.new_bytes);
    } else {
      EXPECT_EQ(applied.status, 1);
      EXPECT_EQ(received.get(), Bytes());
    }
  }
  // Without a reader it fails at once, instead of waiting for one.
  ProgramRun alone = run({"apply", "old.bin", "fifo", "p"});
  EXPECT_EQ(alone.status, 1);
  EXPECT_EQ(alone.errors, "quorvanta: fifo: a FIFO that nobody reads; start its reader first\n");
  // A terminal named by its path is no more an output than standard output
  // that is one.
  ProgramRun terminal = run_on_terminal({"apply", "old.bin", "/dev/tty", "p"});
  EXPECT_EQ(terminal.status, 1);
  EXPECT_NE(terminal.output.find("quorvanta: /dev/tty: is a terminal; give the name of a file to write"),
            std::string::npos)
      << terminal.output;
  EXPECT_EQ(entries(), (std::vector<std::string>{"fifo", "new.bin", "old.bin", "p", "wrong"}));
}

// A wrong old file of the right size: refused by name, saying what
// differs, and the target keeps what it held. A patch without checksum
// fields still applies, with one line saying what was checked.
TEST_F(CliProgram, AWrongOldFileIsRefusedByDefault) {
  Pair pair = make_pair(6, 60000);
  write_pair(pair);
  ASSERT_EQ(run({"create", "old.bin", "new.bin", "c.patch"}).status, 0);
  ASSERT_EQ(run({"create", "--no-checksum", "old.bin", "new.bin", "bare.patch"}).status, 0);
  Bytes wrong_old = pair.old_bytes;
  for (std::size_t at = 0; at < wrong_old.size(); at += 4096) wrong_old[at] ^= 0x01;
  write_file(file("wrong_old.bin"), wrong_old);
  write_file(file("short_old.bin"), Bytes(pair.old_bytes.begin(), pair.old_bytes.end() - 1));
  write_file(file("out.bin"), "untouched");
  const std::string size = std::to_string(pair.old_bytes.size());

  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {{"apply", "-f", "wrong_old.bin", "out.bin", "c.patch"},
       "quorvanta: wrong_old.bin: not the file this patch was made from: its CRC-32 is " + hex8(crc_of(wrong_old)) +
           ", the patch expects " + hex8(crc_of(pair.old_bytes)) + "; nothing was saved\n"},
      {{"apply", "-f", "short_old.bin", "out.bin", "bare.patch"},
       "quorvanta: short_old.bin: not the file this patch was made from: it has " +
           std::to_string(pair.old_bytes.size() - 1) + " bytes, the patch expects " + size + "; nothing was saved\n"},
      {{"apply", "-f", "--require-checksum", "old.bin", "out.bin", "bare.patch"},
       "quorvanta: bare.patch: records no checksums, which --require-checksum asks for; nothing was saved\n"},
  };
  for (const Case& c : cases) {
    ProgramRun result = run(c.args);
    EXPECT_EQ(result.status, 1) << c.message;
    EXPECT_EQ(result.errors, c.message);
    EXPECT_EQ(read_file(file("out.bin")), to_bytes("untouched"));
  }

  ProgramRun bare = run({"apply", "old.bin", "rebuilt.bin", "bare.patch"});
  ASSERT_EQ(bare.status, 0) << bare.errors;
  EXPECT_EQ(bare.errors,
            "quorvanta: bare.patch: records no checksums: the result was checked only against the old file's size\n");
  EXPECT_EQ(read_file(file("rebuilt.bin")), pair.new_bytes);
  EXPECT_EQ(run({"apply", "-qf", "old.bin", "rebuilt.bin", "bare.patch"}).errors, "");
  ProgramRun checked = run({"apply", "-f", "--require-checksum", "old.bin", "rebuilt.bin", "c.patch"});
  EXPECT_EQ(checked.status, 0) << checked.errors;
  EXPECT_EQ(checked.errors, "");
}

// apply --test runs every check of apply and the whole rebuild, and writes
// nothing: a sound patch passes, a wrong old file and a patch that rebuilds
// something else fail as apply would, without a word of saving.
TEST_F(CliProgram, ATestRunsEveryCheckAndWritesNothing) {
  Pair pair = make_pair(13, 60000);
  write_pair(pair);
  ASSERT_EQ(run({"create", "old.bin", "new.bin", "c.patch"}).status, 0);
  const Bytes patch = read_file(file("c.patch"));
  const std::string size = std::to_string(pair.old_bytes.size());
  write_file(file("wrong.patch"),
             with_trailer(patch, "Quorvanta|old.bin|new.bin|" + size + "|oldcrc=" + hex8(crc_of(pair.old_bytes)) +
                                     "|newlen=" + std::to_string(pair.new_bytes.size()) +
                                     "|newcrc=" + hex8(crc_of(pair.new_bytes) ^ 1) + "|"));
  Bytes wrong_old = pair.old_bytes;
  wrong_old[100] ^= 0x01;
  write_file(file("wrong_old.bin"), wrong_old);
  const std::vector<std::string> before = entries();

  for (const char* flag : {"-t", "--test"}) {
    ProgramRun passed = run({"apply", flag, "old.bin", "c.patch"});
    EXPECT_EQ(passed.status, 0) << passed.errors;
    EXPECT_EQ(passed.errors, "");
    EXPECT_EQ(passed.output, "");
  }
  ProgramRun told = run({"apply", "-tv", "old.bin", "c.patch"});
  EXPECT_EQ(told.status, 0) << told.errors;
  EXPECT_NE(told.errors.find("new file: none (a test)\n"), std::string::npos) << told.errors;
  EXPECT_NE(told.errors.find("Tested c.patch: it rebuilds " + std::to_string(pair.new_bytes.size()) +
                             " bytes from old.bin, checked against the recorded CRC-32; nothing was written.\n"),
            std::string::npos)
      << told.errors;

  ProgramRun wrong_result = run({"apply", "-t", "old.bin", "wrong.patch"});
  EXPECT_EQ(wrong_result.status, 1);
  EXPECT_EQ(wrong_result.errors,
            "quorvanta: wrong.patch: damaged: the file it rebuilds is not the one it was made to produce (its length "
            "or CRC-32 differs from the recorded one)\n");
  ProgramRun wrong_file = run({"apply", "-t", "wrong_old.bin", "c.patch"});
  EXPECT_EQ(wrong_file.status, 1);
  EXPECT_EQ(wrong_file.errors, "quorvanta: wrong_old.bin: not the file this patch was made from: its CRC-32 is " +
                                   hex8(crc_of(wrong_old)) + ", the patch expects " + hex8(crc_of(pair.old_bytes)) +
                                   "\n");
  ProgramRun swapped = run({"apply", "-t", "c.patch", "old.bin"});
  EXPECT_EQ(swapped.status, 1);
  EXPECT_EQ(swapped.errors,
            "quorvanta: the files look swapped: c.patch (given as OLD) is a patch and old.bin (given as PATCH) is not; "
            "the order is: quorvanta apply --test OLD PATCH\n");
  // The patch on standard input, as it arrives.
  ProgramRun piped = run_with_input({"apply", "-t", "old.bin", "-"}, patch);
  EXPECT_EQ(piped.status, 0) << piped.errors;
  EXPECT_EQ(entries(), before);
}

// apply on a file that already is the new file (run a second time, say)
// says it is up to date and succeeds: in place it leaves the file as it is,
// to another NEW it copies it, and a test says the same.
TEST_F(CliProgram, AFileAlreadyUpToDateIsNoFailure) {
  Pair pair = make_pair(15, 50000);
  write_pair(pair);
  ASSERT_EQ(run({"create", "old.bin", "new.bin", "p"}).status, 0);
  write_file(file("app.bin"), pair.new_bytes);
  const std::string said = ": already up to date: it is the file this patch makes";
  ProgramRun in_place = run({"apply", "-f", "app.bin", "app.bin", "p"});
  EXPECT_EQ(in_place.status, 0) << in_place.errors;
  EXPECT_EQ(in_place.errors, "quorvanta: app.bin" + said + "\n");
  ProgramRun copied = run({"apply", "app.bin", "copy.bin", "p"});
  EXPECT_EQ(copied.status, 0) << copied.errors;
  EXPECT_EQ(copied.errors, "quorvanta: app.bin" + said + "; copied to copy.bin\n");
  EXPECT_EQ(read_file(file("copy.bin")), pair.new_bytes);
  ProgramRun tested = run({"apply", "-t", "app.bin", "p"});
  EXPECT_EQ(tested.status, 0) << tested.errors;
  EXPECT_EQ(tested.errors, "quorvanta: app.bin" + said + "\n");
  EXPECT_EQ(run({"apply", "-qf", "app.bin", "app.bin", "p"}).errors, "");
  EXPECT_EQ(read_file(file("app.bin")), pair.new_bytes);
  EXPECT_EQ(entries(), (std::vector<std::string>{"app.bin", "copy.bin", "new.bin", "old.bin", "p"}));
}

// A damaged compressed patch, and one that would expand past 2 GiB, are
// refused before anything is written, by apply and info alike, for gzip
// and xz.
TEST_F(CliProgram, DamagedAndOversizedCompressedPatchesAreRefused) {
  Pair pair = make_pair(7, 60000);
  write_pair(pair);
  ASSERT_EQ(run({"create", "-z", "old.bin", "new.bin", "p.gz"}).status, 0);
  ASSERT_EQ(run({"create", "--xz", "old.bin", "new.bin", "p.xz"}).status, 0);
  const Bytes gzip = read_file(file("p.gz"));
  const Bytes xz = read_file(file("p.xz"));
  Bytes xz_and_more = xz;
  xz_and_more.push_back('Q');
  Bytes xz_damaged = xz;
  xz_damaged[xz.size() / 2] ^= 0x55;
  write_file(file("cut.gz"), Bytes(gzip.begin(), gzip.end() - 9));
  write_file(file("bomb.gz"), gzip_of_zeros(33));  // 2112 MiB
  write_file(file("cut.xz"), Bytes(xz.begin(), xz.end() - 9));
  write_file(file("more.xz"), xz_and_more);
  write_file(file("damaged.xz"), xz_damaged);
  // 33 streams of 64 MiB of zeros, back to back as xz allows: 2112 MiB.
  ChildOptions here;
  here.folder = dir.path().string();
  ASSERT_EQ(testing::run_program({"/bin/sh", "-c",
                                  "head -c 67108864 /dev/zero | xz -0 -T1 > z.xz && for i in $(seq 33); do cat z.xz; "
                                  "done > bomb.xz && rm z.xz"},
                                 {}, here)
                .status,
            0);
  write_file(file("out.bin"), "untouched");
  const std::string bomb = "damaged: it decompresses to 2 GiB or more, larger than any patch; nothing was saved\n";
  struct Case {
    std::string patch;
    std::string message;
  };
  const Case cases[] = {
      {"cut.gz", "quorvanta: cut.gz: damaged: its gzip data end early; nothing was saved\n"},
      {"bomb.gz", "quorvanta: bomb.gz: " + bomb},
      {"cut.xz", "quorvanta: cut.xz: damaged: its xz data end early; nothing was saved\n"},
      {"more.xz", "quorvanta: more.xz: damaged: its xz data are corrupt; nothing was saved\n"},
      {"damaged.xz", "quorvanta: damaged.xz: damaged: its xz data are corrupt; nothing was saved\n"},
      {"bomb.xz", "quorvanta: bomb.xz: " + bomb},
  };
  for (const Case& c : cases) {
    // Expanding a bomb to its limit takes seconds: once is enough.
    for (const char* command : {"apply", "info"}) {
      const bool info = std::string(command) == "info";
      if (c.patch.starts_with("bomb") && info) continue;
      ProgramRun result = info ? run({"info", c.patch}) : run({"apply", "-f", "old.bin", "out.bin", c.patch});
      EXPECT_EQ(result.status, 1) << command << " " << c.patch;
      // info saves nothing, so it never says that nothing was saved.
      const std::string saved = "; nothing was saved\n";
      EXPECT_EQ(result.errors, info ? c.message.substr(0, c.message.size() - saved.size()) + "\n" : c.message);
      EXPECT_EQ(result.output, "");
    }
  }
  EXPECT_EQ(read_file(file("out.bin")), to_bytes("untouched"));
  EXPECT_EQ(entries(), (std::vector<std::string>{"bomb.gz", "bomb.xz", "cut.gz", "cut.xz", "damaged.xz", "more.xz",
                                                 "new.bin", "old.bin", "out.bin", "p.gz", "p.xz"}));
}

// A patch compressed with another program is not read, and is named as
// what it is, so the user knows to decompress it.
TEST_F(CliProgram, APatchCompressedWithAnotherProgramIsNamed) {
  Pair pair = make_pair(12, 20000);
  write_pair(pair);
  struct Case {
    const char* file;
    std::string start;
    const char* compressor;
  };
  const Case cases[] = {
      {"p.zst", "\x28\xB5\x2F\xFD\x04", "zstd"},
      {"p.bz2", "BZh91AY&SY", "bzip2"},
      {"p.lz4", "\x04\x22\x4D\x18\x64", "lz4"},
      {"p.7z", "7z\xBC\xAF\x27\x1C\x00\x04", "7-Zip"},
  };
  for (const Case& c : cases) {
    write_file(file(c.file), c.start + std::string(200, 'x'));
    const std::string message = std::string("quorvanta: ") + c.file +
                                ": not a valid Quorvanta file: it is compressed with " + c.compressor +
                                "; decompress it first\n";
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"apply", "old.bin", "out.bin", c.file}, std::vector<std::string>{"info", c.file}}) {
      ProgramRun refused = run(args);
      EXPECT_EQ(refused.status, 1) << args[0] << " " << c.file;
      // info reads a zstd file as the release-tree bundle it may be.
      if (args[0] == "info" && std::string(c.compressor) == "zstd") {
        EXPECT_TRUE(refused.errors.starts_with("quorvanta: p.zst: damaged or incomplete bundle: ")) << refused.errors;
        continue;
      }
      EXPECT_EQ(refused.errors, message);
    }
  }
  // "BZh" without its block size is no bzip2 file, and says nothing more.
  write_file(file("notes"), "BZh, said the note");
  EXPECT_EQ(run({"info", "notes"}).errors, "quorvanta: notes: not a valid Quorvanta file\n");
  EXPECT_FALSE(std::filesystem::exists(file("out.bin")));
}

// Pairs with nothing in common still get a patch (one literal record of the
// whole new file) that every reader accepts, said in one line; with
// --refuse-unrelated they are refused as before.
TEST_F(CliProgram, UnrelatedAndTinyPairsGetAPatchOfLiteralBytes) {
  struct Case {
    const char* what;
    Bytes old_bytes;
    Bytes new_bytes;
  };
  const Case cases[] = {
      {"unrelated", random_bytes(1, 5000), random_bytes(2, 7000)},
      {"old of 16 bytes", random_bytes(3, 16), random_bytes(3, 16)},
      {"empty new", random_bytes(4, 5000), {}},
      {"both empty", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Pair pair{c.old_bytes, c.new_bytes};
    write_pair(pair);
    ProgramRun created = run({"create", "-f", "old.bin", "new.bin", "p"});
    ASSERT_EQ(created.status, 0) << created.errors;
    EXPECT_EQ(created.errors, "quorvanta: the files have nothing in common; the patch carries the whole new file (" +
                                  std::to_string(c.new_bytes.size()) + " bytes)\n");
    // The records: one final literal record (flags 0, a 4-byte length) of
    // the whole new file, none when it is empty.
    Bytes patch = read_file(file("p"));
    Bytes records(patch.begin(), patch.end() - 5 - static_cast<std::ptrdiff_t>(trailer_text(patch).size()));
    Bytes expected;
    if (!c.new_bytes.empty()) {
      std::uint32_t length = static_cast<std::uint32_t>(c.new_bytes.size());
      expected = {0x00, static_cast<unsigned char>(length), static_cast<unsigned char>(length >> 8),
                  static_cast<unsigned char>(length >> 16), static_cast<unsigned char>(length >> 24)};
      expected.insert(expected.end(), c.new_bytes.begin(), c.new_bytes.end());
    }
    EXPECT_EQ(records, expected);
    ProgramRun applied = run({"apply", "-f", "old.bin", "rebuilt.bin", "p"});
    ASSERT_EQ(applied.status, 0) << applied.errors;
    EXPECT_EQ(read_file(file("rebuilt.bin")), c.new_bytes);

    EXPECT_EQ(run({"create", "-qf", "old.bin", "new.bin", "p"}).errors, "");
    ProgramRun refused = run({"create", "--refuse-unrelated", "old.bin", "new.bin", "r"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.errors,
              "quorvanta: the files have nothing in common; no patch was written (--refuse-unrelated)\n");
    EXPECT_FALSE(std::filesystem::exists(file("r")));
  }
}

// Arguments in another order than OLD NEW PATCH are named as such, instead
// of a suggestion to use -f that would replace an input.
TEST_F(CliProgram, SwappedArgumentsAreNamed) {
  Pair pair = make_pair(8, 40000);
  write_pair(pair);
  ASSERT_EQ(run({"create", "old.bin", "new.bin", "p.patch"}).status, 0);
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {{"apply", "p.patch", "old.bin", "out.bin"},
       "quorvanta: the files look swapped: p.patch (given as OLD) is a patch and out.bin (given as PATCH) does not "
       "exist; the order is: quorvanta apply OLD NEW PATCH\n"},
      {{"apply", "old.bin", "p.patch", "new.bin"},
       "quorvanta: the files look swapped: p.patch (given as NEW) is a patch and new.bin (given as PATCH) is not; "
       "the order is: quorvanta apply OLD NEW PATCH\n"},
      {{"create", "old.bin", "p.patch", "new.bin"},
       "quorvanta: the files look swapped: p.patch (given as NEW) is a patch and new.bin (given as PATCH) is not; "
       "the order is: quorvanta create OLD NEW PATCH\n"},
  };
  for (const Case& c : cases) {
    ProgramRun result = run(c.args);
    EXPECT_EQ(result.status, 1) << c.message;
    EXPECT_EQ(result.errors, c.message);
  }
  EXPECT_EQ(read_file(file("old.bin")), pair.old_bytes);
  EXPECT_EQ(read_file(file("new.bin")), pair.new_bytes);
  EXPECT_EQ(entries(), (std::vector<std::string>{"new.bin", "old.bin", "p.patch"}));
}

// Each failure names the file, says what went wrong and the system's
// reason, and leaves the folder as it was.
TEST_F(CliProgram, FailuresNameTheFileAndTheReason) {
  write_file(file("a.bin"), random_bytes(9, 5000));
  write_file(file("b.bin"), random_bytes(9, 5000));
  write_file(file("not.patch"), "just some text, no trailer");
  write_file(file("cut.patch"), std::string("\x02\xFF") + "Quorvanta|a|b|0|16   ");
  write_file(file("out.patch"), "keep me");
  std::filesystem::create_directory(file("folder"));
  write_file(file("secret.bin"), "secret");
  chmod(file("secret.bin").c_str(), 0);
  std::filesystem::create_directory(file("locked"));
  chmod(file("locked").c_str(), 0555);
  chmod(dir.path().c_str(), 0777);  // the unprivileged runs work in it
  const std::string no_such = std::strerror(ENOENT);
  const std::string denied = std::strerror(EACCES);
  struct Case {
    std::vector<std::string> args;
    std::string message;
    bool unprivileged = false;
  };
  const Case cases[] = {
      {{"create", "missing.bin", "b.bin", "p"}, "quorvanta: missing.bin: can't open: " + no_such + "\n"},
      {{"create", "folder", "b.bin", "p"}, "quorvanta: folder: is a folder, not a file\n"},
      {{"create", "a.bin", "b.bin", "out.patch"}, "quorvanta: out.patch: already exists; use -f to replace it\n"},
      {{"create", "-f", "a.bin", "b.bin", "folder"},
       "quorvanta: folder: is a folder; give the name of a file to write\n"},
      {{"create", "-f", "a.bin", "b.bin", "./a.bin"},
       "quorvanta: ./a.bin: is also an input; it would be lost; choose another output\n"},
      {{"apply", "a.bin", "out.bin", "missing.patch"}, "quorvanta: missing.patch: can't open: " + no_such + "\n"},
      {{"apply", "a.bin", "out.bin", "not.patch"}, "quorvanta: not.patch: not a valid Quorvanta file\n"},
      {{"info", "not.patch"}, "quorvanta: not.patch: not a valid Quorvanta file\n"},
      {{"info", "cut.patch"}, "quorvanta: cut.patch: damaged: a record is cut short or runs into the trailer\n"},
      // A path is never a format.
      {{"create", "a%sb%%c%n.bin", "b.bin", "p"}, "quorvanta: a%sb%%c%n.bin: can't open: " + no_such + "\n"},
      {{"create", "secret.bin", "b.bin", "p"}, "quorvanta: secret.bin: can't open: " + denied + "\n", true},
      {{"create", "a.bin", "b.bin", "locked/p"},
       "quorvanta: locked/p: can't create a file beside it (is its folder there and writable?): " + denied + "\n",
       true},
  };
  for (const Case& c : cases) {
    ProgramRun result = run(c.args, {nullptr, false, c.unprivileged});
    EXPECT_EQ(result.status, 1) << c.message;
    EXPECT_EQ(result.errors, c.message);
    EXPECT_EQ(result.output, "");
  }
  EXPECT_EQ(read_file(file("out.patch")), to_bytes("keep me"));
  chmod(file("secret.bin").c_str(), 0600);
  EXPECT_EQ(entries(), (std::vector<std::string>{"a.bin", "b.bin", "cut.patch", "folder", "locked", "not.patch",
                                                 "out.patch", "secret.bin"}));
}

// A reader of standard output that has gone is a failed write like any
// other: one line naming standard output, status 1 (never the end by
// SIGPIPE, 141), and nothing left in the folder.
TEST_F(CliProgram, AReaderOfStandardOutputThatLeftIsAFailedWrite) {
  const Pair pair = make_pair(6, 1 << 20);
  write_pair(pair);
  ASSERT_EQ(run({"create", "old.bin", "new.bin", "p"}).status, 0);
  const std::string failed = std::string("quorvanta: standard output: can't write: ") + std::strerror(EPIPE) + "\n";
  const std::vector<std::vector<std::string>> cases = {
      {"create", "old.bin", "new.bin", "-"},
      {"create", "-z", "old.bin", "new.bin", "-"},
      {"apply", "old.bin", "-", "p"},
      {"info", "p"},
      {"info", "--json", "p"},
      {"--help"},
  };
  for (const auto& args : cases) {
    ProgramRun result = run(args, {.output_unread = true});
    EXPECT_EQ(result.status, 1) << args[0] << " " << args[1];
    EXPECT_EQ(result.errors, failed) << args[0] << " " << args[1];
    EXPECT_EQ(entries(), (std::vector<std::string>{"new.bin", "old.bin", "p"}));
  }
  // As in a pipeline: the reader takes a byte and leaves while a result far
  // larger than a pipe holds is still being written.
  ChildOptions here;
  here.folder = dir.path().string();
  ProgramRun piped = testing::run_program(
      {"/bin/sh", "-c", "{ \"$0\" apply old.bin - p; echo \"status $?\" >&2; } | head -c 1 >/dev/null",
       testing::program_path("quorvanta")},
      {}, here);
  EXPECT_EQ(piped.errors, failed + "status 1\n");
  EXPECT_EQ(entries(), (std::vector<std::string>{"new.bin", "old.bin", "p"}));
}

// Standard output sent by the shell to one of the inputs is refused before
// anything is read, naming that input, whatever name it was sent to: after
// '>' the shell has emptied the file, and nothing is written to it; after
// '>>' it is left as it was.
TEST_F(CliProgram, StandardOutputThatIsAnInputIsRefusedByName) {
  const Pair pair = make_pair(7, 30000);
  write_pair(pair);
  ASSERT_EQ(run({"create", "old.bin", "new.bin", "p"}).status, 0);
  const Bytes patch = read_file(file("p"));
  std::filesystem::create_symlink("old.bin", file("old.link"));
  struct Case {
    std::vector<std::string> args;
    std::string redirection;
    std::string named;
  };
  const Case cases[] = {
      {{"create", "old.bin", "new.bin", "-"}, "> old.bin", "old.bin"},
      {{"create", "-z", "old.bin", "new.bin", "-"}, "> new.bin", "new.bin"},
      {{"create", "old.bin", "new.bin", "-"}, ">> old.link", "old.bin"},
      {{"apply", "old.bin", "-", "p"}, "> p", "p"},
      {{"apply", "old.bin", "-", "p"}, "> old.bin", "old.bin"},
      {{"apply", "old.bin", "-", "p"}, ">> p", "p"},
      {{"info", "p"}, ">> p", "p"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.redirection);
    write_pair(pair);
    write_file(file("p"), patch);
    std::vector<std::string> argv{"/bin/sh", "-c", "exec \"$0\" \"$@\" " + c.redirection,
                                  testing::program_path("quorvanta")};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    ChildOptions here;
    here.folder = dir.path().string();
    const ProgramRun result = testing::run_program(argv, {}, here);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.errors,
              "quorvanta: " + c.named + ": is also standard output; nothing was read; choose another output\n");
    const Bytes& before = c.named == "p" ? patch : c.named == "old.bin" ? pair.old_bytes : pair.new_bytes;
    EXPECT_EQ(read_file(file(c.named)), c.redirection.starts_with(">>") ? before : Bytes());
    EXPECT_EQ(entries(), (std::vector<std::string>{"new.bin", "old.bin", "old.link", "p"}));
  }
}

TEST_F(CliProgram, AnExistingOutputIsReplacedOnlyWithForce) {
  write_pair(make_pair(10, 40000));
  ASSERT_EQ(run({"create", "old.bin", "new.bin", "out.patch"}).status, 0);
  write_file(file("out.bin"), "keep me too");
  ProgramRun refused = run({"apply", "old.bin", "out.bin", "out.patch"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.errors, "quorvanta: out.bin: already exists; use -f to replace it\n");
  EXPECT_EQ(read_file(file("out.bin")), to_bytes("keep me too"));
  ASSERT_EQ(run({"apply", "-f", "old.bin", "out.bin", "out.patch"}).status, 0);
  EXPECT_EQ(read_file(file("out.bin")), read_file(file("new.bin")));

  // Rebuilding the old file in place is allowed with -f.
  ASSERT_EQ(run({"apply", "-qf", "old.bin", "old.bin", "out.patch"}).status, 0);
  EXPECT_EQ(read_file(file("old.bin")), read_file(file("new.bin")));
  EXPECT_EQ(entries(), (std::vector<std::string>{"new.bin", "old.bin", "out.bin", "out.patch"}));
}

TEST_F(CliProgram, InfoTellsWhatThePatchRecordsAndRebuilds) {
  // Identical 100-byte files: one copy record of 99 bytes, then the last
  // byte as a literal record.
  Bytes hundred(100);
  for (std::size_t i = 0; i < hundred.size(); ++i) hundred[i] = static_cast<unsigned char>(i * 7 + 1);
  write_file(file("v1.bin"), hundred);
  write_file(file("v2.bin"), hundred);
  ASSERT_EQ(run({"create", "--no-checksum", "v1.bin", "v2.bin", "plain.patch"}).status, 0);
  ASSERT_EQ(run({"create", "-z", "v1.bin", "v2.bin", "sum.patch.gz"}).status, 0);
  ASSERT_EQ(run({"create", "--xz", "v1.bin", "v2.bin", "sum.patch.xz"}).status, 0);

  ProgramRun plain = run({"info", "plain.patch"});
  ASSERT_EQ(plain.status, 0) << plain.errors;
  EXPECT_EQ(plain.errors, "");
  std::size_t size = read_file(file("plain.patch")).size();
  EXPECT_EQ(plain.output, std::string("patch file:      plain.patch\n"
                                      "old file name:   v1.bin\n"
                                      "new file name:   v2.bin\n"
                                      "old file size:   100\n"
                                      "checksums:       none\n"
                                      "copy records:    1 (99 bytes from the old file)\n"
                                      "literal records: 1 (1 bytes carried in the patch)\n"
                                      "rebuilds:        100 bytes\n"
                                      "patch size:      ") +
                              std::to_string(size) + " bytes, " + std::to_string(size) + ".00% of what it rebuilds\n");

  const std::string crc = hex8(crc_of(hundred));
  ProgramRun sums = run({"info", "sum.patch.gz"});
  ASSERT_EQ(sums.status, 0) << sums.errors;
  EXPECT_NE(sums.output.find("checksums:       old CRC-32 " + crc + ", new length 100, new CRC-32 " + crc + "\n"),
            std::string::npos)
      << sums.output;

  ProgramRun json = run({"info", "--json", "sum.patch.gz"});
  ASSERT_EQ(json.status, 0) << json.errors;
  const std::size_t stored = read_file(file("sum.patch.gz")).size();
  const std::size_t unpacked = testing::zlib_gunzip(read_file(file("sum.patch.gz"))).size();
  EXPECT_EQ(json.output,
            "{\"patch_file\":\"sum.patch.gz\",\"old_name\":\"v1.bin\",\"new_name\":\"v2.bin\","
            "\"old_size\":100,\"copy_records\":1,\"copy_bytes\":99,\"literal_records\":1,"
            "\"literal_bytes\":1,\"rebuilt_size\":100,\"patch_size\":" +
                std::to_string(stored) + ",\"plain_size\":" + std::to_string(unpacked) +
                ",\"gzip\":true,\"container\":\"gzip\",\"new_length\":100,\"old_crc\":\"" + crc + "\",\"new_crc\":\"" +
                crc + "\"}\n");

  // An xz patch says so, and how large the plain patch inside is.
  ProgramRun xz = run({"info", "sum.patch.xz"});
  ASSERT_EQ(xz.status, 0) << xz.errors;
  EXPECT_NE(xz.output.find("patch file:      sum.patch.xz (xz)\n"), std::string::npos) << xz.output;
  EXPECT_NE(xz.output.find(" bytes (" + std::to_string(unpacked) + " uncompressed), "), std::string::npos) << xz.output;
  ProgramRun xz_json = run({"info", "--json", "sum.patch.xz"});
  EXPECT_NE(xz_json.output.find(",\"gzip\":false,\"container\":\"xz\","), std::string::npos) << xz_json.output;
}

// `info --json` writes JSON whatever names a patch records: a lead byte
// F8 with continuation bytes after it is no character, in a patch made
// elsewhere as in one made here from a file so named.
TEST_F(CliProgram, InfoJsonIsJsonWhateverTheRecordedNames) {
  using namespace std::string_literals;
  write_file(file("made-elsewhere.patch"),
             "\x00\x03\x00\x00\x00"
             "abcQuorvanta|\xf8\x80\x80|n|0|18   "s);
  write_file(file("\xf8\x80\x80"), "an old file of some length");
  write_file(file("new.bin"), "an old file of some length, edited");
  ASSERT_EQ(run({"create", "\xf8\x80\x80", "new.bin", "made-here.patch"}).status, 0);
  for (const char* patch : {"made-elsewhere.patch", "made-here.patch"}) {
    ProgramRun info = run({"info", "--json", patch});
    ASSERT_EQ(info.status, 0) << patch << ": " << info.errors;
    nlohmann::json parsed;
    ASSERT_NO_THROW(parsed = nlohmann::json::parse(info.output)) << patch << ": " << info.output;
    EXPECT_EQ(parsed["old_name"], "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD") << patch;  // three U+FFFD
    EXPECT_EQ(parsed["old_name_base64"], "+ICA") << patch;                           // the bytes F8 80 80
    EXPECT_FALSE(parsed.contains("new_name_base64")) << patch;
  }
}

// Quiet on success when standard error is not a terminal; -v tells the
// steps anywhere; on a terminal, a progress bar and a one-line summary.
TEST_F(CliProgram, WhatARunSaysDependsOnWhereItIsWatched) {
  write_pair(make_pair(11, 300000));
  ProgramRun piped = run({"create", "old.bin", "new.bin", "piped.patch"});
  ASSERT_EQ(piped.status, 0) << piped.errors;
  EXPECT_EQ(piped.output, "");
  EXPECT_EQ(piped.errors, "");

  ProgramRun verbose = run({"create", "-v", "old.bin", "new.bin", "verbose.patch"});
  ASSERT_EQ(verbose.status, 0) << verbose.errors;
  for (const char* step : {"old file: old.bin\n", "new file: new.bin\n", "Building indexes...\n", "Analysing...\n",
                           "Created verbose.patch: "}) {
    EXPECT_NE(verbose.errors.find(step), std::string::npos) << step << " in " << verbose.errors;
  }
  EXPECT_EQ(verbose.errors.find('['), std::string::npos) << verbose.errors;

  ProgramRun terminal = run_on_terminal({"create", "old.bin", "new.bin", "tty.patch"});
  ASSERT_EQ(terminal.status, 0) << terminal.output;
  EXPECT_NE(terminal.output.find("\r[#"), std::string::npos) << terminal.output;
  EXPECT_NE(terminal.output.find("Created tty.patch: "), std::string::npos);
  EXPECT_EQ(terminal.output.find("Building indexes"), std::string::npos);

  ProgramRun quiet = run_on_terminal({"create", "-q", "old.bin", "new.bin", "quiet.patch"});
  ASSERT_EQ(quiet.status, 0) << quiet.output;
  EXPECT_EQ(quiet.output, "");
  EXPECT_EQ(read_file(file("tty.patch")), read_file(file("piped.patch")));
  EXPECT_EQ(read_file(file("verbose.patch")), read_file(file("piped.patch")));
}

}  // namespace
}  // namespace quorvanta
