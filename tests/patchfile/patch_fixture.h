// Building patch files for the reader and applier tests, and running apply
// mode's engine on them in a scratch folder.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace quorvanta::testing {

// `records`, then the trailer text `text` and its "%-5d" length field.
Bytes patch_of(const Bytes& records, const std::string& text);
// The trailer exactly as the writer makes it.
Bytes trailer_of(std::string old_name, std::string new_name, std::int32_t old_size,
                 const std::string& optional_fields = {});
Bytes join(Bytes front, const Bytes& back);
// A little-endian number of `width` bytes.
Bytes number_of(std::uint32_t value, unsigned width);
// Deterministic bytes that differ at nearby offsets.
Bytes pattern(std::size_t size, unsigned salt = 0);

// The message each kind of damage ends the run with, for the patch at `path`.
std::string not_a_patch_message(const std::string& path);
std::string record_cut_message(const std::string& path);
std::string copy_outside_message(const std::string& path);
inline constexpr const char* kOldDiffersMessage = "'Old' file is different from the one used to create this patch\n";

struct ApplyOutcome {
  bool applied = false;
  Bytes new_file;          // what the new path holds afterwards
  std::string transcript;  // everything the console showed
  std::string last_message;
  std::uint32_t records_end = 0;
  bool operator==(const ApplyOutcome&) const = default;
};

// How the applier reaches the old file's bytes: the file mapped (as the
// programs open it), or read on demand and held whole in a copy of the
// applier's own, or read piece by piece for each copy, as when memory is
// short (the patch is then read on demand too); or both mapped and the
// records placed at their offsets in the output on a few threads
// (patch_place), as the apply job does with a whole patch.
enum class OldFileMemory { mapped, held, streamed, placed };

// Applies the patch at `patch_path` to the old file as the front ends do:
// the trailer read and shown, the replay into a new output at `new_path`,
// the old file closed and the output committed. A failure is what the run
// ends with: its message is the last one shown.
ApplyOutcome apply_files(const std::string& patch_path, const std::string& old_path, const std::string& new_path,
                         OldFileMemory memory = OldFileMemory::mapped);

// One apply run in a scratch folder: the patch and the old file are written,
// a file "before" already stands at the new path, then the run, once for
// each way of reaching the old file and of writing the new one, which must all end alike. Checks on the
// way that a refused patch leaves the new path exactly as it was and no
// temporary file behind.
class ApplyBench {
 public:
  ApplyOutcome run(const Bytes& patch, const Bytes& old_file);
  std::string patch_path() const { return dir_.file("patch.qv"); }

  static const Bytes kBefore;

 private:
  TempDir dir_;
};

}  // namespace quorvanta::testing
