#include "tree/tree_error.h"

#include <utility>

#include "frontend/display_name.h"

namespace quorvanta::tree {
namespace {

std::string quoted(std::string_view name) { return "'" + display_name(name) + "'"; }

[[noreturn]] void fail(ErrorCode code, TreeFault fault, std::string message, std::vector<std::string> paths,
                       std::vector<std::uint64_t> numbers = {}, int system_error = 0) {
  throw TreeError(code, fault, std::move(message), std::move(paths), std::move(numbers), system_error);
}

}  // namespace

TreeError::TreeError(ErrorCode code, TreeFault fault, std::string message, std::vector<std::string> paths,
                     std::vector<std::uint64_t> numbers, int system_error)
    : Error(code, ErrorDetail::none, paths.empty() ? std::string() : paths.front(), system_error),
      fault_(fault),
      message_(std::move(message)),
      paths_(std::move(paths)),
      numbers_(std::move(numbers)) {}

void fail_io(std::string_view path, std::string_view operation, int system_error) {
  fail(operation.starts_with("can't read") || operation.starts_with("can't open") ? ErrorCode::cant_read
                                                                                  : ErrorCode::cant_write,
       TreeFault::io, std::string(operation), {std::string(path)}, {}, system_error);
}

void fail_not_a_tree(std::string_view path, int system_error) {
  fail(ErrorCode::cant_open, TreeFault::not_a_tree, "not a folder", {std::string(path)}, {}, system_error);
}

void fail_unsupported_entry(std::string_view path, std::string_view what) {
  fail(ErrorCode::invalid_argument, TreeFault::unsupported_entry,
       std::string(what) + "; a bundle carries only files, folders and symbolic links", {std::string(path)});
}

void fail_unsafe_name(std::string_view bundle, std::string_view name, std::string_view why) {
  fail(ErrorCode::damaged, TreeFault::unsafe_name,
       "refused: it names " + quoted(name) + ", which " + std::string(why) + "; nothing was changed",
       {std::string(bundle), std::string(name)});
}

void fail_unsafe_link(std::string_view name, std::string_view why) {
  fail(ErrorCode::damaged, TreeFault::unsafe_link, "refused: " + std::string(why) + "; nothing was changed",
       {std::string(name)});
}

void fail_not_a_bundle(std::string_view bundle, std::string_view why) {
  fail(ErrorCode::not_a_patch, TreeFault::not_a_bundle, "not a tree bundle: " + std::string(why),
       {std::string(bundle)});
}

void fail_damaged_bundle(std::string_view bundle, std::string_view why) {
  fail(ErrorCode::damaged, TreeFault::damaged_bundle,
       "damaged or incomplete bundle: " + std::string(why) + "; nothing was changed", {std::string(bundle)});
}

void fail_size_mismatch(std::string_view bundle, std::string_view name, std::uint64_t expected, std::uint64_t actual) {
  fail(ErrorCode::damaged, TreeFault::damaged_bundle,
       "damaged bundle: " + quoted(name) + " has " + std::to_string(actual) + " bytes, its manifest says " +
           std::to_string(expected) + "; nothing was changed",
       {std::string(bundle), std::string(name)}, {expected, actual});
}

void fail_wrong_tree(std::string_view tree, const std::vector<std::string>& files) {
  std::string message = "not the tree this bundle was made from: ";
  const std::size_t shown = files.size() < 5 ? files.size() : 5;
  for (std::size_t i = 0; i < shown; ++i) message += (i == 0 ? "" : ", ") + display_name(files[i]);
  if (files.size() > shown) message += " and " + std::to_string(files.size() - shown) + " more";
  message += "; nothing was changed";
  std::vector<std::string> paths{std::string(tree)};
  paths.insert(paths.end(), files.begin(), files.end());
  fail(ErrorCode::wrong_old_file, TreeFault::wrong_tree, message, std::move(paths), {files.size()});
}

void fail_tree_busy(std::string_view tree) {
  fail(ErrorCode::cant_write, TreeFault::tree_busy, "another update of this tree is running; nothing was changed",
       {std::string(tree)});
}

void fail_no_space(std::string_view tree, std::uint64_t needed, std::uint64_t available) {
  fail(ErrorCode::cant_write, TreeFault::no_space,
       "too little free space: the update needs " + std::to_string(needed) + " bytes, " + std::to_string(available) +
           " are free; nothing was changed",
       {std::string(tree)}, {needed, available});
}

void fail_update_pending(std::string_view tree) {
  fail(ErrorCode::invalid_argument, TreeFault::update_pending,
       "an earlier update of this tree did not finish and was made by another bundle; apply that bundle again to "
       "finish it, or use --rollback",
       {std::string(tree)});
}

void fail_nothing_pending(std::string_view tree) {
  fail(ErrorCode::invalid_argument, TreeFault::nothing_pending, "no unfinished update to roll back",
       {std::string(tree)});
}

void fail_target_exists(std::string_view path, std::string_view why) {
  fail(ErrorCode::invalid_argument, TreeFault::target_exists, std::string(why) + "; nothing was changed",
       {std::string(path)});
}

void fail_result_mismatch(std::string_view path, std::string_view why) {
  fail(ErrorCode::damaged, TreeFault::result_mismatch, std::string(why) + "; nothing was changed", {std::string(path)});
}

void fail_bad_plan(std::string_view path, std::string_view why) {
  fail(ErrorCode::invalid_argument, TreeFault::bad_plan, std::string(why), {std::string(path)});
}

void fail_cancelled() { fail(ErrorCode::invalid_argument, TreeFault::cancelled, "cancelled; nothing was changed", {}); }

}  // namespace quorvanta::tree
