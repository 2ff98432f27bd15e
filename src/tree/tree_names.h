// Names of entries in a tree, as a bundle records them: relative paths with
// '/' between components, never leaving the tree.
//
// A bundle comes from someone else, so every name it holds is checked here
// before it is used anywhere: the same rules on every platform, so that a
// bundle that applies on one applies (or is refused) on all.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace quorvanta::tree {

// The rule `name` breaks (a name_ detail), or nullopt when it is a safe
// relative path. Refused: empty, too
// long (4096 bytes, or a component of 255), absolute, with an empty, "." or
// ".." component, a backslash, a NUL or another control byte, a ':' (a
// Windows drive or stream), a component ending in a dot or a space, a
// Windows device name (CON, NUL, COM1, LPT1, ... with any extension, any
// case), or not valid UTF-8.
std::optional<ErrorDetail> name_problem(std::string_view name);

// The folder that holds `name` ("" for an entry at the top of the tree).
std::string name_parent(std::string_view name);

// `name` folded for comparing names on a file system that ignores case
// (ASCII letters only: the folding of the rest differs between systems).
std::string name_fold_case(std::string_view name);

// Whether a symbolic link at `name` whose target is `target` stays inside
// the tree, reading the target as text (".." steps up from the link's own
// folder); an absolute target never does. `is_link(path)` tells whether a
// path of the tree is itself a link: a target that steps through one is
// refused, as text alone can't tell where it leads.
bool link_stays_inside(std::string_view name, std::string_view target,
                       const std::function<bool(const std::string&)>& is_link);

// The order of entries in manifests, digests and plans: byte order of the
// names, so that it is the same everywhere.
inline bool name_less(std::string_view a, std::string_view b) { return a < b; }

}  // namespace quorvanta::tree
