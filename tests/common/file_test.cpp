#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "common/compare_sink.h"
#include "common/error.h"
#include "common/file_faults.h"
#include "common/file_source.h"
#include "common/output_file.h"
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

void write_text(ByteSink& file, const std::string& text) { file.append(text.data(), text.size()); }

// Every behaviour of an output holds for both kinds of temporary file: the
// unnamed one (where the file system has them) and the named fallback.
class Output : public ::testing::TestWithParam<bool> {
 protected:
  platform::ScopedNamedTempFiles kind_{!unnamed()};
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

INSTANTIATE_TEST_SUITE_P(TempKinds, Output, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& kind) { return kind.param ? "Unnamed" : "Named"; });

TEST_P(Output, ReachesTheChosenPathOnlyWhenCommitted) {
  TempDir dir;
  std::string target = dir.file("out.bin");
  write_file(target, "before");
  std::unique_ptr<OutputFile> out = OutputFile::create(target);
  ASSERT_NE(out, nullptr);
  write_text(*out, "after");
  EXPECT_EQ(out->appended(), 5u);
  EXPECT_EQ(read_file(target), to_bytes("before"));
  EXPECT_EQ(dir.entries().size(), 1u + visible_temps(1));
  out->commit();
  EXPECT_EQ(read_file(target), to_bytes("after"));
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"out.bin"});
}

TEST_P(Output, DiscardedWhenClosedOrDestroyedUncommitted) {
  TempDir dir;
  std::string target = dir.file("out.bin");
  write_file(target, "keep");
  {
    std::unique_ptr<OutputFile> out = OutputFile::create(target);
    write_text(*out, "lost");
  }
  std::unique_ptr<OutputFile> again = OutputFile::create(dir.file("new.bin"));
  write_text(*again, "lost");
  again->discard();
  EXPECT_FALSE(again->pending());
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"out.bin"});
  EXPECT_EQ(read_file(target), to_bytes("keep"));
}

TEST_P(Output, FatalDiscardsEveryPendingOutput) {
  TempDir dir;
  FakeConsole fake;
  std::unique_ptr<OutputFile> first = OutputFile::create(dir.file("a"));
  std::unique_ptr<OutputFile> second = OutputFile::create(dir.file("b"));
  std::unique_ptr<OutputFile> third = OutputFile::create(dir.file("c"));
  second.reset();  // the pending list keeps the others when one leaves it
  EXPECT_EQ(dir.entries().size(), visible_temps(2));
  EXPECT_THROW(fatal("stop\n"), ProcessEnded);
  EXPECT_TRUE(dir.entries().empty());
}

TEST_P(Output, CantBeCreatedInAMissingFolderOrOverAFolder) {
  TempDir dir;
  EXPECT_EQ(OutputFile::create(dir.file("missing/out.bin")), nullptr);
  EXPECT_EQ(OutputFile::create(""), nullptr);
  EXPECT_EQ(OutputFile::create(dir.path().string()), nullptr);  // a folder is no file
  EXPECT_TRUE(dir.entries().empty());
}

// Permission bits and symbolic links are POSIX matters; the Windows
// counterparts are tested with the Windows platform code.
#ifndef _WIN32
TEST_P(Output, KeepsTheReplacedFilesPermissionsAndFollowsLinks) {
  TempDir dir;
  std::string real = dir.file("tool");
  write_file(real, "v1");
  ::chmod(real.c_str(), 0751);
  std::filesystem::create_symlink("tool", dir.file("link"));
  std::unique_ptr<OutputFile> out = OutputFile::create(dir.file("link"));
  write_text(*out, "v2");
  out->commit();
  EXPECT_TRUE(std::filesystem::is_symlink(dir.file("link")));
  EXPECT_EQ(read_file(real), to_bytes("v2"));
  struct stat info {};
  ASSERT_EQ(::stat(real.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0751u);
}

TEST_P(Output, NewFileGetsTheUmaskMode) {
  TempDir dir;
  mode_t old_mask = ::umask(022);
  std::unique_ptr<OutputFile> out = OutputFile::create(dir.file("fresh"));
  out->commit();
  ::umask(old_mask);
  struct stat info {};
  ASSERT_EQ(::stat(dir.file("fresh").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0644u);
}
#endif

FileOp failing_op;
bool fail_op(FileOp op, const std::string&) { return op == failing_op; }

TEST_P(Output, AFailureAtAnyStepLeavesTheChosenPathUntouched) {
  for (FileOp op : {FileOp::write, FileOp::flush, FileOp::sync, FileOp::link, FileOp::close, FileOp::rename}) {
    if (op == FileOp::link && !unnamed()) continue;  // a named temporary file needs no naming
    TempDir dir;
    std::string target = dir.file("out.bin");
    write_file(target, "before");
    std::unique_ptr<OutputFile> out = OutputFile::create(target);
    failing_op = op;
    try {
      ScopedFileFaults faults(fail_op);
      write_text(*out, "after");
      out->commit();
      ADD_FAILURE() << "no failure for op " << static_cast<int>(op);
    } catch (const Error& error) {
      EXPECT_EQ(error.code(), ErrorCode::cant_write);
      EXPECT_EQ(error.subject(), target);
      EXPECT_NE(std::string(error.what()).find(target), std::string::npos);
    }
    // Discarded at the failure, before anyone drops it.
    EXPECT_FALSE(out->pending());
    EXPECT_EQ(read_file(target), to_bytes("before"));
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"out.bin"});
  }
}

// A file name as long as the file system allows still gets its temporary
// file beside it.
TEST_P(Output, TheLongestFileNameCanBeWritten) {
  TempDir dir;
  for (std::size_t length : {240u, 255u}) {
    std::string target = dir.file(std::string(length, 'n'));
    std::unique_ptr<OutputFile> out = OutputFile::create(target);
    ASSERT_NE(out, nullptr) << length;
    write_text(*out, "long");
    out->commit();
    EXPECT_EQ(read_file(target), to_bytes("long"));
  }
  EXPECT_EQ(dir.entries().size(), 2u);
}

// What an output has written so far can be read back before its commit,
// also from a temporary file that has no name.
TEST_P(Output, ATemporaryFileCanBeReadBackBeforeItsCommit) {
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
TEST_P(Output, ReadBackSeesTheWrittenBytesBeforeTheCommit) {
  TempDir dir;
  std::string target = dir.file("out.bin");
  write_file(target, "before");
  std::unique_ptr<OutputFile> out = OutputFile::create(target);
  write_text(*out, "first");
  std::unique_ptr<FileSource> back = out->read_back();
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->name(), target);
  EXPECT_EQ(back->size(), 5u);
  char buffer[16] = {};
  EXPECT_EQ(back->read_at(0, buffer, sizeof buffer), 5u);
  EXPECT_STREQ(buffer, "first");
  write_text(*out, "+more");  // the output stays writable
  back.reset();
  EXPECT_EQ(read_file(target), to_bytes("before"));
  out->commit();
  EXPECT_EQ(read_file(target), to_bytes("first+more"));
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"out.bin"});
  EXPECT_EQ(out->read_back(), nullptr);  // only an uncommitted output reads back
}

TEST_P(Output, ReadBackFlushFailureThrowsAndDiscards) {
  TempDir dir;
  std::unique_ptr<OutputFile> out = OutputFile::create(dir.file("out.bin"));
  write_text(*out, "lost");
  failing_op = FileOp::flush;
  ScopedFileFaults faults(fail_op);
  EXPECT_THROW(out->read_back(), Error);
  EXPECT_TRUE(dir.entries().empty());
}

TEST(InputFile, MissingFileOrFolderDoesNotOpen) {
  TempDir dir;
  EXPECT_EQ(FileSource::open(dir.file("missing")), nullptr);
  EXPECT_EQ(FileSource::open(dir.path().string()), nullptr);
  EXPECT_EQ(FileSource::open(""), nullptr);
  failing_op = FileOp::open_input;
  write_file(dir.file("there"), "x");
  ScopedFileFaults faults(fail_op);
  EXPECT_EQ(FileSource::open(dir.file("there")), nullptr);
}

// Whatever the order and size of the reads (across the reader's buffer,
// larger than it, at and past the end), what comes back is the source's
// bytes at the position asked, for a file and for bytes held in memory.
TEST(InputFile, SeededRandomReadsReturnTheSourcesBytes) {
  for (std::uint32_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    TempDir dir;
    std::mt19937 random(seed);
    Bytes bytes(700000 + random() % 1000);
    for (auto& byte : bytes) byte = static_cast<unsigned char>(random());
    write_file(dir.file("in"), bytes);
    std::unique_ptr<FileSource> file = FileSource::open(dir.file("in"));
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(file->size(), bytes.size());
    MemorySource held(bytes.data(), bytes.size());
    for (ByteSource* source : {static_cast<ByteSource*>(file.get()), static_cast<ByteSource*>(&held)}) {
      SourceReader reader(*source);
      std::vector<unsigned char> buffer(300000);
      for (int step = 0; step < 400; ++step) {
        const std::size_t at = random() % (bytes.size() + 100);
        const std::size_t size = step % 7 == 0 ? random() % buffer.size() : random() % 5000;
        const std::size_t expected = at < bytes.size() ? std::min(size, bytes.size() - at) : 0;
        if (step % 2 == 0) {
          ASSERT_EQ(source->read_at(at, buffer.data(), size), expected) << at << " " << size;
          ASSERT_TRUE(std::equal(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(expected),
                                 bytes.begin() + static_cast<std::ptrdiff_t>(std::min(at, bytes.size()))));
          continue;
        }
        reader.seek(at);
        const int byte = reader.read_byte();
        ASSERT_EQ(byte, at < bytes.size() ? bytes[at] : -1) << at;
        std::size_t available = 0;
        const std::uint8_t* run = reader.peek(available);
        const std::size_t next = std::min(at + 1, bytes.size());
        ASSERT_EQ(available == 0, next == bytes.size()) << at;
        ASSERT_LE(available, bytes.size() - next);
        ASSERT_TRUE(std::equal(run, run + available, bytes.begin() + static_cast<std::ptrdiff_t>(next)));
      }
    }
  }
}

// The size is taken when the file is opened: what a file gains later is
// not read, and a file cut short later is never read as if it were whole:
// read on demand it reads short, mapped its lost bytes read as zeros (past
// its last page through the guard, without a fault) and it says it changed.
TEST(InputFile, StandsForTheBytesItHadWhenOpened) {
  for (FileAccess access : testing::accesses_open_to_cuts()) {
    for (std::size_t size : {6u, 3u * 4096u + 100u}) {
      SCOPED_TRACE(std::to_string(size) + (access == FileAccess::whole ? " mapped" : " on demand"));
      TempDir dir;
      Bytes bytes(size, 'a');
      write_file(dir.file("in"), bytes);
      std::unique_ptr<FileSource> in = FileSource::open(dir.file("in"), access);
      EXPECT_EQ(in->mapped(), access == FileAccess::whole);
      bytes.resize(size + 10, 'b');
      write_file(dir.file("in"), bytes);
      EXPECT_EQ(in->size(), size);
      std::vector<char> buffer(size + 100);
      EXPECT_EQ(in->read_at(0, buffer.data(), buffer.size()), size);
      EXPECT_NO_THROW(in->check_unchanged());

      std::filesystem::resize_file(dir.file("in"), 3);
      if (in->bytes() != nullptr) {
        EXPECT_EQ(in->bytes()[size - 1], 0);  // touched without a crash
        EXPECT_THROW(in->check_unchanged(), Error);
      }
      EXPECT_LT(in->read_at(0, buffer.data(), size), size);
      EXPECT_THROW(source_read_exact(*in, 0, buffer.data(), size), Error);
    }
  }
}

// Appends compared instead of written: equal only when every byte matched
// and the reference had no more; nothing is ever created.
TEST(CompareSink, MatchesOnlyTheReferenceByteForByte) {
  TempDir dir;
  write_file(dir.file("ref"), "reference bytes");
  struct Case {
    std::string written;
    bool matches;
  };
  const Case cases[] = {
      {"reference bytes", true},
      {"reference byteS", false},
      {"reference byte", false},
      {"reference bytes!", false},
      {"", false},
  };
  for (const Case& c : cases) {
    std::unique_ptr<FileSource> reference = FileSource::open(dir.file("ref"));
    CompareSink out(*reference);
    if (!c.written.empty()) {
      out.append(c.written.data(), 1);
      out.append(c.written.data() + 1, c.written.size() - 1);
    }
    out.commit();
    EXPECT_EQ(out.matches(), c.matches) << c.written;
  }
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"ref"});
}

}  // namespace
}  // namespace quorvanta
