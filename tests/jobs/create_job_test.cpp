// The create job as every front end runs it.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "builder/patch_emitter.h"
#include "job_test_support.h"
#include "jobs/create_job.h"
#include "jobs/job_output.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace quorvanta {
namespace {

using testing::Bytes;
using testing::TempDir;

// The engine's own patch of the two files, with no options: the
// interactive tool's.
Bytes bare_patch(const TempDir& dir) {
  JobInput old_file = input_open(InputSpec::file(dir.file("old.bin")));
  JobInput new_file = input_open(InputSpec::file(dir.file("new.bin")));
  MemorySink patch;
  BuildEvents quiet;
  patch_build(*old_file.source, *new_file.source, old_file.path, new_file.path, patch, quiet);
  return testing::to_bytes(patch.bytes());
}

// Create then apply gives the new file back, whatever the options and
// wherever the patch goes; the options that only change how the work is
// done (verify, the container, where it goes) never change the plain patch,
// and without checksums it is byte for byte the engine's own.
TEST(CreateJob, CreateThenApplyGivesTheNewFileBackWhateverTheOptions) {
  TempDir dir;
  const testing::EditedPair pair = testing::edited_pair({.seed = 5, .old_size = 90000});
  testing::write_pair(dir, pair);
  const Bytes bare = bare_patch(dir);
  const InputSpec old_spec = InputSpec::file(dir.file("old.bin"));
  for (bool checksum : {false, true}) {
    std::optional<Bytes> plain_patch;
    for (PatchContainer container : {PatchContainer::plain, PatchContainer::gzip}) {
      for (bool verify : {false, true}) {
        for (OutputKind kind : {OutputKind::file, OutputKind::memory}) {
          SCOPED_TRACE(std::string(checksum ? "checksums, " : "") + container_name(container) +
                       (verify ? ", verified" : "") + (kind == OutputKind::memory ? ", in memory" : ", to a file"));
          CreateOptions options;
          options.checksum = checksum;
          options.verify = verify;
          options.container = container;
          const OutputSpec out =
              kind == OutputKind::memory ? OutputSpec::memory("(new file)") : OutputSpec::file(dir.file("p"));
          CreateOutcome outcome;
          const Bytes stored =
              testing::create_patch(old_spec, InputSpec::file(dir.file("new.bin")), out, options, &outcome);
          EXPECT_EQ(outcome.stored_size, stored.size());
          // Applied from the stored bytes, which the apply job unpacks.
          const Bytes rebuilt = testing::apply_patch(old_spec, InputSpec::memory(stored.data(), stored.size(), "p"),
                                                     OutputSpec::memory("(new file)"));
          EXPECT_TRUE(rebuilt == pair.new_bytes);
          if (container == PatchContainer::plain) {
            if (!checksum) {
              EXPECT_TRUE(stored == bare);
            }
            if (plain_patch) {
              EXPECT_TRUE(stored == *plain_patch);
            }
            plain_patch = stored;
          }
          std::filesystem::remove(dir.file("p"));
        }
      }
    }
  }
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"new.bin", "old.bin"}));
}

// The index pass takes at most the threads asked for, one when that would
// be fewer than six or the old file is small, and the patch is the same
// whatever it took: the count a run really used, reported by the build.
TEST(CreateJob, TheIndexPassTakesAtMostTheThreadsAskedAndOneBelowSix) {
  TempDir dir;
  // 480,000 positions (stride 1): room for 7 threads of 65,536 positions.
  const testing::EditedPair large = testing::edited_pair({.seed = 6, .old_size = 480000});
  const testing::EditedPair small = testing::edited_pair({.seed = 7, .old_size = 200000});
  struct Case {
    const testing::EditedPair* pair;
    std::uint32_t asked;
    std::uint32_t used;
  };
  const Case cases[] = {{&large, 1, 1}, {&large, 5, 1},    {&large, 6, 6},
                        {&large, 8, 7}, {&large, 1024, 7}, {&small, 8, 1}};
  std::optional<Bytes> first_large;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.pair->old_bytes.size()) + " bytes, -j " + std::to_string(c.asked));
    testing::write_pair(dir, *c.pair);
    CreateOptions options;
    options.threads = c.asked;
    CreateOutcome outcome;
    const Bytes patch =
        testing::create_patch(InputSpec::file(dir.file("old.bin")), InputSpec::file(dir.file("new.bin")),
                              OutputSpec::memory("(new file)"), options, &outcome);
    EXPECT_EQ(outcome.build.index_threads, c.used);
    if (c.pair == &large) {
      if (first_large) {
        EXPECT_TRUE(patch == *first_large);
      }
      first_large = patch;
    }
  }
  // No number asked for: the processor's cores, under the same rule.
  testing::write_pair(dir, large);
  CreateOutcome outcome;
  testing::create_patch(InputSpec::file(dir.file("old.bin")), InputSpec::file(dir.file("new.bin")),
                        OutputSpec::memory("(new file)"), CreateOptions{}, &outcome);
  const std::uint32_t cores = std::max(1u, std::thread::hardware_concurrency());
  EXPECT_EQ(outcome.build.index_threads, cores < 6 ? 1u : std::min(cores, 7u));
}

// The system's reason for a temporary file that can't be made in a folder
// that is not there, where the platform gives one.
#ifdef _WIN32
constexpr int kNoFolderReason = -1;
#else
constexpr int kNoFolderReason = ENOENT;
#endif

// What a job must not read or write is refused by name, with the facts,
// before anything is created.
TEST(CreateJob, RefusesWhatItMustNotReadOrWriteBeforeCreatingAnything) {
  TempDir dir;
  testing::write_pair(dir, testing::edited_pair({.seed = 8, .old_size = 5000}));
  std::filesystem::create_directory(dir.file("folder"));
  testing::write_file(dir.file("p"), "kept");
  const std::string old_path = dir.file("old.bin");
  const std::string new_path = dir.file("new.bin");
  struct Case {
    const char* what;
    CreateRequest request;
    ErrorCode code;
    ErrorDetail detail;
    std::string subject;
    int system_error = 0;  // -1: not looked at
  };
  auto request = [&](const std::string& old_file, const std::string& new_file, const std::string& patch,
                     bool replace = true) {
    return CreateRequest{InputSpec::file(old_file), InputSpec::file(new_file), OutputSpec::file(patch),
                         OutputRules{replace}};
  };
  const std::string missing = dir.file("missing.bin");
  const std::string nul = old_path + std::string(1, '\0') + "x";
  std::vector<Case> cases = {
      {"an old file that is not there", request(missing, new_path, dir.file("q")), ErrorCode::cant_open,
       ErrorDetail::open_failed, missing, ENOENT},
      {"a folder as the new file", request(old_path, dir.file("folder"), dir.file("q")), ErrorCode::cant_open,
       ErrorDetail::input_is_folder, dir.file("folder")},
      {"a name holding a NUL byte", request(nul, new_path, dir.file("q")), ErrorCode::cant_open,
       ErrorDetail::open_failed, nul, EINVAL},
      {"a folder as the patch", request(old_path, new_path, dir.file("folder")), ErrorCode::invalid_argument,
       ErrorDetail::output_is_folder, dir.file("folder")},
      {"the new file, by another name, as the patch", request(old_path, new_path, dir.file("./new.bin")),
       ErrorCode::invalid_argument, ErrorDetail::output_is_input, dir.file("./new.bin")},
      {"a patch that exists, not to be replaced", request(old_path, new_path, dir.file("p"), false),
       ErrorCode::invalid_argument, ErrorDetail::output_exists, dir.file("p")},
      {"a patch in no folder", request(old_path, new_path, dir.file("no-folder/p")), ErrorCode::cant_write,
       ErrorDetail::cant_create_output, dir.file("no-folder/p"), kNoFolderReason},
  };
#ifndef _WIN32
  ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
  cases.push_back({"a FIFO as the old file", request(dir.file("fifo"), new_path, dir.file("q")), ErrorCode::cant_open,
                   ErrorDetail::input_not_regular, dir.file("fifo")});
  cases.push_back({"a FIFO as the patch", request(old_path, new_path, dir.file("fifo")), ErrorCode::invalid_argument,
                   ErrorDetail::output_not_regular, dir.file("fifo")});
#endif
  const std::vector<std::string> before = dir.entries();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::optional<Error> error = testing::error_of([&] { create_open(c.request); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), c.code);
    EXPECT_EQ(error->detail(), c.detail);
    EXPECT_EQ(error->subject(), c.subject);
    if (c.system_error >= 0) {
      EXPECT_EQ(error->system_error(), c.system_error);
    }
    if (c.detail == ErrorDetail::output_is_input) {
      EXPECT_EQ(error->related(), new_path);
    }
    EXPECT_EQ(dir.entries(), before);
  }
  EXPECT_EQ(testing::read_file(dir.file("p")), testing::to_bytes("kept"));
}

// Files with nothing in common: refused when asked, leaving the patch's
// path as it was; otherwise a patch of the new file's bytes.
TEST(CreateJob, FilesWithNothingInCommonAreRefusedOnlyWhenAsked) {
  TempDir dir;
  testing::write_file(dir.file("old.bin"), testing::noise(3000, 9));
  testing::write_file(dir.file("new.bin"), testing::noise(3000, 10));
  testing::write_file(dir.file("p"), "kept");
  for (bool refuse : {true, false}) {
    CreateOptions options;
    options.refuse_unrelated = refuse;
    CreateFiles files = create_open({InputSpec::file(dir.file("old.bin")), InputSpec::file(dir.file("new.bin")),
                                     OutputSpec::file(dir.file("p")), OutputRules{}});
    JobEvents quiet;
    if (refuse) {
      const std::optional<Error> error = testing::error_of([&] { create_run(files, options, quiet); });
      ASSERT_TRUE(error);
      EXPECT_EQ(error->detail(), ErrorDetail::nothing_in_common);
      files = CreateFiles{};
      EXPECT_EQ(testing::read_file(dir.file("p")), testing::to_bytes("kept"));
      EXPECT_EQ(dir.entries(), (std::vector<std::string>{"new.bin", "old.bin", "p"}));
    } else {
      EXPECT_EQ(create_run(files, options, quiet).build.copy_count, 0u);
    }
  }
}

}  // namespace
}  // namespace quorvanta
