#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "common/file.h"
#include "platform/platform.h"
#include "support/fake_console.h"
#include "support/temp_dir.h"

namespace quorvanta {
namespace {

using testing::Bytes;
using testing::FakeConsole;
using testing::ProcessEnded;
using testing::read_file;
using testing::TempDir;
using testing::to_bytes;
using testing::write_file;

void write_text(File& file, const std::string& text) { file.write(text.data(), text.size()); }

// Every behaviour of an output holds for both kinds of temporary file: the
// unnamed one (where the file system has them) and the named fallback.
class OutputFile : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { platform::use_unnamed_temp_files(unnamed()); }
  void TearDown() override { platform::use_unnamed_temp_files(true); }
  // Only Linux has temporary files without a name; elsewhere both kinds
  // are the named one.
  bool unnamed() const {
#ifdef __linux__
    return GetParam();
#else
    return false;
#endif
  }
  // What a folder shows beside its own files while `pending` outputs are open.
  std::size_t visible_temps(std::size_t pending) const { return unnamed() ? 0 : pending; }
};

INSTANTIATE_TEST_SUITE_P(TempKinds, OutputFile, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& kind) { return kind.param ? "Unnamed" : "Named"; });

TEST_P(OutputFile, ReachesTheChosenPathOnlyWhenCommitted) {
  TempDir dir;
  std::string target = dir.file("out.bin");
  write_file(target, "before");
  File out = File::create_output(target);
  ASSERT_TRUE(out.is_open());
  write_text(out, "after");
  EXPECT_EQ(read_file(target), to_bytes("before"));
  EXPECT_EQ(dir.entries().size(), 1u + visible_temps(1));
  out.commit();
  EXPECT_EQ(read_file(target), to_bytes("after"));
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"out.bin"});
}

TEST_P(OutputFile, DiscardedWhenClosedOrDestroyedUncommitted) {
  TempDir dir;
  std::string target = dir.file("out.bin");
  write_file(target, "keep");
  {
    File out = File::create_output(target);
    write_text(out, "lost");
  }
  File again = File::create_output(dir.file("new.bin"));
  write_text(again, "lost");
  again.close();
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"out.bin"});
  EXPECT_EQ(read_file(target), to_bytes("keep"));
}

TEST_P(OutputFile, FatalDiscardsEveryPendingOutput) {
  TempDir dir;
  FakeConsole fake;
  File first = File::create_output(dir.file("a"));
  File second = File::create_output(dir.file("b"));
  File moved = std::move(second);  // the pending list follows a move
  EXPECT_EQ(dir.entries().size(), visible_temps(2));
  EXPECT_THROW(fatal("stop\n"), ProcessEnded);
  EXPECT_TRUE(dir.entries().empty());
}

TEST_P(OutputFile, CantBeCreatedInAMissingFolderOrOverAFolder) {
  TempDir dir;
  EXPECT_FALSE(File::create_output(dir.file("missing/out.bin")).is_open());
  EXPECT_FALSE(File::create_output("").is_open());
  EXPECT_FALSE(File::create_output(dir.path().string()).is_open());  // a folder is no file
  EXPECT_TRUE(dir.entries().empty());
}

// Permission bits and symbolic links are POSIX matters; the Windows
// counterparts are tested with the Windows platform code.
#ifndef _WIN32
TEST_P(OutputFile, KeepsTheReplacedFilesPermissionsAndFollowsLinks) {
  TempDir dir;
  std::string real = dir.file("tool");
  write_file(real, "v1");
  ::chmod(real.c_str(), 0751);
  std::filesystem::create_symlink("tool", dir.file("link"));
  File out = File::create_output(dir.file("link"));
  write_text(out, "v2");
  out.commit();
  EXPECT_TRUE(std::filesystem::is_symlink(dir.file("link")));
  EXPECT_EQ(read_file(real), to_bytes("v2"));
  struct stat info{};
  ASSERT_EQ(::stat(real.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0751u);
}

TEST_P(OutputFile, NewFileGetsTheUmaskMode) {
  TempDir dir;
  mode_t old_mask = ::umask(022);
  File out = File::create_output(dir.file("fresh"));
  out.commit();
  ::umask(old_mask);
  struct stat info{};
  ASSERT_EQ(::stat(dir.file("fresh").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0644u);
}
#endif

FileOp failing_op;
bool fail_op(FileOp op, const std::string&) { return op == failing_op; }

TEST_P(OutputFile, AFailureAtAnyStepLeavesTheChosenPathUntouched) {
  for (FileOp op : {FileOp::write, FileOp::flush, FileOp::sync, FileOp::link, FileOp::close, FileOp::rename}) {
    if (op == FileOp::link && !unnamed()) continue;  // a named temporary file needs no naming
    TempDir dir;
    std::string target = dir.file("out.bin");
    write_file(target, "before");
    FakeConsole fake;
    File out = File::create_output(target);
    failing_op = op;
    file_set_fault_hook(fail_op);
    try {
      write_text(out, "after");
      out.commit();
      ADD_FAILURE() << "no failure for op " << static_cast<int>(op);
    } catch (const ProcessEnded& end) {
      EXPECT_EQ(end.status, 1);
    }
    file_set_fault_hook(nullptr);
    EXPECT_EQ(read_file(target), to_bytes("before"));
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"out.bin"});
    ASSERT_FALSE(fake.messages().empty());
    EXPECT_NE(fake.messages().front().find(target), std::string::npos);
  }
}

// A file name as long as the file system allows still gets its temporary
// file beside it.
TEST_P(OutputFile, TheLongestFileNameCanBeWritten) {
  TempDir dir;
  FakeConsole fake;
  for (std::size_t length : {240u, 255u}) {
    std::string target = dir.file(std::string(length, 'n'));
    File out = File::create_output(target);
    ASSERT_TRUE(out.is_open()) << length;
    write_text(out, "long");
    out.commit();
    EXPECT_EQ(read_file(target), to_bytes("long"));
  }
  EXPECT_EQ(dir.entries().size(), 2u);
}

// What an output has written so far can be read back before its commit,
// also from a temporary file that has no name.
TEST_P(OutputFile, ATemporaryFileCanBeReadBackBeforeItsCommit) {
  TempDir dir;
  std::optional<platform::TempFile> temp = platform::create_temp_beside(dir.file("out.bin"));
  ASSERT_TRUE(temp);
  EXPECT_EQ(temp->path.empty(), unnamed());
  std::fputs("written so far", temp->stream);
  std::fflush(temp->stream);
  std::FILE* again = platform::reopen_read(temp->stream, temp->path);
  ASSERT_NE(again, nullptr);
  char buffer[32] = {};
  EXPECT_EQ(std::fread(buffer, 1, sizeof buffer, again), 14u);
  EXPECT_STREQ(buffer, "written so far");
  std::fclose(again);
  std::fclose(temp->stream);
  if (!temp->path.empty()) platform::remove_file(temp->path);
}

// A job checks its output before committing it: what it reads back is what
// it wrote, while the chosen path still holds what it held.
TEST_P(OutputFile, ReadBackSeesTheWrittenBytesBeforeTheCommit) {
  TempDir dir;
  std::string target = dir.file("out.bin");
  write_file(target, "before");
  File out = File::create_output(target);
  write_text(out, "first");
  File back = out.read_back();
  ASSERT_TRUE(back.is_open());
  EXPECT_FALSE(back.is_output());
  EXPECT_EQ(back.path(), target);
  char buffer[16] = {};
  EXPECT_EQ(back.read(buffer, sizeof buffer), 5u);
  EXPECT_STREQ(buffer, "first");
  write_text(out, "+more");  // the output stays writable
  back.close();
  EXPECT_EQ(read_file(target), to_bytes("before"));
  out.commit();
  EXPECT_EQ(read_file(target), to_bytes("first+more"));
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"out.bin"});

  File input = File::open_input(target);  // only an uncommitted output reads back
  EXPECT_FALSE(input.read_back().is_open());
}

TEST_P(OutputFile, ReadBackFlushFailureEndsTheRunAndDiscards) {
  TempDir dir;
  FakeConsole fake;
  File out = File::create_output(dir.file("out.bin"));
  write_text(out, "lost");
  failing_op = FileOp::flush;
  file_set_fault_hook(fail_op);
  EXPECT_THROW(out.read_back(), ProcessEnded);
  file_set_fault_hook(nullptr);
  EXPECT_TRUE(dir.entries().empty());
}

TEST(InputFile, MissingFileOrFolderDoesNotOpen) {
  TempDir dir;
  EXPECT_FALSE(File::open_input(dir.file("missing")).is_open());
  EXPECT_FALSE(File::open_input(dir.path().string()).is_open());
  EXPECT_FALSE(File::open_input("").is_open());
}

TEST(InputFile, MeasuresReadsAndSeeks) {
  TempDir dir;
  write_file(dir.file("in"), "abcdef");
  File in = File::open_input(dir.file("in"));
  EXPECT_EQ(in.measure_size(), 6u);
  EXPECT_EQ(in.read_byte(), -1);
  ASSERT_TRUE(in.seek(2));
  char buffer[8] = {};
  EXPECT_EQ(in.read(buffer, sizeof buffer), 4u);
  EXPECT_STREQ(buffer, "cdef");
  EXPECT_EQ(in.tell(), 6u);
}

// Inputs are read through blocks kept in memory: whatever the order and
// size of the reads (across block boundaries, larger than a block, at and
// past the end), what comes back is the file's bytes at the position asked.
TEST(InputFile, SeededRandomReadsReturnTheFilesBytes) {
  for (std::uint32_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    TempDir dir;
    std::mt19937 random(seed);
    Bytes bytes(700000 + random() % 1000);
    for (auto& byte : bytes) byte = static_cast<unsigned char>(random());
    write_file(dir.file("in"), bytes);
    File in = File::open_input(dir.file("in"));
    ASSERT_EQ(in.measure_size(), bytes.size());
    std::vector<unsigned char> buffer(300000);
    for (int step = 0; step < 400; ++step) {
      const std::size_t at = random() % (bytes.size() + 100);
      const std::size_t size = step % 7 == 0 ? random() % buffer.size() : random() % 5000;
      ASSERT_TRUE(in.seek(at));
      if (step % 3 == 0) {
        const int byte = in.read_byte();
        ASSERT_EQ(byte, at < bytes.size() ? bytes[at] : -1) << at;
        ASSERT_EQ(in.tell(), at < bytes.size() ? at + 1 : at);
        continue;
      }
      const std::size_t expected = at < bytes.size() ? std::min(size, bytes.size() - at) : 0;
      ASSERT_EQ(in.read(buffer.data(), size), expected) << at << " " << size;
      ASSERT_TRUE(std::equal(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(expected),
                             bytes.begin() + static_cast<std::ptrdiff_t>(std::min(at, bytes.size()))))
          << at << " " << size;
      ASSERT_EQ(in.tell(), at + expected);
    }
  }
}

// A file that grows while it is open: once measured again, its new bytes
// are read, not what was kept of it before.
TEST(InputFile, ReadsTheFileAsLastMeasured) {
  TempDir dir;
  write_file(dir.file("in"), "abc");
  File in = File::open_input(dir.file("in"));
  char buffer[8] = {};
  EXPECT_EQ(in.read(buffer, sizeof buffer), 3u);
  write_file(dir.file("in"), "abcdef");
  EXPECT_EQ(in.measure_size(), 6u);
  ASSERT_TRUE(in.seek(0));
  EXPECT_EQ(in.read(buffer, sizeof buffer), 6u);
  EXPECT_EQ(std::string(buffer, 6), "abcdef");
}

// Writes compared instead of written: equal only when every byte matched
// and the reference had no more; nothing is ever created.
TEST(ComparingOutput, MatchesOnlyTheReferenceByteForByte) {
  TempDir dir;
  write_file(dir.file("ref"), "reference bytes");
  struct Case {
    std::string written;
    bool matches;
  };
  const Case cases[] = {
      {"reference bytes", true}, {"reference byteS", false}, {"reference byte", false},
      {"reference bytes!", false}, {"", false},
  };
  for (const Case& c : cases) {
    File reference = File::open_input(dir.file("ref"));
    ASSERT_TRUE(reference.seek(7));  // wherever it stands, it is compared from its start
    File out = File::compare_with(reference);
    EXPECT_FALSE(out.is_open());
    if (!c.written.empty()) {
      out.write_byte(static_cast<std::uint8_t>(c.written[0]));
      out.write(c.written.data() + 1, c.written.size() - 1);
    }
    EXPECT_FALSE(out.read_back().is_open());
    out.commit();
    EXPECT_EQ(out.matches_reference(), c.matches) << c.written;
  }
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"ref"});
}

}  // namespace
}  // namespace quorvanta
