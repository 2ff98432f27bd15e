// An old file rewritten in place, at the same size, while a patch is applied
// to it: by the time its bytes are copied it is no longer the file whose
// size and CRC-32 were found as recorded, and what the records rebuild is
// not what the patch records. Every front end names the old file as having
// changed, never the patch, and saves nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cli/cli_commands.h"
#include "cli/cli_console.h"
#include "cli/cli_options.h"
#include "common/file_faults.h"
#include "common/output_file.h"
#include "quorvanta.h"
#include "script_flow.h"
#include "support/edited_pair.h"
#include "support/fake_console.h"
#include "support/temp_dir.h"

namespace quorvanta {
namespace {

using testing::Bytes;
using testing::FakeConsole;
using testing::ProcessEnded;
using testing::TempDir;

// Long runs in common, so the result is written while copies are still to
// come: the first bytes that reach the output are followed by copies of a
// changed file.
const testing::EditedPair& the_pair() {
  static const testing::EditedPair pair = testing::edited_pair({.seed = 25, .old_size = 2 * 1024 * 1024, .edits = 4});
  return pair;
}

// Inverts every byte of the old file, in place, at the first write of the
// output: after the apply found the old file as the patch records it and
// before it has copied all it needs from it.
class OldFileRewrittenMidApply {
 public:
  OldFileRewrittenMidApply(std::string old_path, std::string output_path) : faults_(hook) {
    old_path_ = std::move(old_path);
    output_path_ = std::move(output_path);
    done_ = false;
  }
  bool done() const { return done_; }

 private:
  static bool hook(FileOp op, const std::string& path) {
    if (op == FileOp::write && path == output_path_ && !done_) {
      done_ = true;
      Bytes inverted = the_pair().old_bytes;
      for (unsigned char& byte : inverted) byte ^= 0xFF;
      testing::rewrite_in_place(old_path_, inverted);
    }
    return false;
  }

  static inline std::string old_path_;
  static inline std::string output_path_;
  static inline bool done_ = false;
  ScopedFileFaults faults_;
};

// How a run ended: its status (or the library's code) and its last words.
struct Ending {
  int status = -1;
  std::string message;
};

Ending quorvanta_apply(const std::string& old_path, const std::string& new_path, const std::string& patch_path) {
  FakeConsole fake;
  std::string usage;
  const std::vector<std::string> args{"apply", old_path, new_path, patch_path};
  const std::optional<CliOptions> options = cli_parse(args, usage);
  if (!options) return {-1, usage};
  CliConsole console(options->verbosity, false);
  Ending ending;
  try {
    cli_run(*options, console);
  } catch (const ProcessEnded& end) {
    ending.status = end.status;
  }
  OutputFile::discard_all_pending();
  if (!fake.messages().empty()) ending.message = fake.messages().back();
  return ending;
}

Ending library_apply(const std::string& old_path, const std::string& new_path, const std::string& patch_path) {
  qv_error err;
  const int code = qv_apply_file(old_path.c_str(), patch_path.c_str(), new_path.c_str(), nullptr, &err);
  return {code, code == QV_OK ? std::string() : err.message};
}

// The library's streaming applier, fed the patch in pieces as a download
// would: its trailer is known only at the end, when the result is checked.
Ending library_stream_apply(const std::string& old_path, const std::string& new_path, const std::string& patch_path) {
  const Bytes patch = testing::read_file(patch_path);
  qv_error err;
  qv_applier* applier = nullptr;
  int code = qv_applier_new(nullptr, &applier, &err);
  if (code == QV_OK) code = qv_applier_old_file(applier, old_path.c_str(), &err);
  if (code == QV_OK) code = qv_applier_new_file(applier, new_path.c_str(), &err);
  for (std::size_t at = 0; code == QV_OK && at < patch.size(); at += 4096) {
    code = qv_applier_feed(applier, patch.data() + at, std::min<std::size_t>(4096, patch.size() - at), &err);
  }
  if (code == QV_OK) code = qv_applier_finish(applier, &err);
  qv_applier_free(applier);
  return {code, code == QV_OK ? std::string() : err.message};
}

Ending interactive_apply(const std::string& old_path, const std::string& new_path, const std::string& patch_path) {
  const testing::FlowRun run = testing::run_script_flow(false, patch_path + "\n" + old_path + "\n" + new_path + "\n");
  return {run.status, run.last_message};
}

TEST(ChangedOldFile, EveryFrontEndNamesTheOldFileAndSavesNothing) {
  using Apply = std::function<Ending(const std::string&, const std::string&, const std::string&)>;
  struct Case {
    const char* front_end;
    Apply apply;
    int status;  // the library's code
    std::function<std::string(const std::string& old_path)> message;
  };
  const Case cases[] = {
      {"quorvanta", quorvanta_apply, 1,
       [](const std::string& old_path) {
         return "quorvanta: " + old_path + ": changed while the patch was being applied; nothing was saved\n";
       }},
      {"libquorvanta", library_apply, QV_ERROR_INPUT_CHANGED,
       [](const std::string& old_path) {
         return old_path + ": changed while the patch was being applied; nothing was saved";
       }},
      {"libquorvanta's streaming applier", library_stream_apply, QV_ERROR_INPUT_CHANGED,
       [](const std::string& old_path) {
         return old_path + ": changed while the patch was being applied; nothing was saved";
       }},
      {"the interactive tool", interactive_apply, 1,
       [](const std::string& old_path) {
         return "\"" + old_path + "\" changed while the patch was being applied. Nothing was saved.\n";
       }},
  };
  Bytes patch;
  {
    TempDir dir;
    testing::write_file(dir.file("old.bin"), the_pair().old_bytes);
    testing::write_file(dir.file("new.bin"), the_pair().new_bytes);
    qv_error err;
    ASSERT_EQ(
        qv_create_file(dir.file("old.bin").c_str(), dir.file("new.bin").c_str(), dir.file("p").c_str(), nullptr, &err),
        QV_OK)
        << err.message;
    patch = testing::read_file(dir.file("p"));
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.front_end);
    TempDir dir;
    const std::string old_path = dir.file("old.bin");
    testing::write_file(old_path, the_pair().old_bytes);
    testing::write_file(dir.file("p"), patch);
    Ending ending;
    {
      OldFileRewrittenMidApply rewrite(old_path, dir.file("new.bin"));
      ending = c.apply(old_path, dir.file("new.bin"), dir.file("p"));
      EXPECT_TRUE(rewrite.done());
    }
    EXPECT_EQ(ending.status, c.status);
    EXPECT_EQ(ending.message, c.message(old_path));
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"old.bin", "p"}));
  }
}

}  // namespace
}  // namespace quorvanta
