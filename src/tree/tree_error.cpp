/*
 * Builds and throws the Error for a failed tree operation: each fail_ helper fixes the ErrorCode
 * of its kind of situation, while its arguments supply the detail, the subject and further facts,
 * chained on as related name, parts, numbers or reason. Those helpers end in a throw, so control
 * never comes back to their callers; is_reading and error_part are the two functions that return.
 * A tree that does not match is reported as one Error with a part per file, and fail_changed takes
 * the same path with a single part.
 */
#include "tree/tree_error.h"

namespace quorvanta::tree {
namespace {

// A detail not listed here counts as writing, so a new detail about reading has to be added or
// fail_io will give it cant_write. The operation around it does not matter:
// tree_open_parent_failed gives cant_read even when the parent was opened for a rename.
bool is_reading(ErrorDetail detail) {
  switch (detail) {
    case ErrorDetail::tree_read_failed:
    case ErrorDetail::tree_read_folder_failed:
    case ErrorDetail::tree_read_link_failed:
    case ErrorDetail::tree_open_folder_failed:
    case ErrorDetail::tree_open_parent_failed:
    case ErrorDetail::tree_open_to_sync_failed:
    case ErrorDetail::tree_open_to_set_mode_failed: return true;
    default: return false;
  }
}

}  // namespace

// The code is none because a part travels inside another Error, whose own code speaks for the
// whole failure.
Error error_part(ErrorDetail detail, std::string_view subject) { return Error(ErrorCode::none, detail, subject); }

void fail_io(std::string_view path, ErrorDetail detail, int system_error, std::string_view related) {
  throw Error(is_reading(detail) ? ErrorCode::cant_read : ErrorCode::cant_write, detail, path, system_error)
      .with_related(related);
}

void fail_bundle_write(std::string_view path, std::string_view reason) {
  throw Error(ErrorCode::cant_write, ErrorDetail::bundle_write_failed, path).with_reason(reason);
}

void fail_not_a_tree(std::string_view path, int system_error) {
  throw_error(ErrorCode::cant_open, ErrorDetail::tree_not_a_folder, path, system_error);
}

void fail_unsupported_entry(std::string_view path, ErrorDetail detail, ErrorDetail rule) {
  Error error(ErrorCode::invalid_argument, detail, path);
  // Without a broken rule no part is added, so an empty one never appears beneath the error.
  if (rule != ErrorDetail::none) error.with_part(error_part(rule));
  throw error;
}

// The colliding name is attached to the rule's part, because the related slot of the outer error
// already holds the offending name.
void fail_unsafe_name(std::string_view bundle, std::string_view name, ErrorDetail rule, std::string_view other) {
  throw Error(ErrorCode::damaged, ErrorDetail::bundle_unsafe_name, bundle)
      .with_related(name)
      .with_part(error_part(rule).with_related(other));
}

void fail_unsafe_link(std::string_view name, ErrorDetail detail) { throw_error(ErrorCode::damaged, detail, name); }

void fail_not_a_bundle(std::string_view bundle, ErrorDetail detail, std::string_view related) {
  throw Error(ErrorCode::not_a_patch, detail, bundle).with_related(related);
}

void fail_damaged_bundle(std::string_view bundle, ErrorDetail detail, std::string_view related,
                         std::string_view reason) {
  throw Error(ErrorCode::damaged, detail, bundle).with_related(related).with_reason(reason);
}

// Expected comes first and actual second; both have the same type, so a swapped call would still
// compile.
void fail_size_mismatch(std::string_view bundle, ErrorDetail detail, std::string_view related, std::uint64_t expected,
                        std::uint64_t actual) {
  throw Error(ErrorCode::damaged, detail, bundle)
      .with_related(related)
      .with_numbers(static_cast<std::int64_t>(expected), static_cast<std::int64_t>(actual));
}

void fail_wrong_tree(std::string_view tree, const std::vector<Error>& files) {
  Error error(ErrorCode::wrong_old_file, ErrorDetail::tree_not_old_tree, tree);
  for (const Error& file : files) error.with_part(file);
  throw error;
}

void fail_changed(std::string_view tree, std::string_view name, ErrorDetail how) {
  fail_wrong_tree(tree, {error_part(how, name)});
}

void fail_tree_busy(std::string_view tree) { throw_error(ErrorCode::cant_write, ErrorDetail::tree_busy, tree); }

void fail_no_space(std::string_view tree, std::uint64_t needed, std::uint64_t available) {
  throw Error(ErrorCode::cant_write, ErrorDetail::tree_no_space, tree)
      .with_numbers(static_cast<std::int64_t>(needed), static_cast<std::int64_t>(available));
}

void fail_update_pending(std::string_view tree) {
  throw_error(ErrorCode::invalid_argument, ErrorDetail::tree_update_pending, tree);
}

void fail_nothing_pending(std::string_view tree) {
  throw_error(ErrorCode::invalid_argument, ErrorDetail::tree_nothing_pending, tree);
}

void fail_refused_target(std::string_view path, ErrorDetail detail, std::string_view related) {
  throw Error(ErrorCode::invalid_argument, detail, path).with_related(related);
}

void fail_bad_plan(std::string_view path, ErrorDetail detail) {
  throw_error(ErrorCode::invalid_argument, detail, path);
}

// The job number is carried as the error's actual number, and the field as its related name.
void fail_bad_plan_job(std::string_view path, ErrorDetail detail, std::uint64_t job, std::string_view field) {
  throw Error(ErrorCode::invalid_argument, detail, path)
      .with_related(field)
      .with_actual(static_cast<std::int64_t>(job));
}

void fail_cancelled() { throw_error(ErrorCode::cancelled, ErrorDetail::tree_cancelled); }

}  // namespace quorvanta::tree
