// Whole jobs with a fault injected at every file operation they make.
#include <gtest/gtest.h>

#include "common/error.h"
#include "common/file_source.h"
#include "common/output_file.h"
#include "fault_harness.h"
#include "frontend/console.h"
#include "patchfile/record_io.h"

namespace quorvanta {
namespace {

using testing::Bytes;
using testing::FaultScenario;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// The bytes depend only on size and seed, so the expected output can be computed again instead of
// kept. With seed 1 the first three are 0, 16 and 32 (1, 132 and 263, each shifted right by 3).
Bytes pattern(std::size_t size, unsigned seed) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<unsigned char>((i * 131 + seed) >> 3);
  return bytes;
}

// The file layer's own job: an input copied to an output through
// copy_range in pieces, then committed.
FaultScenario copy_job() {
  // Not a multiple of the 4096-byte piece: 40977 bytes make ten full pieces and a last one of 17,
  // so the short final copy is exercised too.
  constexpr std::size_t kSize = 40 * 1024 + 17;
  FaultScenario scenario;
  scenario.name = "copy job";
  scenario.output_name = "out.bin";
  scenario.prepare = [](const TempDir& dir) { write_file(dir.file("in.bin"), pattern(kSize, 1)); };
  scenario.run = [](const TempDir& dir) {
    std::unique_ptr<FileSource> in = FileSource::open(dir.file("in.bin"));
    std::unique_ptr<OutputFile> out = OutputFile::create(dir.file("out.bin"));
    if (in == nullptr || out == nullptr) fatal("Can't open the files.\n");
    try {
      const std::uint64_t size = in->size();
      for (std::uint64_t at = 0; at < size; at += 4096) {
        copy_range(*out, *in, at, static_cast<std::uint32_t>(std::min<std::uint64_t>(4096, size - at)));
      }
      // Inside the try, so a failure while committing also ends through fatal_text and never
      // reaches the completion message.
      out->commit();
    } catch (const Error& error) {
      fatal_text(error.what());
    }
    report("\nCopy complete.\n");
    // run_once sees a job as ended only when ProcessEnded is thrown, so a plain return here would
    // count as a run that never ended.
    finish_process();
  };
  scenario.output_is_right = [](const TempDir& dir) { return read_file(dir.file("out.bin")) == pattern(kSize, 1); };
  scenario.completion_messages = {"Copy complete."};
  return scenario;
}

TEST(FaultInjection, FileLayerCopyJob) { testing::run_with_every_fault(copy_job()); }

}  // namespace
}  // namespace quorvanta
