// Choosing where each file of the new tree comes from.
//
//   same name, same content and mode   nothing to do (not in the manifest)
//   same name, same content            a mode change
//   the same content anywhere in the old tree
//                                      a copy (renames, moves, duplicates)
//   otherwise                          a delta from a source, or the file whole
//
// The source of a delta is the old file of the same name, unless that is
// missing or much smaller (under a quarter of the new file), or another old
// file shares more than twice as much content with it; then the old file
// sharing the most content, counted in content-defined chunks, when it
// shares at least a sixteenth of the new file; else the old file of the
// same own name (the last component) and the nearest size, where one
// exists. Without such a file the new file is shipped whole (so it is too
// when its delta is no smaller than the file compressed). Every choice depends only on the two trees, never
// on the number of threads.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tree/tree_beneath.h"
#include "tree/tree_scan.h"

namespace quorvanta::tree {

enum class Pairing { unchanged, mode_only, copy, delta, whole };

struct FileSourceChoice {
  Pairing pairing = Pairing::whole;
  std::size_t source = 0;  // index into the old entries (copy, delta)
};

// One choice per entry of `new_entries` (folders and links get `whole`,
// which means nothing for them). Both lists are digested and sorted.
std::vector<FileSourceChoice> pair_files(const TreeRoot& old_root, const std::vector<TreeEntry>& old_entries,
                                         const TreeRoot& new_root, const std::vector<TreeEntry>& new_entries,
                                         std::uint32_t threads);

}  // namespace quorvanta::tree
