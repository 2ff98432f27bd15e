// The plan of an update: the manifest as far as the two trees decide it,
// and the jobs that remain, one per new file whose content must be shipped.
//
// A job is independent of every other: it reads one old file (its source,
// when it has one) and one new file, and makes the file's data (tree_delta.h).
// One machine runs the jobs on its threads; past one machine, a plan file
// lists them and any runner can spread them (docs/TREES.md), each writing a
// part file, and `assemble` packs the parts into the bundle, byte for byte
// the bundle one machine makes.
//
// Plan file, text:
//   line 1   "quorvanta tree plan 1"
//   line 2   the provisional manifest as one line of JSON, in its full form
//            (tree_manifest.h): each job's entry is a "patch" (with its
//            source) or an "add" (without)
//   then     one line per job: {"job": N, "entry": I, "target": NAME,
//            "target_sha256": HEX, "target_size": N[, "source": NAME,
//            "source_sha256": HEX, "source_size": N]}, N from 1
//   last     when small files are many, the solid job: {"job": N,
//            "solid": [JOB, ...]}, the jobs whose files it takes together
//
// Part file: "quorvanta tree part 1\n", one line of JSON {"job": N,
// "target_sha256": HEX, "encoding": ENC, "size": N, "cost": N}, then the
// N bytes of data (for "whole", the new file itself). The solid job's
// target digest is the SHA-256 of its jobs' target digests, back to back.
//
// The solid job makes one frame of all its jobs' new files; `assemble`
// ships it instead of their own data when it costs less than theirs.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "tree/tree_beneath.h"
#include "tree/tree_delta.h"
#include "tree/tree_manifest.h"

namespace quorvanta::tree {

struct PlanJob {
  std::size_t entry = 0;  // the manifest entry whose data the job makes
  std::string target;     // the new file
  Digest target_digest{};
  std::uint64_t target_size = 0;
  bool has_source = false;
  std::string source;  // the old file the delta is made from
  Digest source_digest{};
  std::uint64_t source_size = 0;
};

struct TreePlan {
  Manifest manifest;  // job entries provisional until their data is known
  std::vector<PlanJob> jobs;
  // The jobs (positions in `jobs`) whose files the solid job takes; none
  // when there is no solid job.
  std::vector<std::size_t> solid;
};

// The solid job takes, in job order, files and sources of at most 16 MiB,
// until either sum would pass kSolidLimit (tree_manifest.h).
inline constexpr std::uint64_t kSolidFileLimit = 16u << 20;

// Progress over a whole job: told bytes done so far and the total; false
// from it cancels the job (Error(cancelled)).
using TreeProgress = std::function<bool(std::uint64_t done, std::uint64_t total)>;

// Reads both trees (on `threads` threads), pairs their files and lists what
// changes. `progress`, when given, is told the bytes read against the
// bytes of both trees and the jobs' new files.
// `solid`: whether small files may share the solid frame.
TreePlan plan_make(const TreeRoot& old_root, const TreeRoot& new_root, const std::vector<std::string>& ignore,
                   std::uint32_t threads, const TreeProgress& progress = {}, bool solid = true);

// The data of one job, read from the trees; the files must still be the
// ones the plan recorded (Error(tree_not_old_tree) otherwise).
Delta job_run(const PlanJob& job, const TreeRoot& old_root, const TreeRoot& new_root);

// The solid frame of the plan's solid jobs, read from the trees (which
// must still be the ones the plan recorded).
Delta solid_job_run(const TreePlan& plan, const TreeRoot& old_root, const TreeRoot& new_root);
// The identity of the solid job, as its part records it.
Digest solid_job_digest(const TreePlan& plan);

// Sets the entry of `job` to what its data turned out to be.
void plan_settle(TreePlan& plan, const PlanJob& job, DeltaEncoding encoding, std::uint64_t data_size);

std::string plan_format(const TreePlan& plan);
// Throws Error(invalid_argument) naming `shown` for a file that is not a plan.
TreePlan plan_parse(std::string_view text, std::string_view shown);

std::string part_header(const Digest& target_digest, std::size_t number, const Delta& delta, std::uint64_t size);
struct PartHeader {
  std::size_t job = 0;
  Digest target_digest{};
  DeltaEncoding encoding = DeltaEncoding::whole;
  std::uint64_t size = 0;
  std::uint64_t cost = 0;
  std::size_t header_size = 0;  // where the data starts
};
// The header at the start of `bytes`; Error(invalid_argument) naming `shown`
// when it is not one.
PartHeader part_parse(std::string_view bytes, std::string_view shown);

}  // namespace quorvanta::tree
