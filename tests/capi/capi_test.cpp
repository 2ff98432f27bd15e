// The C library as an updater uses it: only through quorvanta.h, linked
// with the shared library.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "hostile_patches.h"
#include "progress_log.h"
#include "quorvanta.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

extern "C" int quorvanta_header_check_c(void);
extern "C" int quorvanta_header_use_c(const char* folder);

namespace quorvanta {
namespace {

using testing::Bytes;
using testing::expect_sound_progress;
using testing::log_progress;
using testing::ProgressLog;
using testing::read_file;
using testing::TempDir;
using testing::to_bytes;
using testing::write_file;

Bytes random_bytes(std::uint32_t seed, std::size_t size) {
  std::mt19937 random(seed);
  Bytes bytes(size);
  for (auto& byte : bytes) byte = static_cast<unsigned char>(random());
  return bytes;
}

Bytes slice(const Bytes& bytes, std::size_t from, std::size_t to) {
  return Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(from), bytes.begin() + static_cast<std::ptrdiff_t>(to));
}

Bytes joined(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// An old file and a new one made of moved and kept pieces of it, with
// `inserted` (new bytes, carried as a literal record) in the middle.
struct Pair {
  Bytes old_bytes;
  Bytes inserted;
  Bytes new_bytes;
};

Pair edited_pair(std::uint32_t seed, std::size_t size) {
  Pair pair;
  pair.old_bytes = random_bytes(seed, size);
  pair.inserted = random_bytes(seed + 1, 300);
  const std::size_t third = size / 3;
  pair.new_bytes = joined({slice(pair.old_bytes, 0, third), pair.inserted, slice(pair.old_bytes, 2 * third, size),
                           slice(pair.old_bytes, third, third + third / 2)});
  return pair;
}

// `quorvanta ARGS...` in `folder`, as a script runs it.
testing::ProgramRun run_quorvanta(const std::vector<std::string>& args, const std::string& folder) {
  std::vector<std::string> argv{testing::program_path("quorvanta")};
  argv.insert(argv.end(), args.begin(), args.end());
  testing::ChildOptions options;
  options.folder = folder;
  return testing::run_program(argv, {}, options);
}

qv_options options_with(int checksum, int verify = 1, int threads = 0) {
  qv_options options;
  qv_options_init(&options);
  options.checksum = checksum;
  options.verify = verify;
  options.threads = threads;
  return options;
}

// Calls qv_apply_buffer; the new bytes, or none with the error in `err`.
std::optional<Bytes> apply_in_memory(const Bytes& old_bytes, const Bytes& patch, qv_error& err,
                                     const qv_options* options = nullptr) {
  void* data = reinterpret_cast<void*>(1);
  size_t size = 1;
  int code =
      qv_apply_buffer(old_bytes.data(), old_bytes.size(), patch.data(), patch.size(), &data, &size, options, &err);
  EXPECT_EQ(code, err.code);
  if (code != QV_OK) {
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(size, 0u);
    return std::nullopt;
  }
  EXPECT_NE(data, nullptr);
  Bytes bytes(static_cast<unsigned char*>(data), static_cast<unsigned char*>(data) + size);
  qv_free(data);
  return bytes;
}

// A message as the contract gives it: one line, no line end.
void expect_one_line(const qv_error& err) {
  std::string message = err.message;
  EXPECT_FALSE(message.empty());
  EXPECT_EQ(message.find('\n'), std::string::npos) << message;
  EXPECT_EQ(message.find('\r'), std::string::npos) << message;
}

TEST(LibraryHeader, CompilesAsCAndDeclaresTheDocumentedDefaults) {
  EXPECT_EQ(quorvanta_header_check_c(), 1);
  EXPECT_STREQ(qv_version(), QUORVANTA_TEST_VERSION);
}

// A C program built against the header calls every function it declares,
// each doing what it promises.
TEST(LibraryHeader, ACProgramUsesEveryFunction) {
  TempDir dir;
  const Bytes old_bytes = random_bytes(3, 16);
  write_file(dir.file("old.bin"), old_bytes);
  EXPECT_EQ(quorvanta_header_use_c(dir.path().string().c_str()), 1);
  EXPECT_EQ(read_file(dir.file("new.bin")), old_bytes);
  EXPECT_EQ(read_file(dir.file("rebuilt.bin")), old_bytes);
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"new.bin", "old.bin", "p.patch", "rebuilt.bin"}));
}

// Create then apply gives the new file back, through files and in memory,
// with every combination of the options; the options that only change how
// the work is done (verify, threads) never change the patch. The old file
// is large enough for the index pass to share its work: asked for 8
// threads, it takes 7 (the job layer's tests assert the count a run used).
TEST(LibraryRoundTrip, CreateThenApplyGivesTheNewFileBackWhateverTheOptions) {
  TempDir dir;
  Pair pair = edited_pair(11, 480000);
  write_file(dir.file("old.bin"), pair.old_bytes);
  write_file(dir.file("new.bin"), pair.new_bytes);
  for (int checksum : {0, 1}) {
    std::optional<Bytes> first_patch;
    for (int verify : {0, 1}) {
      for (int threads : {0, 1, 8}) {
        SCOPED_TRACE("checksum " + std::to_string(checksum) + ", verify " + std::to_string(verify) + ", threads " +
                     std::to_string(threads));
        qv_options options = options_with(checksum, verify, threads);
        qv_error err;
        ASSERT_EQ(qv_create_file(dir.file("old.bin").c_str(), dir.file("new.bin").c_str(),
                                 dir.file("out.patch").c_str(), &options, &err),
                  QV_OK)
            << err.message;
        EXPECT_STREQ(err.message, "");
        Bytes patch = read_file(dir.file("out.patch"));
        if (first_patch) {
          EXPECT_EQ(patch, *first_patch);
        }
        first_patch = patch;

        ASSERT_EQ(qv_apply_file(dir.file("old.bin").c_str(), dir.file("out.patch").c_str(),
                                dir.file("rebuilt.bin").c_str(), &options, &err),
                  QV_OK)
            << err.message;
        EXPECT_EQ(read_file(dir.file("rebuilt.bin")), pair.new_bytes);
        EXPECT_EQ(apply_in_memory(pair.old_bytes, patch, err, &options), pair.new_bytes) << err.message;
      }
    }
  }
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"new.bin", "old.bin", "out.patch", "rebuilt.bin"}));
}

// The library's options make the patch the tool's options make, byte for
// byte, and the library applies it from a file and from memory: the
// default, --best, the two containers and both together.
TEST(LibraryRoundTrip, MakesTheCommandLineToolsPatch) {
  TempDir dir;
  Pair pair = edited_pair(12, 100000);
  write_file(dir.file("old.bin"), pair.old_bytes);
  write_file(dir.file("new.bin"), pair.new_bytes);
  struct Case {
    std::vector<std::string> tool_options;
    int gzip;
    int xz;
    int best;
  };
  const Case cases[] = {
      {{}, 0, 0, 0}, {{"-z"}, 1, 0, 0}, {{"--xz"}, 0, 1, 0}, {{"--best"}, 0, 0, 1}, {{"--best", "--xz"}, 0, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("gzip " + std::to_string(c.gzip) + ", xz " + std::to_string(c.xz) + ", best " +
                 std::to_string(c.best));
    qv_options options;
    qv_options_init(&options);
    options.gzip = c.gzip;
    options.xz = c.xz;
    options.best = c.best;
    qv_error err;
    ASSERT_EQ(qv_create_file(dir.file("old.bin").c_str(), dir.file("new.bin").c_str(),
                             dir.file("library.patch").c_str(), &options, &err),
              QV_OK)
        << err.message;
    std::vector<std::string> args = {"create", "-qf"};
    args.insert(args.end(), c.tool_options.begin(), c.tool_options.end());
    args.insert(args.end(), {"old.bin", "new.bin", "tool.patch"});
    testing::ProgramRun run = run_quorvanta(args, dir.path().string());
    ASSERT_EQ(run.status, 0) << run.errors;
    const Bytes patch = read_file(dir.file("library.patch"));
    EXPECT_EQ(patch, read_file(dir.file("tool.patch")));
    ASSERT_EQ(qv_apply_file(dir.file("old.bin").c_str(), dir.file("library.patch").c_str(),
                            dir.file("rebuilt.bin").c_str(), nullptr, &err),
              QV_OK)
        << err.message;
    EXPECT_EQ(read_file(dir.file("rebuilt.bin")), pair.new_bytes);
    EXPECT_EQ(apply_in_memory(pair.old_bytes, patch, err), pair.new_bytes) << err.message;
  }
}

// An old file that already is the new file (updated before) is no failure:
// QV_ALREADY_UP_TO_DATE with a line that says so, the file left as it is
// when it is the output, copied to any other, in memory too. The example
// updater, run twice, says so the second time and succeeds.
TEST(LibraryUpToDate, AnOldFileThatIsTheNewFileIsUpToDate) {
  TempDir dir;
  Pair pair = edited_pair(16, 70000);
  write_file(dir.file("file.bin"), pair.new_bytes);
  write_file(dir.file("old.bin"), pair.old_bytes);
  write_file(dir.file("new.bin"), pair.new_bytes);
  qv_error err;
  ASSERT_EQ(qv_create_file(dir.file("old.bin").c_str(), dir.file("new.bin").c_str(), dir.file("up.patch").c_str(),
                           nullptr, &err),
            QV_OK)
      << err.message;
  const auto before = std::filesystem::last_write_time(dir.file("file.bin"));
  EXPECT_EQ(qv_apply_file(dir.file("file.bin").c_str(), dir.file("up.patch").c_str(), dir.file("file.bin").c_str(),
                          nullptr, &err),
            QV_ALREADY_UP_TO_DATE);
  EXPECT_EQ(err.code, QV_ALREADY_UP_TO_DATE);
  EXPECT_EQ(std::string(err.message), dir.file("file.bin") + ": already up to date: it is the file this patch makes");
  EXPECT_EQ(std::filesystem::last_write_time(dir.file("file.bin")), before);
  EXPECT_EQ(qv_apply_file(dir.file("file.bin").c_str(), dir.file("up.patch").c_str(), dir.file("copy.bin").c_str(),
                          nullptr, nullptr),
            QV_ALREADY_UP_TO_DATE);
  EXPECT_EQ(read_file(dir.file("copy.bin")), pair.new_bytes);
  const Bytes patch = read_file(dir.file("up.patch"));
  void* data = nullptr;
  size_t size = 0;
  EXPECT_EQ(qv_apply_buffer(pair.new_bytes.data(), pair.new_bytes.size(), patch.data(), patch.size(), &data, &size,
                            nullptr, &err),
            QV_ALREADY_UP_TO_DATE);
  EXPECT_EQ(std::string(err.message), "(old file): already up to date: it is the file this patch makes");
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(Bytes(static_cast<unsigned char*>(data), static_cast<unsigned char*>(data) + size), pair.new_bytes);
  qv_free(data);

  const std::string updater = testing::program_path("example_updater");
  write_file(dir.file("target.bin"), pair.old_bytes);
  testing::ProgramRun first = testing::run_program({updater, dir.file("target.bin"), dir.file("up.patch")});
  EXPECT_EQ(first.status, 0) << first.errors;
  testing::ProgramRun second = testing::run_program({updater, dir.file("target.bin"), dir.file("up.patch")});
  EXPECT_EQ(second.status, 0) << second.errors;
  EXPECT_EQ(second.output, dir.file("target.bin") + " is already up to date with " + dir.file("up.patch") + "\n");
  EXPECT_EQ(read_file(dir.file("target.bin")), pair.new_bytes);
  EXPECT_EQ(dir.entries(),
            (std::vector<std::string>{"copy.bin", "file.bin", "new.bin", "old.bin", "target.bin", "up.patch"}));
}

constexpr const char* kPrevious = "what stood here before";

// The example programs as a user runs them: the updater brings a file up to
// date in place; stream_apply rebuilds a gzip patch read from a pipe, and
// refuses a damaged one, leaving the file it was to write as it was.
TEST(LibraryExamples, TheUpdaterAndThePipedApplyRebuildTheNewFile) {
  TempDir dir;
  Pair pair = edited_pair(14, 300000);
  write_file(dir.file("old.bin"), pair.old_bytes);
  write_file(dir.file("new.bin"), pair.new_bytes);
  qv_options options;
  qv_options_init(&options);
  options.gzip = 1;
  qv_error err;
  ASSERT_EQ(qv_create_file(dir.file("old.bin").c_str(), dir.file("new.bin").c_str(), dir.file("up.patch").c_str(),
                           &options, &err),
            QV_OK)
      << err.message;
  const Bytes patch = read_file(dir.file("up.patch"));
  const std::string piped(patch.begin(), patch.end());
  testing::ChildOptions in_dir;
  in_dir.folder = dir.path().string();
  testing::ProgramRun run =
      testing::run_program({testing::program_path("example_stream_apply"), "old.bin", "streamed.bin"}, piped, in_dir);
  ASSERT_EQ(run.status, 0) << run.errors;
  EXPECT_EQ(read_file(dir.file("streamed.bin")), pair.new_bytes);

  write_file(dir.file("streamed.bin"), std::string(kPrevious));
  run = testing::run_program({testing::program_path("example_stream_apply"), "old.bin", "streamed.bin"},
                             piped.substr(0, piped.size() - 9), in_dir);
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.errors.find("(patch): damaged"), std::string::npos) << run.errors;
  EXPECT_EQ(read_file(dir.file("streamed.bin")), to_bytes(kPrevious));

  run = testing::run_program({testing::program_path("example_updater"), "old.bin", "up.patch"}, {}, in_dir);
  ASSERT_EQ(run.status, 0) << run.errors;
  EXPECT_EQ(read_file(dir.file("old.bin")), pair.new_bytes);
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"new.bin", "old.bin", "streamed.bin", "up.patch"}));
}

// With `whole_file`, two unrelated files and an empty new file get the
// patch `quorvanta create` writes for them (the whole new file as one
// literal record), plain or compressed, and it rebuilds the new file.
TEST(LibraryRoundTrip, WholeFileWritesTheToolsPatchOfUnrelatedAndEmptyFiles) {
  TempDir dir;
  write_file(dir.file("old.bin"), random_bytes(91, 50000));
  write_file(dir.file("other.bin"), random_bytes(92, 40000));
  write_file(dir.file("empty.bin"), Bytes{});
  for (const char* new_name : {"other.bin", "empty.bin"}) {
    for (int gzip : {0, 1}) {
      SCOPED_TRACE(std::string(new_name) + (gzip != 0 ? ", gzip" : ""));
      qv_options options;
      qv_options_init(&options);
      options.whole_file = 1;
      options.gzip = gzip;
      qv_error err;
      ASSERT_EQ(qv_create_file(dir.file("old.bin").c_str(), dir.file(new_name).c_str(),
                               dir.file("library.patch").c_str(), &options, &err),
                QV_OK)
          << err.message;
      std::vector<std::string> args{"create", "-q", "-f", "old.bin", new_name, "tool.patch"};
      if (gzip != 0) args.insert(args.begin() + 1, "-z");
      testing::ProgramRun run = run_quorvanta(args, dir.path().string());
      ASSERT_EQ(run.status, 0) << run.errors;
      EXPECT_EQ(read_file(dir.file("library.patch")), read_file(dir.file("tool.patch")));
      ASSERT_EQ(qv_apply_file(dir.file("old.bin").c_str(), dir.file("library.patch").c_str(),
                              dir.file("rebuilt.bin").c_str(), nullptr, &err),
                QV_OK)
          << err.message;
      EXPECT_EQ(read_file(dir.file("rebuilt.bin")), read_file(dir.file(new_name)));
    }
  }
}

TEST(LibraryRoundTrip, AppliesInPlaceAndEmptyFiles) {
  TempDir dir;
  Pair pair = edited_pair(13, 50000);
  write_file(dir.file("file.bin"), pair.old_bytes);
  write_file(dir.file("new.bin"), pair.new_bytes);
  qv_error err;
  ASSERT_EQ(qv_create_file(dir.file("file.bin").c_str(), dir.file("new.bin").c_str(), dir.file("up.patch").c_str(),
                           nullptr, &err),
            QV_OK)
      << err.message;
  ASSERT_EQ(qv_apply_file(dir.file("file.bin").c_str(), dir.file("up.patch").c_str(), dir.file("file.bin").c_str(),
                          nullptr, &err),
            QV_OK)
      << err.message;
  EXPECT_EQ(read_file(dir.file("file.bin")), pair.new_bytes);
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"file.bin", "new.bin", "up.patch"}));

  // An empty new file has nothing in common with any old file: the library
  // makes no patch of it and leaves nothing behind.
  write_file(dir.file("empty.bin"), Bytes{});
  write_file(dir.file("old.bin"), pair.old_bytes);
  EXPECT_EQ(qv_create_file(dir.file("old.bin").c_str(), dir.file("empty.bin").c_str(), dir.file("empty.patch").c_str(),
                           nullptr, &err),
            QV_ERROR_NOTHING_IN_COMMON)
      << err.message;
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"empty.bin", "file.bin", "new.bin", "old.bin", "up.patch"}));
  // The tool's patch of it (its trailer alone) rebuilds the empty file,
  // through a file and in memory, where a block is still given to release.
  testing::ProgramRun run = run_quorvanta({"create", "-q", "old.bin", "empty.bin", "empty.patch"}, dir.path().string());
  ASSERT_EQ(run.status, 0) << run.errors;
  ASSERT_EQ(qv_apply_file(dir.file("old.bin").c_str(), dir.file("empty.patch").c_str(), dir.file("rebuilt.bin").c_str(),
                          nullptr, &err),
            QV_OK)
      << err.message;
  EXPECT_EQ(read_file(dir.file("rebuilt.bin")), Bytes{});
  EXPECT_EQ(apply_in_memory(pair.old_bytes, read_file(dir.file("empty.patch")), err), Bytes{}) << err.message;
}

// One failure of a whole job. The files are named within the case's
// folder; for create they are OLD NEW PATCH, for apply OLD PATCH NEW.
struct FailureCase {
  const char* name;
  enum Job { create, apply } job;
  const char* first;
  const char* second;
  const char* third;
  int code;
  std::function<void(const TempDir&)> prepare;
  // The message, where the tool has no failure to compare with; otherwise
  // it is the tool's for the same job.
  const char* message = nullptr;
};

// A checksummed patch of a pair in `dir` (old.bin, new.bin, good.patch);
// returns the pair.
Pair prepare_patch(const TempDir& dir) {
  Pair pair = edited_pair(21, 60000);
  write_file(dir.file("old.bin"), pair.old_bytes);
  write_file(dir.file("new.bin"), pair.new_bytes);
  write_file(dir.file("out.bin"), std::string(kPrevious));
  qv_error err;
  EXPECT_EQ(qv_create_file(dir.file("old.bin").c_str(), dir.file("new.bin").c_str(), dir.file("good.patch").c_str(),
                           nullptr, &err),
            QV_OK)
      << err.message;
  return pair;
}

void prepare_inputs(const TempDir& dir) {
  Pair pair = edited_pair(22, 60000);
  write_file(dir.file("old.bin"), pair.old_bytes);
  write_file(dir.file("new.bin"), pair.new_bytes);
  write_file(dir.file("out.patch"), std::string(kPrevious));
}

void write_sparse(const std::string& path, std::uintmax_t size) {
  write_file(path, Bytes{});
  std::filesystem::resize_file(path, size);
}

const std::vector<FailureCase>& failure_cases() {
  static const std::vector<FailureCase> cases = {
      {"create_old_missing", FailureCase::create, "missing.bin", "new.bin", "out.patch", QV_ERROR_CANT_OPEN,
       prepare_inputs},
      {"create_new_missing", FailureCase::create, "old.bin", "missing.bin", "out.patch", QV_ERROR_CANT_OPEN,
       prepare_inputs},
      {"create_patch_folder_missing", FailureCase::create, "old.bin", "new.bin", "no-such-folder/out.patch",
       QV_ERROR_CANT_WRITE, prepare_inputs},
      // The tool writes a patch of literal bytes here (unless asked not to).
      {"create_unrelated_files", FailureCase::create, "old.bin", "other.bin", "out.patch", QV_ERROR_NOTHING_IN_COMMON,
       [](const TempDir& dir) {
         prepare_inputs(dir);
         write_file(dir.file("other.bin"), random_bytes(99, 60000));
       },
       "the files have nothing in common; no patch was written"},
      {"create_old_of_2_gib", FailureCase::create, "huge.bin", "new.bin", "out.patch", QV_ERROR_TOO_BIG,
       [](const TempDir& dir) {
         prepare_inputs(dir);
         write_sparse(dir.file("huge.bin"), 0x80000000u);
       }},
      {"create_patch_over_an_input", FailureCase::create, "old.bin", "new.bin", "old.bin", QV_ERROR_INVALID_ARGUMENT,
       prepare_inputs},
      {"apply_patch_missing", FailureCase::apply, "old.bin", "missing.patch", "out.bin", QV_ERROR_CANT_OPEN,
       prepare_patch},
      {"apply_not_a_patch", FailureCase::apply, "old.bin", "text.patch", "out.bin", QV_ERROR_NOT_A_PATCH,
       [](const TempDir& dir) {
         prepare_patch(dir);
         write_file(dir.file("text.patch"), std::string("just some text, no trailer\n"));
       }},
      {"apply_records_cut_short", FailureCase::apply, "old.bin", "cut.patch", "out.bin", QV_ERROR_DAMAGED,
       [](const TempDir& dir) {
         prepare_patch(dir);
         Bytes patch = read_file(dir.file("good.patch"));
         // The trailer is kept; the records lose their last bytes.
         const std::size_t trailer =
             static_cast<std::size_t>(std::atoi(reinterpret_cast<const char*>(patch.data() + patch.size() - 5))) + 5;
         Bytes cut =
             joined({slice(patch, 0, patch.size() - trailer - 3), slice(patch, patch.size() - trailer, patch.size())});
         write_file(dir.file("cut.patch"), cut);
       }},
      {"apply_literal_byte_changed", FailureCase::apply, "old.bin", "changed.patch", "out.bin", QV_ERROR_DAMAGED,
       [](const TempDir& dir) {
         Pair pair = prepare_patch(dir);
         Bytes patch = read_file(dir.file("good.patch"));
         auto at = std::search(patch.begin(), patch.end(), pair.inserted.begin(), pair.inserted.begin() + 32);
         ASSERT_NE(at, patch.end());
         at[10] ^= 0x40;
         write_file(dir.file("changed.patch"), patch);
       }},
      {"apply_old_of_another_size", FailureCase::apply, "short.bin", "good.patch", "out.bin", QV_ERROR_WRONG_OLD_FILE,
       [](const TempDir& dir) {
         Pair pair = prepare_patch(dir);
         write_file(dir.file("short.bin"), slice(pair.old_bytes, 0, pair.old_bytes.size() - 1));
       }},
      {"apply_old_changed_at_its_size", FailureCase::apply, "changed.bin", "good.patch", "out.bin",
       QV_ERROR_WRONG_OLD_FILE,
       [](const TempDir& dir) {
         Pair pair = prepare_patch(dir);
         pair.old_bytes[pair.old_bytes.size() / 2] ^= 1;
         write_file(dir.file("changed.bin"), pair.old_bytes);
       }},
      {"apply_patch_of_2_gib", FailureCase::apply, "old.bin", "huge.patch", "out.bin", QV_ERROR_TOO_BIG,
       [](const TempDir& dir) {
         prepare_patch(dir);
         write_sparse(dir.file("huge.patch"), 0x80000000u);
       }},
      {"apply_new_over_the_patch", FailureCase::apply, "old.bin", "good.patch", "good.patch", QV_ERROR_INVALID_ARGUMENT,
       prepare_patch},
      {"apply_new_folder_missing", FailureCase::apply, "old.bin", "good.patch", "no-such-folder/out.bin",
       QV_ERROR_CANT_WRITE, prepare_patch},
  };
  return cases;
}

void PrintTo(const FailureCase& c, std::ostream* out) { *out << c.name; }

class LibraryFailure : public ::testing::TestWithParam<FailureCase> {};

// What the command-line tool prints for a failure, as the library words it:
// the same text, as one line without the program's name.
std::string tool_message_as_one_line(std::string text) {
  while (!text.empty() && (text.front() == '\n' || text.front() == '\r')) text.erase(0, 1);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  std::replace(text.begin(), text.end(), '\n', ' ');
  constexpr std::string_view kProgram = "quorvanta: ";
  if (text.starts_with(kProgram)) text.erase(0, kProgram.size());
  return text;
}

// Each failure: its code, the tool's message for it, the output path as it
// was and nothing left behind.
TEST_P(LibraryFailure, HasItsCodeAndTheToolsMessageAndChangesNothing) {
  const FailureCase& c = GetParam();
  TempDir dir;
  c.prepare(dir);
  const std::string output = dir.file(c.third);
  const bool output_existed = std::filesystem::exists(output);
  const Bytes output_before = output_existed ? read_file(output) : Bytes{};
  const std::vector<std::string> entries_before = dir.entries();

  qv_error err;
  const int code =
      c.job == FailureCase::create
          ? qv_create_file(dir.file(c.first).c_str(), dir.file(c.second).c_str(), output.c_str(), nullptr, &err)
          : qv_apply_file(dir.file(c.first).c_str(), dir.file(c.second).c_str(), output.c_str(), nullptr, &err);
  EXPECT_EQ(code, c.code) << err.message;
  EXPECT_EQ(err.code, code);
  expect_one_line(err);
  EXPECT_EQ(dir.entries(), entries_before);
  if (output_existed) {
    EXPECT_EQ(read_file(output), output_before);
  }

  if (c.message != nullptr) {
    EXPECT_STREQ(err.message, c.message);
    return;
  }
  // The same job by the command-line tool, whose arguments are OLD NEW
  // PATCH for both commands.
  std::vector<std::string> args =
      c.job == FailureCase::create
          ? std::vector<std::string>{"create",           "-q",  "-f", "--checksum", "--", dir.file(c.first),
                                     dir.file(c.second), output}
          : std::vector<std::string>{"apply", "-q", "-f", "--", dir.file(c.first), output, dir.file(c.second)};
  testing::ProgramRun run = run_quorvanta(args, dir.path().string());
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(err.message, tool_message_as_one_line(run.errors));
}

INSTANTIATE_TEST_SUITE_P(Cases, LibraryFailure, ::testing::ValuesIn(failure_cases()),
                         [](const ::testing::TestParamInfo<FailureCase>& param_info) { return param_info.param.name; });

// Mistakes of the caller are refused with a code and a message, not a crash.
TEST(LibraryArguments, MistakesAreRefusedAndErrMayBeNull) {
  TempDir dir;
  write_file(dir.file("a.bin"), random_bytes(1, 1000));
  qv_options negative_threads = options_with(1);
  negative_threads.threads = -1;
  qv_options two_containers = options_with(1);
  two_containers.gzip = 1;
  two_containers.xz = 1;
  void* data = nullptr;
  size_t size = 0;
  const unsigned char byte = 0;
  const std::string a = dir.file("a.bin");
  const std::string b = dir.file("b.bin");
  struct Mistake {
    const char* name;
    std::function<int(qv_error*)> call;
  };
  const std::vector<Mistake> mistakes = {
      {"create without an old path",
       [&](qv_error* e) { return qv_create_file(nullptr, a.c_str(), b.c_str(), nullptr, e); }},
      {"create with an empty new path",
       [&](qv_error* e) { return qv_create_file(a.c_str(), "", b.c_str(), nullptr, e); }},
      {"create without a patch path",
       [&](qv_error* e) { return qv_create_file(a.c_str(), a.c_str(), nullptr, nullptr, e); }},
      {"apply without a patch path",
       [&](qv_error* e) { return qv_apply_file(a.c_str(), nullptr, b.c_str(), nullptr, e); }},
      {"apply without a new path",
       [&](qv_error* e) { return qv_apply_file(a.c_str(), a.c_str(), nullptr, nullptr, e); }},
      {"negative threads",
       [&](qv_error* e) { return qv_apply_file(a.c_str(), a.c_str(), b.c_str(), &negative_threads, e); }},
      {"create with gzip and xz both",
       [&](qv_error* e) { return qv_create_file(a.c_str(), a.c_str(), b.c_str(), &two_containers, e); }},
      {"buffer: old bytes NULL",
       [&](qv_error* e) { return qv_apply_buffer(nullptr, 5, &byte, 1, &data, &size, nullptr, e); }},
      {"buffer: patch NULL",
       [&](qv_error* e) { return qv_apply_buffer(&byte, 1, nullptr, 5, &data, &size, nullptr, e); }},
      {"buffer: no place for the result",
       [&](qv_error* e) { return qv_apply_buffer(&byte, 1, &byte, 1, nullptr, &size, nullptr, e); }},
      {"buffer: no place for the size",
       [&](qv_error* e) { return qv_apply_buffer(&byte, 1, &byte, 1, &data, nullptr, nullptr, e); }},
  };
  for (const Mistake& mistake : mistakes) {
    SCOPED_TRACE(mistake.name);
    qv_error err;
    EXPECT_EQ(mistake.call(&err), QV_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(err.code, QV_ERROR_INVALID_ARGUMENT);
    expect_one_line(err);
    EXPECT_EQ(mistake.call(nullptr), QV_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(data, nullptr);
  }
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"a.bin"});
}

// A message longer than the field ends in "..." and is cut between two
// characters, never inside one.
TEST(LibraryArguments, ALongMessageIsCutAtACharacter) {
  std::string path = "/no-such-folder/";
  for (int i = 0; i < 700; ++i) path += "\xC3\xA9";  // é
  for (std::size_t shift = 0; shift < 3; ++shift) {
    qv_error err;
    std::string shifted = path + std::string(shift, 'x') + ".bin";
    ASSERT_EQ(qv_apply_file(shifted.c_str(), shifted.c_str(), "/no-such-folder/out", nullptr, &err),
              QV_ERROR_CANT_OPEN);
    std::string message = err.message;
    EXPECT_LE(message.size(), sizeof err.message - 1);
    ASSERT_TRUE(message.ends_with("...")) << message;
    std::string kept = message.substr(0, message.size() - 3);
    std::size_t continuation_bytes = 0;
    while (continuation_bytes < kept.size() &&
           (static_cast<unsigned char>(kept[kept.size() - 1 - continuation_bytes]) & 0xC0) == 0x80) {
      ++continuation_bytes;
    }
    // Only the last of é's two bytes may end the kept text.
    EXPECT_LE(continuation_bytes, 1u);
    if (continuation_bytes == 1) {
      EXPECT_EQ(static_cast<unsigned char>(kept[kept.size() - 2]), 0xC3);
    }
  }
}

// Every cut of a patch is refused, with nothing written: the whole file cut
// at every length (the trailer is lost), and the records cut at every
// length in front of an intact trailer (the recorded checksums catch a cut
// that falls between two records).
TEST(LibraryDamage, EveryCutOfAPatchIsRefusedAndWritesNothing) {
  TempDir dir;
  Pair pair = edited_pair(31, 3000);
  write_file(dir.file("old.bin"), pair.old_bytes);
  write_file(dir.file("new.bin"), pair.new_bytes);
  write_file(dir.file("out.bin"), std::string(kPrevious));
  qv_error err;
  ASSERT_EQ(qv_create_file(dir.file("old.bin").c_str(), dir.file("new.bin").c_str(), dir.file("good.patch").c_str(),
                           nullptr, &err),
            QV_OK)
      << err.message;
  const Bytes patch = read_file(dir.file("good.patch"));
  const std::size_t trailer =
      static_cast<std::size_t>(std::atoi(reinterpret_cast<const char*>(patch.data() + patch.size() - 5))) + 5;
  ASSERT_LT(trailer, patch.size());
  const Bytes trailer_bytes = slice(patch, patch.size() - trailer, patch.size());

  std::vector<Bytes> damaged;
  for (std::size_t length = 0; length < patch.size(); ++length) damaged.push_back(slice(patch, 0, length));
  for (std::size_t length = 0; length < patch.size() - trailer; ++length) {
    damaged.push_back(joined({slice(patch, 0, length), trailer_bytes}));
  }
  const std::vector<std::string> entries = dir.entries();
  for (std::size_t i = 0; i < damaged.size(); ++i) {
    SCOPED_TRACE("damaged patch " + std::to_string(i) + " of " + std::to_string(damaged[i].size()) + " bytes");
    EXPECT_FALSE(apply_in_memory(pair.old_bytes, damaged[i], err));
    EXPECT_TRUE(err.code == QV_ERROR_NOT_A_PATCH || err.code == QV_ERROR_DAMAGED) << err.message;
    write_file(dir.file("bad.patch"), damaged[i]);
    EXPECT_NE(qv_apply_file(dir.file("old.bin").c_str(), dir.file("bad.patch").c_str(), dir.file("out.bin").c_str(),
                            nullptr, &err),
              QV_OK);
    std::filesystem::remove(dir.file("bad.patch"));
    EXPECT_EQ(read_file(dir.file("out.bin")), to_bytes(kPrevious));
    ASSERT_EQ(dir.entries(), entries);
  }
}

// Hostile patches for the buffer API (the sanitizer build runs this too):
// crafted ones that ask for what no patch made from real files asks, and
// seeded random changes of a real one. Each is refused or rebuilds
// something, never reads outside what it was given, and never allocates
// what a length read from the patch claims.
TEST(LibraryHostile, TheBufferApiSurvivesHostilePatches) {
  const Bytes old_bytes = random_bytes(41, 70000);
  for (const testing::CraftedPatch& c : testing::hostile_patches()) {
    SCOPED_TRACE(c.name);
    qv_error err;
    EXPECT_FALSE(apply_in_memory(old_bytes, c.patch, err));
    EXPECT_NE(err.code, QV_OK);
    expect_one_line(err);
  }

  // Seeded changes of a real patch: a few bytes overwritten, anywhere.
  Pair pair = edited_pair(42, 20000);
  TempDir dir;
  write_file(dir.file("old.bin"), pair.old_bytes);
  write_file(dir.file("new.bin"), pair.new_bytes);
  qv_options plain = options_with(0);
  qv_error err;
  ASSERT_EQ(qv_create_file(dir.file("old.bin").c_str(), dir.file("new.bin").c_str(), dir.file("good.patch").c_str(),
                           &plain, &err),
            QV_OK)
      << err.message;
  const Bytes patch = read_file(dir.file("good.patch"));
  for (std::uint32_t seed = 1; seed <= 3000; ++seed) {
    std::mt19937 random(seed);
    Bytes changed = patch;
    const unsigned changes = 1 + random() % 4;
    for (unsigned i = 0; i < changes; ++i) changed[random() % changed.size()] = static_cast<unsigned char>(random());
    std::optional<Bytes> result = apply_in_memory(pair.old_bytes, changed, err);
    if (!result) {
      expect_one_line(err);
    } else {
      EXPECT_LT(result->size(), 0x80000000u);
    }
    if (::testing::Test::HasFailure()) FAIL() << "seed " << seed;
  }
}

// Calls on different files at the same time give what each gives alone.
TEST(LibraryThreads, CallsOnDifferentFilesAtOnceGiveWhatEachGivesAlone) {
  constexpr std::size_t kJobs = 6;
  TempDir dir;
  std::vector<Pair> pairs;
  std::vector<Bytes> alone;
  for (std::size_t job = 0; job < kJobs; ++job) {
    pairs.push_back(edited_pair(static_cast<std::uint32_t>(50 + job), 150000));
    const std::string prefix = dir.file("job" + std::to_string(job));
    write_file(prefix + ".old", pairs.back().old_bytes);
    write_file(prefix + ".new", pairs.back().new_bytes);
    qv_error err;
    ASSERT_EQ(qv_create_file((prefix + ".old").c_str(), (prefix + ".new").c_str(), (prefix + ".alone").c_str(), nullptr,
                             &err),
              QV_OK)
        << err.message;
    alone.push_back(read_file(prefix + ".alone"));
  }
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (std::size_t job = 0; job < kJobs; ++job) {
    threads.emplace_back([&, job] {
      const std::string prefix = dir.file("job" + std::to_string(job));
      for (int round = 0; round < 3; ++round) {
        qv_error err;
        bool ok = qv_create_file((prefix + ".old").c_str(), (prefix + ".new").c_str(), (prefix + ".patch").c_str(),
                                 nullptr, &err) == QV_OK &&
                  qv_apply_file((prefix + ".old").c_str(), (prefix + ".patch").c_str(), (prefix + ".out").c_str(),
                                nullptr, &err) == QV_OK;
        void* data = nullptr;
        size_t size = 0;
        ok = ok && qv_apply_buffer(pairs[job].old_bytes.data(), pairs[job].old_bytes.size(), alone[job].data(),
                                   alone[job].size(), &data, &size, nullptr, &err) == QV_OK;
        ok = ok && size == pairs[job].new_bytes.size() && std::memcmp(data, pairs[job].new_bytes.data(), size) == 0;
        qv_free(data);
        if (!ok) ++failures;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  for (std::size_t job = 0; job < kJobs; ++job) {
    const std::string prefix = dir.file("job" + std::to_string(job));
    EXPECT_EQ(read_file(prefix + ".patch"), alone[job]) << "job " << job;
    EXPECT_EQ(read_file(prefix + ".out"), pairs[job].new_bytes) << "job " << job;
  }
}

TEST(LibraryProgress, RisesToTheTotalOnTheCallingThread) {
  TempDir dir;
  Pair pair = edited_pair(61, 400000);
  write_file(dir.file("old.bin"), pair.old_bytes);
  write_file(dir.file("new.bin"), pair.new_bytes);
  for (const char* job : {"create", "apply", "buffer"}) {
    SCOPED_TRACE(job);
    ProgressLog log;
    qv_options options = options_with(1);
    options.progress = log_progress;
    options.user = &log;
    qv_error err;
    int code = QV_OK;
    if (std::string(job) == "create") {
      code = qv_create_file(dir.file("old.bin").c_str(), dir.file("new.bin").c_str(), dir.file("p.patch").c_str(),
                            &options, &err);
    } else if (std::string(job) == "apply") {
      code = qv_apply_file(dir.file("old.bin").c_str(), dir.file("p.patch").c_str(), dir.file("out.bin").c_str(),
                           &options, &err);
    } else {
      code = apply_in_memory(pair.old_bytes, read_file(dir.file("p.patch")), err, &options) ? QV_OK : err.code;
    }
    ASSERT_EQ(code, QV_OK) << err.message;
    if (std::string(job) == "create") {
      expect_sound_progress(log, {QV_PHASE_INDEX, QV_PHASE_MATCH, QV_PHASE_CHECK, QV_PHASE_SAVE});
    } else {
      expect_sound_progress(log, {QV_PHASE_APPLY, QV_PHASE_SAVE});
    }
  }
}

}  // namespace
}  // namespace quorvanta
