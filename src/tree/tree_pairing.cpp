/*
 * Decides for the files of a new tree which old file, if any, their content should come from. Name
 * and digest settle what is unchanged, changed only in mode, or a copy. The rest are split into
 * chunks and compared with the chunks of the old files, and the old file sharing the most bytes
 * competes with the one of the same name; a file's own name without its folders is the last
 * resort. Both chunking passes run in parallel over tables that must be complete before the second
 * starts.
 */
#include "tree/tree_pairing.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <unordered_map>

#include "tree/tree_chunks.h"
#include "tree/tree_error.h"
#include "tree/tree_names.h"
#include "tree/tree_parallel.h"

namespace quorvanta::tree {
namespace {

// The chunks of a file of the tree, read through a private mapping.
std::vector<Chunk> chunks_of_file(const TreeRoot& root, const TreeEntry& entry) {
  // mmap refuses a length of zero, so an empty file is answered before it is opened.
  if (entry.size == 0) return {};
  UniqueFd file(root.open(entry.name, O_RDONLY | O_NONBLOCK));
  if (!file.valid()) fail_io(root.shown(entry.name), ErrorDetail::tree_read_failed, errno);
  void* bytes = ::mmap(nullptr, entry.size, PROT_READ, MAP_PRIVATE, file.get(), 0);
  if (bytes == MAP_FAILED) fail_io(root.shown(entry.name), ErrorDetail::tree_read_failed, errno);
  ::madvise(bytes, entry.size, MADV_SEQUENTIAL);
  std::vector<Chunk> chunks = chunks_of(static_cast<const std::uint8_t*>(bytes), entry.size);
  ::munmap(bytes, entry.size);
  return chunks;
}

std::string leaf_of(const std::string& name) {
  const std::size_t slash = name.rfind('/');
  return slash == std::string::npos ? name : name.substr(slash + 1);
}

// A digest is already evenly spread, so its leading bytes serve as the hash; the map still
// compares whole digests for equality.
struct DigestKey {
  std::size_t operator()(const Digest& digest) const {
    std::size_t value = 0;
    for (std::size_t i = 0; i < sizeof value; ++i) value = (value << 8) | digest[i];
    return value;
  }
};

}  // namespace

std::vector<FileSourceChoice> pair_files(const TreeRoot& old_root, const std::vector<TreeEntry>& old_entries,
                                         const TreeRoot& new_root, const std::vector<TreeEntry>& new_entries,
                                         std::uint32_t threads) {
  // One choice for each new entry, at the same index; entries that are not files keep the default.
  // A choice's source is an index into old_entries.
  std::vector<FileSourceChoice> choices(new_entries.size());
  // Old files by name and by content; the first (lowest name) of equal
  // content is the one copied from.
  std::unordered_map<std::string, std::size_t> old_by_name;
  std::unordered_map<Digest, std::size_t, DigestKey> old_by_content;
  std::unordered_map<std::string, std::vector<std::size_t>> old_by_leaf;
  for (std::size_t i = 0; i < old_entries.size(); ++i) {
    const TreeEntry& entry = old_entries[i];
    if (entry.kind != EntryKind::file) continue;
    old_by_name.emplace(entry.name, i);
    old_by_content.emplace(entry.digest, i);
    old_by_leaf[leaf_of(entry.name)].push_back(i);
  }

  std::vector<std::size_t> needing_source;
  for (std::size_t i = 0; i < new_entries.size(); ++i) {
    const TreeEntry& entry = new_entries[i];
    if (entry.kind != EntryKind::file) continue;
    auto same_name = old_by_name.find(entry.name);
    // Tested before the search by content: otherwise a file left alone could be listed as a copy
    // of an equal file with a lower name.
    if (same_name != old_by_name.end() && old_entries[same_name->second].digest == entry.digest) {
      choices[i].pairing = old_entries[same_name->second].mode == entry.mode ? Pairing::unchanged : Pairing::mode_only;
      choices[i].source = same_name->second;
      continue;
    }
    if (auto copy = old_by_content.find(entry.digest); copy != old_by_content.end()) {
      choices[i] = {Pairing::copy, copy->second};
      continue;
    }
    // An empty file has no chunks to match, so it keeps the default choice.
    if (entry.size > 0) needing_source.push_back(i);
  }
  // Returning here saves reading the whole old tree when names and digests settled everything.
  if (needing_source.empty()) return choices;

  // The chunks of every old file and of every new file that needs a source.
  std::vector<std::size_t> old_files;
  // The indices are added in ascending order, which the binary search further down relies on.
  for (std::size_t i = 0; i < old_entries.size(); ++i) {
    if (old_entries[i].kind == EntryKind::file && old_entries[i].size > 0) old_files.push_back(i);
  }
  // Sized beforehand so that each task writes only its own slot and needs no lock.
  std::vector<std::vector<Chunk>> old_chunks(old_files.size());
  parallel_for(old_files.size(), threads,
               [&](std::size_t k) { old_chunks[k] = chunks_of_file(old_root, old_entries[old_files[k]]); });
  // Chunk hash to the old files (as positions in old_files) that hold it,
  // each once, in ascending order.
  std::unordered_map<std::uint64_t, std::vector<std::uint32_t>> holders;
  for (std::size_t k = 0; k < old_files.size(); ++k) {
    for (const Chunk& chunk : old_chunks[k]) {
      std::vector<std::uint32_t>& list = holders[chunk.hash];
      // Comparing with the last element is enough to avoid duplicates, because all chunks of file
      // k are handled before those of k + 1.
      if (list.empty() || list.back() != k) list.push_back(static_cast<std::uint32_t>(k));
    }
  }
  old_chunks.clear();

  // The tasks only look things up in the shared tables, and each writes the one choice of its own
  // new file.
  parallel_for(needing_source.size(), threads, [&](std::size_t n) {
    const std::size_t i = needing_source[n];
    const TreeEntry& entry = new_entries[i];
    std::map<std::uint32_t, std::uint64_t> shared;  // old file (position) -> bytes shared
    std::unordered_map<std::uint64_t, bool> counted;
    for (const Chunk& chunk : chunks_of_file(new_root, entry)) {
      // A chunk repeated in the new file counts once: 5000 bytes occurring ten times add 5000 to
      // the shared total, not 50000.
      if (!counted.emplace(chunk.hash, true).second) continue;
      auto found = holders.find(chunk.hash);
      if (found == holders.end()) continue;
      for (std::uint32_t k : found->second) shared[k] += chunk.length;
    }
    std::uint64_t best_shared = 0;
    std::size_t best = 0;
    for (const auto& [k, bytes] : shared) {
      // The map runs in ascending position and the test is strict, so a tie goes to the earliest
      // old file. `best` means nothing while best_shared is 0.
      if (bytes > best_shared) {
        best_shared = bytes;
        best = old_files[k];
      }
    }
    auto same_name = old_by_name.find(entry.name);
    if (same_name != old_by_name.end()) {
      const TreeEntry& old = old_entries[same_name->second];
      std::uint64_t same_shared = 0;
      // Turns the index in old_entries into a position in old_files, the key of `shared`. An empty
      // old file is not in that list, so its shared bytes stay 0.
      auto position = std::lower_bound(old_files.begin(), old_files.end(), same_name->second);
      if (position != old_files.end() && *position == same_name->second) {
        auto found = shared.find(static_cast<std::uint32_t>(position - old_files.begin()));
        if (found != shared.end()) same_shared = found->second;
      }
      const bool much_smaller = old.size < entry.size / 4;
      // The old file of the same name is preferred unless another is clearly better. If it shares
      // 100000 bytes, the other must share more than 200000 plus kChunkMinimum. This preference is
      // dropped when the old file is under a quarter of the new size.
      if (!much_smaller && best_shared <= 2 * same_shared + kChunkMinimum) {
        choices[i] = {Pairing::delta, same_name->second};
        return;
      }
      // Even then the other file must share at least a sixteenth of the new size, 100000 bytes for
      // 1600000, and more than the file of the same name does.
      if (best_shared < entry.size / 16 || best_shared <= same_shared) {
        choices[i] = {Pairing::delta, same_name->second};
        return;
      }
      choices[i] = {Pairing::delta, best};
      return;
    }
    // The test for zero matters for files under 16 bytes: their size / 16 is 0, which a total of 0
    // would pass without a valid `best`.
    if (best_shared > 0 && best_shared >= entry.size / 16) {
      choices[i] = {Pairing::delta, best};
      return;
    }
    // A file moved and edited so much that no chunk survived (a small
    // file has few): the old file of the same own name, of the nearest
    // size, is still its likeliest source. The delta decides whether it
    // is worth shipping.
    auto same_leaf = old_by_leaf.find(leaf_of(entry.name));
    if (same_leaf != old_by_leaf.end()) {
      std::size_t nearest = same_leaf->second.front();
      auto distance = [&](std::size_t k) {
        // The smaller size is taken from the larger, as an unsigned difference would otherwise
        // wrap around.
        const std::uint64_t size = old_entries[k].size;
        return size > entry.size ? size - entry.size : entry.size - size;
      };
      for (std::size_t k : same_leaf->second) {
        if (distance(k) < distance(nearest)) nearest = k;
      }
      choices[i] = {Pairing::delta, nearest};
      return;
    }
    // No old file is used here, so the 0 does not refer to the first old entry.
    choices[i] = {Pairing::whole, 0};
  });
  return choices;
}

}  // namespace quorvanta::tree
