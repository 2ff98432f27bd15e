// The release-tree functions in a build without the tree mode (the Windows
// build lacks the libraries it needs): a refusal that says so.
#include "capi/library_trees.h"
#include "common/error.h"

namespace quorvanta {
namespace {

[[noreturn]] void unavailable() { throw_error(ErrorCode::invalid_argument, ErrorDetail::tree_mode_unavailable); }

}  // namespace

void library_create_tree(const std::string&, const std::string&, const std::string&, const qv_options&) {
  unavailable();
}

void library_apply_tree(const std::string&, const std::string&, const std::string&, const qv_options&) {
  unavailable();
}

void library_verify_tree(const std::string&, const std::string&, const qv_options&) { unavailable(); }

void library_recover_tree(const std::string&, const std::string&, const std::string&, const qv_options&) {
  unavailable();
}

}  // namespace quorvanta
