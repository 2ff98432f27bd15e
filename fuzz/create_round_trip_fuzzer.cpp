// Create mode's engine on an arbitrary pair of files, and back, all in
// memory: the input is split into an old file and a new file.
//
// The build must either refuse with "These files have nothing much in
// common" (having written nothing) or write a patch that rebuilds the new
// file exactly through the apply engine; building the same pair again, with
// the files read on demand rather than held, must give the same patch bytes.
//
// The smallest-patch matcher, where the build has it, must do the same, and
// its walk must be the same whatever the chunks it is cut into and the
// threads that walk them.
//
// Input: two bytes, little-endian, say where the old file ends (taken modulo
// the rest's length + 1); the rest is the old file, then the new file.
#include <cstddef>
#include <cstdint>
#include <string>

#include "builder/patch_emitter.h"
#include "builder/suffix_matcher.h"
#include "common/error.h"
#include "common/features.h"
#include "fuzz_support.h"
#include "patchfile/patch_applier.h"
#include "patchfile/trailer_reader.h"

namespace {

using quorvanta::fuzz::finding;

// The patch of the two, or nothing when they have nothing in common.
std::optional<std::string> create(quorvanta::ByteSource& old_file, quorvanta::ByteSource& new_file,
                                  quorvanta::MatchFinder finder = quorvanta::search_matches) {
  using namespace quorvanta;
  MemorySink patch("patch");
  BuildEvents quiet;
  try {
    patch_build_with(finder, old_file, new_file, "old", "new", patch, quiet, {});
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
  const std::string new_bytes(reinterpret_cast<const char*>(old_begin + split), rest - split);
  if (first && rebuild(*first, old_file) != new_bytes) finding("the patch does not rebuild the new file");
  if (!feature_available(Feature::best_matcher)) return 0;

  const std::optional<std::string> best = create(old_file, new_file, suffix_search_matches);
  if (best != create(old_read, new_read, suffix_search_matches)) finding("the best patch differs read on demand");
  if (best && rebuild(*best, old_file) != new_bytes) finding("the best patch does not rebuild the new file");
  const SuffixIndex index = suffix_index_build(old_begin, static_cast<std::uint32_t>(split));
  const auto new_size = static_cast<std::uint32_t>(rest - split);
  SuffixRules whole;
  whole.threads = 1;
  SuffixRules cut = whole;
  cut.chunk_size = 1 + data[0] % 64;
  cut.threads = 3;
  if (suffix_parse(index, old_begin + split, new_size, whole) !=
      suffix_parse(index, old_begin + split, new_size, cut)) {
    finding("the walk depends on its chunks");
  }
  return 0;
}
