// Create mode's engine on an arbitrary pair of files, and back: the input is
// split into an old file and a new file.
//
// The build must either end with "These files have nothing much in common"
// (leaving nothing behind: no patch, no temporary file) or write a patch
// that rebuilds the new file exactly through the apply engine; building the
// same pair again must give the same patch bytes.
//
// Input: two bytes, little-endian, say where the old file ends (taken modulo
// the rest's length + 1); the rest is the old file, then the new file.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "builder/patch_emitter.h"
#include "common/patch_job.h"
#include "fuzz_support.h"
#include "patchfile/patch_applier.h"
#include "patchfile/trailer_reader.h"

namespace {

using quorvanta::fuzz::Bytes;
using quorvanta::fuzz::finding;
using quorvanta::fuzz::scratch_file;

constexpr const char* kNothingInCommon = "These files have nothing much in common\n";

// Builds the patch of "old" and "new" into `patch_name`; false when the two
// have nothing in common.
bool create(const std::string& patch_name) {
  using namespace quorvanta;
  fuzz::QuietConsole quiet;
  try {
    PatchJob job;
    job.old_path = job.old_name = scratch_file("old");
    job.new_path = job.new_name = scratch_file("new");
    job.patch_path = scratch_file(patch_name);
    job.old_file = File::open_input(job.old_path);
    job.new_file = File::open_input(job.new_path);
    job.patch_file = File::create_output(job.patch_path);
    build_patch(job);
  } catch (const fuzz::RunEnded& end) {
    File::discard_all_pending();
    if (end.status != 1 || quiet.said().size() < std::string(kNothingInCommon).size() ||
        quiet.said().compare(quiet.said().size() - std::string(kNothingInCommon).size(), std::string::npos,
                             kNothingInCommon) != 0) {
      finding("the build ended otherwise than with nothing in common");
    }
    return false;
  }
  return true;
}

Bytes rebuild(const std::string& patch_name) {
  using namespace quorvanta;
  fuzz::QuietConsole quiet;
  try {
    PatchJob job;
    job.patch_path = scratch_file(patch_name);
    job.old_path = scratch_file("old");
    job.new_path = scratch_file("rebuilt");
    job.patch_file = File::open_input(job.patch_path);
    read_trailer(job);
    job.old_file = File::open_input(job.old_path);
    job.new_file = File::create_output(job.new_path);
    apply_patch(job);
  } catch (const fuzz::RunEnded&) {
    finding("a patch just made was refused");
  }
  return quorvanta::fuzz::read_whole_file(scratch_file("rebuilt"));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  std::size_t rest = size - 2;
  std::size_t split = (data[0] | (std::size_t{data[1]} << 8)) % (rest + 1);
  const std::uint8_t* old_begin = data + 2;
  quorvanta::fuzz::write_whole_file(scratch_file("old"), old_begin, split);
  quorvanta::fuzz::write_whole_file(scratch_file("new"), old_begin + split, rest - split);
  std::remove(scratch_file("first.patch").c_str());
  std::remove(scratch_file("rebuilt").c_str());

  if (!create("first.patch")) {
    if (quorvanta::fuzz::scratch_entries() != std::vector<std::string>{"new", "old"}) {
      finding("a build with nothing in common left a file behind");
    }
    return 0;
  }
  if (!create("second.patch")) finding("the second build of the same pair found nothing in common");
  Bytes first = quorvanta::fuzz::read_whole_file(scratch_file("first.patch"));
  if (first != quorvanta::fuzz::read_whole_file(scratch_file("second.patch"))) {
    finding("building the same pair twice gave different patches");
  }
  std::remove(scratch_file("second.patch").c_str());
  if (rebuild("first.patch") != Bytes(old_begin + split, data + size)) {
    finding("the patch does not rebuild the new file");
  }
  return 0;
}
