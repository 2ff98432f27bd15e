// Making a bundle: on one machine, or as a plan whose jobs run anywhere and
// whose parts are assembled into the same bundle.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/byte_stream.h"
#include "tree/tree_manifest.h"
#include "tree/tree_plan.h"

namespace quorvanta::tree {

struct CreateOptions {
  std::uint32_t threads = 0;  // 0: one per processor core; the bundle is the same for every number
  std::vector<std::string> ignore;
  TreeProgress progress;  // bytes read of both trees and the new files shipped
  // Small files may share one frame, compressed with their sources as
  // prefix, where that ships less than each file's own delta.
  bool solid = true;
};

struct CreateResult {
  Manifest manifest;
  std::uint64_t new_tree_bytes = 0;
};

// Writes the bundle that turns `old_dir` into `new_dir` to `bundle` (the
// caller commits it). Throws Error: tree_not_a_folder, a file operation's
// failure, tree_entry_unsupported and the like, tree_not_old_tree (a file
// changed while it was read), cancelled.
CreateResult tree_create(const std::string& old_dir, const std::string& new_dir, ByteSink& bundle,
                         const CreateOptions& options);

// Refuses a bundle or plan to be written at `output` inside one of `trees`
// (the trees it is made from): it would be read as part of its tree while
// it is written. Throws Error(tree_output_inside_tree) naming the tree.
void refuse_output_inside(const std::string& output, const std::vector<std::string>& trees);
// The same for standard output when it is a regular file: the shell opened
// it before the run began, so the scan would find it in its tree, empty or
// half written, and record that as one of the tree's files. Throws
// Error(tree_output_inside_tree) naming standard output and the tree.
void refuse_stdout_inside(const std::vector<std::string>& trees);

// The plan of that bundle (tree_plan.h), to be run as jobs elsewhere.
TreePlan tree_plan(const std::string& old_dir, const std::string& new_dir, const CreateOptions& options);

// Runs job `number` (from 1) of the plan `plan_text` and writes its part to
// `part`. Throws Error(plan_no_such_job) for a number the plan does not have,
// and what job_run throws.
void tree_run_job(std::string_view plan_text, const std::string& plan_shown, std::size_t number,
                  const std::string& old_dir, const std::string& new_dir, ByteSink& part);

// The name of job `number`'s part in a folder of parts.
std::string tree_part_name(std::size_t number);

// Packs the plan and the parts in `parts_dir` (one per job, named by
// tree_part_name) into the bundle. Throws Error(invalid_argument) for a part
// that is missing, damaged or of another plan.
CreateResult tree_assemble(std::string_view plan_text, const std::string& plan_shown, const std::string& parts_dir,
                           ByteSink& bundle, std::uint32_t threads);

}  // namespace quorvanta::tree
