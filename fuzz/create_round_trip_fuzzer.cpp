// Create mode's engine on an arbitrary pair of files, and back, all in
// memory: the input is split into an old file and a new file.
//
// The build must either refuse with "These files have nothing much in
// common" (having written nothing) or write a patch that rebuilds the new
// file exactly through the apply engine; building the same pair again, with
// the files read on demand rather than held, must give the same patch bytes.
//
// Input: two bytes, little-endian, say where the old file ends (taken modulo
// the rest's length + 1); the rest is the old file, then the new file.
#include <cstddef>
#include <cstdint>
#include <string>

#include "builder/patch_emitter.h"
#include "common/error.h"
#include "fuzz_support.h"
#include "patchfile/patch_applier.h"
#include "patchfile/trailer_reader.h"

namespace {

using quorvanta::fuzz::finding;

// The patch of the two, or nothing when they have nothing in common.
std::optional<std::string> create(quorvanta::ByteSource& old_file, quorvanta::ByteSource& new_file) {
  using namespace quorvanta;
  MemorySink patch("patch");
  BuildEvents quiet;
  try {
    patch_build(old_file, new_file, "old", "new", patch, quiet);
  } catch (const Error& error) {
    if (error.code() != ErrorCode::nothing_in_common || error.detail() != ErrorDetail::nothing_in_common) {
      finding("the build ended otherwise than with nothing in common");
    }
    if (patch.appended() != 0) finding("a build with nothing in common wrote something");
    return std::nullopt;
  }
  return patch.take();
}

std::string rebuild(const std::string& patch_bytes, quorvanta::ByteSource& old_file) {
  using namespace quorvanta;
  MemorySource patch(patch_bytes.data(), patch_bytes.size(), "patch");
  Trailer trailer;
  if (trailer_read(patch, trailer) != TrailerVerdict::accepted) finding("a patch just made has no valid trailer");
  MemorySink rebuilt;
  try {
    patch_apply(old_file, patch, trailer, rebuilt);
  } catch (const Error&) {
    finding("a patch just made was refused");
  }
  return rebuilt.take();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvanta;
  if (size < 2) return 0;
  std::size_t rest = size - 2;
  std::size_t split = (data[0] | (std::size_t{data[1]} << 8)) % (rest + 1);
  const std::uint8_t* old_begin = data + 2;
  MemorySource old_file(old_begin, split, "old");
  MemorySource new_file(old_begin + split, rest - split, "new");
  fuzz::OnDemandSource old_read(old_begin, split, "old");
  fuzz::OnDemandSource new_read(old_begin + split, rest - split, "new");

  const std::optional<std::string> first = create(old_file, new_file);
  const std::optional<std::string> second = create(old_read, new_read);
  if (first != second) finding("building the same pair twice gave different results");
  if (!first) return 0;
  if (rebuild(*first, old_file) != std::string(reinterpret_cast<const char*>(old_begin + split), rest - split)) {
    finding("the patch does not rebuild the new file");
  }
  return 0;
}
