// Failures of the tree mode, each thrown by one helper per kind of situation.
//
// Every failure of a tree job is an `Error` (common/error.h) of the job
// layer's kind: one of the engines' stable codes, so that a front end that
// knows only the code still says something right, and a detail naming the
// situation, with its facts: the paths it concerns, the numbers, the
// system's error number, and its parts (each file of a tree that differs,
// the rule a name breaks). The words are the front ends' (their one table,
// frontend/failure_line.cpp); nothing here builds a message.
//
// The helpers below are the only places the tree mode throws; each takes
// the facts of its kind of situation as arguments and gives it its code.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace quorvanta::tree {

// A part of a failure: one file of a tree and how it differs, one rule a
// name breaks (`with_part`).
Error error_part(ErrorDetail detail, std::string_view subject = {});

// A file operation on `path` failed with `system_error`; `related` is the
// second path of a rename or a link. cant_read for reading and opening,
// cant_write for the rest.
[[noreturn]] void fail_io(std::string_view path, ErrorDetail detail, int system_error, std::string_view related = {});
// A reason given by libarchive for writing a bundle into `path`.
[[noreturn]] void fail_bundle_write(std::string_view path, std::string_view reason);
[[noreturn]] void fail_not_a_tree(std::string_view path, int system_error);
// `path` inside a tree being read is not what a bundle can carry (`detail`;
// `rule`, the rule its name breaks, for tree_name_unsupported).
[[noreturn]] void fail_unsupported_entry(std::string_view path, ErrorDetail detail,
                                         ErrorDetail rule = ErrorDetail::none);
// A bundle names `name`, which breaks `rule` (a name_ detail); `other` is
// the name it collides with, for name_case_collision.
[[noreturn]] void fail_unsafe_name(std::string_view bundle, std::string_view name, ErrorDetail rule,
                                   std::string_view other = {});
// `name` is a link that leaves the tree, or lies beneath one (`detail`).
[[noreturn]] void fail_unsafe_link(std::string_view name, ErrorDetail detail);
[[noreturn]] void fail_not_a_bundle(std::string_view bundle, ErrorDetail detail, std::string_view related = {});
// Damage of `bundle` (`related`: the member, entry or field concerned;
// `reason`: what libzstd or libarchive said).
[[noreturn]] void fail_damaged_bundle(std::string_view bundle, ErrorDetail detail, std::string_view related = {},
                                      std::string_view reason = {});
// Sizes that disagree: `detail` of `related` in `bundle` is `actual`,
// `expected` recorded.
[[noreturn]] void fail_size_mismatch(std::string_view bundle, ErrorDetail detail, std::string_view related,
                                     std::uint64_t expected, std::uint64_t actual);
// The files of `tree` in `files` (parts made by error_part: each file's
// name and how it differs) are not what the bundle needs.
[[noreturn]] void fail_wrong_tree(std::string_view tree, const std::vector<Error>& files);
// One file `name` of `tree` changed underneath the job (`how`: one of the
// entry_changed_ details).
[[noreturn]] void fail_changed(std::string_view tree, std::string_view name, ErrorDetail how);
[[noreturn]] void fail_tree_busy(std::string_view tree);
[[noreturn]] void fail_no_space(std::string_view tree, std::uint64_t needed, std::uint64_t available);
[[noreturn]] void fail_update_pending(std::string_view tree);
[[noreturn]] void fail_nothing_pending(std::string_view tree);
// A path the job must create or write is refused (`detail`; `related`, the
// other path concerned).
[[noreturn]] void fail_refused_target(std::string_view path, ErrorDetail detail, std::string_view related = {});
// A plan or a part that is wrong or belongs to another plan.
[[noreturn]] void fail_bad_plan(std::string_view path, ErrorDetail detail);
// The same about job number `job` (and its field `field`).
[[noreturn]] void fail_bad_plan_job(std::string_view path, ErrorDetail detail, std::uint64_t job,
                                    std::string_view field = {});
[[noreturn]] void fail_cancelled();

}  // namespace quorvanta::tree
