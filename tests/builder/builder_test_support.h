// Helpers for the create-mode engine's tests: run the engine on byte
// vectors, replay a patch without the real applier, and a slow reference
// of the whole build. The seeded files they run on come from
// support/edited_pair.h.
#pragma once

#include <cstdint>
#include <optional>
#include <random>
#include <string>

#include "builder/window_cache.h"
#include "common/memory_rule.h"
#include "support/edited_pair.h"
#include "support/fake_console.h"
#include "support/temp_dir.h"

namespace quorvanta::testing {

// Makes the old-file cache's trial allocation fail for its lifetime, so the
// old file is held in 768 chunks of 16 KiB however small it is.
class ChunkedOldCache {
 public:
  ChunkedOldCache();

 private:
  ScopedTrialAllocation refusal_;
};

enum class OldCache { whole_file, chunked };

struct CreateResult {
  std::optional<Bytes> patch;  // none: the build threw (its message ends the transcript)
  std::string transcript;      // every message and progress step
  std::vector<ConsoleEvent> events;
};

// How the build gets its inputs: as files read on demand, or as bytes
// already in memory (which the caches then use as they are).
enum class Inputs { files, in_memory };

// Runs the build on the two files (written to a scratch folder as
// "old.bin" and "new.bin", and read from there, or handed over in memory
// under those names) on `threads` threads, with the console's phase lines
// and progress, and returns the patch.
CreateResult run_create(const Bytes& old_bytes, const Bytes& new_bytes, OldCache geometry = OldCache::whole_file,
                        std::uint32_t threads = 1, Inputs inputs = Inputs::files);

// One record of a patch: a copy of `length` old-file bytes from `offset`,
// or a literal of `length` bytes (`offset` is then where its data begin in
// the patch).
struct Record {
  std::uint8_t flags;
  bool copy;
  std::uint32_t offset;
  std::uint32_t length;
  bool operator==(const Record&) const = default;
};
struct ParsedPatch {
  std::vector<Record> records;
  std::string trailer_text;  // without the length field
};
// Splits a patch into records and trailer; fails the current test on any
// malformed record or trailer.
ParsedPatch parse_patch(const Bytes& patch);

// Replays the records of `patch` on `old_bytes` (a tiny stand-in for the
// applier); fails the current test on a malformed patch or a copy beyond
// the old file. Returns the rebuilt new file.
Bytes replay_patch(const Bytes& patch, const Bytes& old_bytes);

// What the build must do for the two files, worked out with plain loops
// over the two vectors: the patch (none when nothing is in common, or the
// old file has 16 bytes or fewer) and the percentages it shows on the way.
struct ReferenceBuild {
  std::optional<Bytes> patch;
  std::vector<std::int32_t> progress;
};
ReferenceBuild reference_build(const Bytes& old_bytes, const Bytes& new_bytes, const std::string& old_name,
                               const std::string& new_name);

// The block hash computed bit by bit, without a table.
std::uint32_t reference_block_hash(const std::uint8_t* block);

}  // namespace quorvanta::testing
