// Reading a tree: every file, folder and symbolic link beneath a folder,
// in name order, with what a bundle records of each.
//
// Links are read, never followed. The content digest of a file is taken in
// a separate step (`scan_digest_files`), so that it can run on several
// threads and only where it is needed.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/error.h"
#include "tree/tree_beneath.h"
#include "tree/tree_hash.h"

namespace quorvanta::tree {

// absent, file, folder, link: the kinds a failure's numbers name as well.
using EntryKind = TreeEntryKind;

struct TreeEntry {
  std::string name;  // relative, '/' between components
  EntryKind kind = EntryKind::absent;
  std::uint32_t mode = 0;  // permission bits (0777)
  std::uint64_t size = 0;  // files only
  Digest digest{};         // files only, once digested
  std::string target;      // links only
};

// What a scan leaves out: entries matching one of the patterns (fnmatch; a
// pattern with no '/' is matched against each entry's own name, one with a
// '/' against its whole relative name), and everything beneath them.
struct ScanRules {
  std::vector<std::string> ignore;
  // Names at the top of the tree that are the tool's own (an update's
  // staging folder): never part of a tree.
  std::vector<std::string> reserved;
};

bool scan_ignored(const ScanRules& rules, const std::string& name);

// Every entry beneath `root`, sorted by name. Throws Error: cant_read for a
// folder that can't be read, invalid_argument for a device, pipe or socket
// (tree_entry_unsupported) and for a name that is not safe (tree_names.h)
// or not UTF-8 (tree_name_unsupported, with the rule it breaks).
std::vector<TreeEntry> scan_tree(const TreeRoot& root, const ScanRules& rules);

// Fills the digest of every file among `entries` on `threads` threads;
// `progress(bytes)` is told each file's size once it is done (from any
// thread). Throws Error(cant_read) for a file that can't be read.
void scan_digest_files(const TreeRoot& root, std::vector<TreeEntry>& entries, std::uint32_t threads,
                       const std::function<void(std::uint64_t)>& progress = {});

// The digest of a whole tree: SHA-256 over its sorted entries (kind, name,
// mode, and a file's size and digest or a link's target).
Digest tree_digest(const std::vector<TreeEntry>& entries);

// The digest of one open file's content, read from `fd`.
Digest digest_of_fd(int fd, std::string_view shown);

}  // namespace quorvanta::tree
