// The release-tree functions of the C library, in C++: each maps the
// caller's arguments and options onto the tree mode (tree/), which throws
// for any failure and leaves the trees as they were. A build without the
// tree mode (Windows) refuses each with tree_mode_unavailable.
#pragma once

#include <string>

#include "quorvanta.h"

namespace quorvanta {

void library_create_tree(const std::string& old_dir, const std::string& new_dir, const std::string& bundle_path,
                         const qv_options& options);

// `to_dir` empty: in place.
void library_apply_tree(const std::string& dir, const std::string& bundle_path, const std::string& to_dir,
                        const qv_options& options);

void library_verify_tree(const std::string& dir, const std::string& bundle_path, const qv_options& options);

// With `rollback` in the options the update cut short is undone and
// `bundle_path` plays no part; otherwise it is finished from the bundle.
void library_recover_tree(const std::string& dir, const std::string& bundle_path, const std::string& to_dir,
                          const qv_options& options);

}  // namespace quorvanta
