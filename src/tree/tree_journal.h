// The journal of an update in place, and the steps that commit it or roll
// it back.
//
// An update works in one staging folder at the top of the tree, on the same
// file system, so that every step of the commit is a rename:
//
//   .quorvanta-update/new/N    entry N's new file or link, built and verified
//   .quorvanta-update/old/N    entry N's old file or link, set aside
//   .quorvanta-update/journal  the steps below, written (and synced) once
//                              everything is staged; before it exists the
//                              tree is untouched
//   .quorvanta-update/done     the journal renamed once every step is done:
//                              from here on the update is complete
//
// The steps, in order: set aside each old file or link that goes or is
// replaced; remove the folders that go (deepest first; one that still
// holds files the update does not know is left); make the new folders
// (shallowest first); move each staged entry into place; set the modes that
// change. Each step tests what is on disk before it acts (a rename only
// while its source is there, a folder made only while it is missing), so
// running the steps again after a crash at any point finishes them, and
// running them backwards (modes back, staged entries back, new folders
// removed, old folders made, old entries back) returns the old tree. Only
// folders the update made are removed on the way back.
//
// Journal, JSON: {"format": "quorvanta-tree-journal", "version": 1,
//   "old_tree": HEX, "new_tree": HEX,   the digests the update goes between
//   "aside": [[N, NAME], ...], "remove_folders": [[NAME, MODE], ...],
//   "make_folders": [[NAME, MODE], ...], "place": [[N, NAME], ...],
//   "modes": [[NAME, OLD MODE, NEW MODE], ...]}
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tree/tree_beneath.h"
#include "tree/tree_fs.h"
#include "tree/tree_hash.h"

namespace quorvanta::tree {

inline constexpr const char* kStagingFolder = ".quorvanta-update";

struct Journal {
  Digest old_tree{};
  Digest new_tree{};
  struct Moved {
    std::size_t entry;
    std::string name;
  };
  struct Folder {
    std::string name;
    std::uint32_t mode;
  };
  struct ModeChange {
    std::string name;
    std::uint32_t old_mode;
    std::uint32_t new_mode;
  };
  std::vector<Moved> aside;
  std::vector<Folder> remove_folders;  // deepest first
  std::vector<Folder> make_folders;    // shallowest first
  std::vector<Moved> place;
  std::vector<ModeChange> modes;
};

std::string journal_format(const Journal& journal);
// Throws Error(journal_damaged) naming `shown` for a journal that is not
// whole (which the way it is written rules out, short of damage).
Journal journal_parse(std::string_view text, std::string_view shown);

// Staged and set-aside entries' names beneath the tree's root.
std::string staged_name(std::size_t entry);
std::string aside_name(std::size_t entry);

// What the staging folder says about an earlier update.
enum class StagingState {
  none,       // no staging folder
  empty,      // an empty one: an update that had just begun or was complete
  partial,    // a staging folder without a journal: the tree is untouched
  journaled,  // the journal is there: the commit may have begun
  done,       // every step was done; only the cleanup remains
};
StagingState staging_state(const TreeRoot& root);

// Writes the journal into the staging folder and syncs it: the point from
// which the update goes forward after a crash.
void journal_write(const TreeRoot& root, const TreeFs& fs, const Journal& journal);
// The journal, or once the update is done the same text under its new name.
Journal journal_read(const TreeRoot& root);

// Every step of the commit, then the journal renamed to "done".
void journal_commit(const TreeRoot& root, const TreeFs& fs, const Journal& journal);
// Every step backwards: the tree as it was before the update; then the
// journal is removed.
void journal_roll_back(const TreeRoot& root, const TreeFs& fs, const Journal& journal);
// Removes the staging folder and everything in it, the journal or the
// "done" marker last.
void staging_remove(const TreeRoot& root, const TreeFs& fs);

}  // namespace quorvanta::tree
