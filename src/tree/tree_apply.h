// Applying a bundle to a tree: in place, all or nothing, also across
// crashes; beside it (--to); as a dry run (verify); and the recovery of an
// update that was cut short.
//
// Before anything is written (preflight): the tree is locked against a
// second update; every name the bundle holds is checked (tree_manifest.h)
// and resolved beneath the tree (tree_beneath.h); every file the update
// replaces, removes or reads from is checked against the size and SHA-256
// the bundle records, and every name it adds must be free; the file system
// must have room for the staged files. A tree that fails is refused naming
// the files, with nothing changed; files the bundle does not name are left
// alone.
//
// Then the new files are built on several threads into the staging folder
// (tree_journal.h) and each is verified against its recorded SHA-256; the
// bundle is read to its end; the journal is written; the commit renames
// everything into place. A run after a crash finds the staging folder and
// finishes the update (the same bundle) or undoes it (--rollback).
#pragma once

#include <cstdint>
#include <string>

#include "tree/tree_beneath.h"
#include "tree/tree_bundle.h"
#include "tree/tree_fs.h"
#include "tree/tree_manifest.h"
#include "tree/tree_plan.h"

namespace quorvanta::tree {

struct ApplyOptions {
  std::uint32_t threads = 0;  // building the new files; the commit is serial
  std::string to;             // build the new tree here instead of in place
  TreeFaults* faults = nullptr;
  TreeProgress progress;  // bytes of new files built against their total
  BeneathMode beneath = BeneathMode::automatic;
};

enum class ApplyOutcome {
  applied,           // the tree is the new tree now
  finished_earlier,  // an update of this bundle cut short was finished
  already_applied,   // the tree was the new tree already
  verified,          // verify: every check passed, nothing written
  rolled_back,       // rollback: the tree is the old tree again
};

struct ApplyResult {
  ApplyOutcome outcome = ApplyOutcome::applied;
  Manifest manifest;
  std::uint64_t files_built = 0;  // new files written (or, verifying, rebuilt in memory)
  std::uint64_t bytes_built = 0;
  std::uint64_t files_linked = 0;  // --to: unchanged files hard-linked
  std::uint64_t files_copied = 0;  // --to: unchanged files copied where no link could be made
  bool tree_exact = false;         // verify: the whole tree is exactly the old tree
};

// Applies the bundle read from `input` (shown as `bundle`) to the tree
// `dir`, in place or into `options.to`. Throws Error as the header says.
ApplyResult tree_apply(const std::string& dir, BundleInput& input, const std::string& bundle,
                       const ApplyOptions& options);

// Every check of tree_apply and every new file rebuilt in memory and
// verified; nothing is written.
ApplyResult tree_verify(const std::string& dir, BundleInput& input, const std::string& bundle,
                        const ApplyOptions& options);

// Undoes an update of `dir` that was cut short (or, with `options.to`,
// removes the partial new tree). Throws Error(tree_nothing_pending) when
// there is none.
ApplyResult tree_roll_back(const std::string& dir, const ApplyOptions& options);

// The manifest of a bundle, with its container read to the end and checked.
struct BundleInfo {
  Manifest manifest;
  std::uint64_t data_bytes = 0;  // the members' data, uncompressed
};
BundleInfo tree_bundle_info(BundleInput& input, const std::string& bundle);

// The name of the folder beside `to` in which --to builds the new tree.
std::string partial_tree_name(const std::string& to);

}  // namespace quorvanta::tree
