// Trees for the tests of the tree mode: built from a few lines, compared
// entry by entry (content, mode, link target), and bundles made and
// applied in memory.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "tree/tree_apply.h"
#include "tree/tree_create.h"

namespace quorvanta::testing {

// A file of `content` at `name` beneath `root`, its folders made as needed.
void tree_put(const std::string& root, const std::string& name, const std::string& content, unsigned mode = 0644);
void tree_link(const std::string& root, const std::string& name, const std::string& target);
void tree_folder(const std::string& root, const std::string& name, unsigned mode = 0755);
void tree_remove(const std::string& root, const std::string& name);

// A copy of the tree at `from` (modes and links kept) at `to`.
void tree_copy(const std::string& from, const std::string& to);

// Every entry beneath `root`: "file 644 <content>", "folder 755",
// "link <target>", by name.
using TreeSnapshot = std::map<std::string, std::string>;
TreeSnapshot tree_snapshot(const std::string& root);

// The differences between two snapshots, one line each, for a failure message.
std::string tree_differences(const TreeSnapshot& expected, const TreeSnapshot& actual);

// Seeded bytes that compress poorly, and the same with a few edits.
std::string tree_noise(std::size_t size, unsigned seed);
std::string tree_edited(std::string bytes, unsigned seed);

std::string make_bundle(const std::string& old_dir, const std::string& new_dir, std::uint32_t threads = 1,
                        const std::vector<std::string>& ignore = {}, bool solid = true);
tree::ApplyResult apply_bundle(const std::string& dir, const std::string& bundle,
                               const tree::ApplyOptions& options = {});

}  // namespace quorvanta::testing
