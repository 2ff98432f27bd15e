/*
 * Turns two trees into a list of changes and data jobs, makes the data of those jobs, and writes
 * and reads the text forms of plans and part headers. plan_make scans and digests both trees,
 * pairs their files and gives each changed name a manifest entry, with a job where content must be
 * shipped. job_run and solid_job_run map the files anew and compare digests before using their
 * bytes; plan_settle records in the entry which encoding came out. Jobs point at entries, and the
 * solid list at jobs, by position, so neither list may be reordered once built.
 */
#include "tree/tree_plan.h"

#include <fcntl.h>
#include <sys/mman.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <nlohmann/json.hpp>

#include "tree/tree_error.h"
#include "tree/tree_names.h"
#include "tree/tree_pairing.h"
#include "tree/tree_parallel.h"

namespace quorvanta::tree {
namespace {

using nlohmann::json;

constexpr std::string_view kPlanFirstLine = "quorvanta tree plan 1";
constexpr std::string_view kPartFirstLine = "quorvanta tree part 1";

// A file of a tree mapped for reading, its digest checked against the one
// the plan recorded.
class MappedFile {
 public:
  MappedFile(const TreeRoot& root, const std::string& name, std::uint64_t size) : size_(size) {
    // O_NONBLOCK keeps the open from waiting for a writer if the name has become a FIFO since the
    // scan; for a regular file it changes nothing.
    UniqueFd file(root.open(name, O_RDONLY | O_NONBLOCK));
    if (!file.valid()) fail_io(root.shown(name), ErrorDetail::tree_read_failed, errno);
    // mmap refuses a length of 0, so an empty file keeps a null pointer and the destructor has
    // nothing to unmap.
    if (size_ == 0) return;
    // The mapping outlives the descriptor, which `file` closes when the constructor ends.
    void* bytes = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, file.get(), 0);
    if (bytes == MAP_FAILED) fail_io(root.shown(name), ErrorDetail::tree_read_failed, errno);
    bytes_ = static_cast<const std::uint8_t*>(bytes);
  }
  ~MappedFile() {
    if (bytes_ != nullptr) ::munmap(const_cast<std::uint8_t*>(bytes_), size_);
  }
  // A copy would unmap the same range a second time.
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  const std::uint8_t* bytes() const { return bytes_; }
  std::uint64_t size() const { return size_; }

 private:
  const std::uint8_t* bytes_ = nullptr;
  std::uint64_t size_;
};

void check_unchanged(const TreeRoot& root, const std::string& name, const MappedFile& file, const Digest& digest) {
  // A file cut short under the mapping would fault; one rewritten in place
  // reads differently: both are refused by the digest, taken again here.
  if (sha256_of(file.bytes(), file.size()) != digest) {
    fail_changed(root.path(), name, ErrorDetail::entry_changed_since_read);
  }
}

}  // namespace

TreePlan plan_make(const TreeRoot& old_root, const TreeRoot& new_root, const std::vector<std::string>& ignore,
                   std::uint32_t threads, const TreeProgress& progress, bool solid) {
  ScanRules rules;
  rules.ignore = ignore;
  std::vector<TreeEntry> old_entries = scan_tree(old_root, rules);
  std::vector<TreeEntry> new_entries = scan_tree(new_root, rules);
  TreeSummary old_summary;
  TreeSummary new_summary;
  std::uint64_t total = 0;
  for (const TreeEntry& entry : old_entries) total += entry.size;
  for (const TreeEntry& entry : new_entries) total += entry.size;
  std::atomic<std::uint64_t> done{0};
  std::atomic<bool> cancelled{false};
  auto advance = [&](std::uint64_t bytes) {
    // The hashing threads call this at the same time, hence the atomics. The addition returns the
    // sum including this call's own bytes, so no count is lost, but reports from two threads can
    // reach the callback out of order, and it must bear being called from several threads at once.
    const std::uint64_t now = done += bytes;
    if (progress && !progress(now, total)) cancelled = true;
  };
  scan_digest_files(old_root, old_entries, threads, advance);
  scan_digest_files(new_root, new_entries, threads, advance);
  // Told once more from this thread when both trees are read: the files'
  // own steps come from whichever thread hashed them.
  advance(0);
  if (cancelled) fail_cancelled();

  TreePlan plan;
  plan.manifest.ignore = ignore;
  plan.manifest.old_tree = summary_of(old_entries);
  plan.manifest.new_tree = summary_of(new_entries);
  const std::vector<FileSourceChoice> choices = pair_files(old_root, old_entries, new_root, new_entries, threads);

  // Every name of either tree, in order, with its entry on each side.
  std::map<std::string, std::pair<const TreeEntry*, std::size_t>> names;  // name -> (old entry, new index + 1)
  // The map keeps pointers into old_entries, so that vector must not grow or be reordered from
  // here on.
  for (const TreeEntry& entry : old_entries) names[entry.name].first = &entry;
  // The index is stored plus one because a fresh map value holds 0, which then means that the new
  // tree lacks the name: new_entries[0] is stored as 1.
  for (std::size_t i = 0; i < new_entries.size(); ++i) names[new_entries[i].name].second = i + 1;
  for (const auto& [name, sides] : names) {
    ManifestEntry entry;
    entry.name = name;
    if (sides.first != nullptr) entry.old_state = state_of(*sides.first);
    if (sides.second != 0) entry.new_state = state_of(new_entries[sides.second - 1]);
    const EntryState& from = entry.old_state;
    const EntryState& to = entry.new_state;
    // Names that are equal on both sides end here, which is why the switch has no case for
    // Pairing::unchanged.
    if (from == to) continue;
    switch (to.kind) {
      case EntryKind::file: {
        const FileSourceChoice& choice = choices[sides.second - 1];
        const TreeEntry* source =
            choice.pairing == Pairing::copy || choice.pairing == Pairing::delta ? &old_entries[choice.source] : nullptr;
        if (choice.pairing == Pairing::mode_only) {
          entry.operation = Operation::mode;
        } else if (choice.pairing == Pairing::copy) {
          entry.operation = Operation::copy;
        } else {
          // An entry with a job gets its likely form for now. The size of a delta is unknown until
          // it is made, so it stands at 0, while a file shipped whole is its own data and its size
          // is known already.
          entry.operation = source != nullptr ? Operation::patch : Operation::add;
          entry.encoding = source != nullptr ? DeltaEncoding::quorvanta : DeltaEncoding::whole;
          entry.data_size = source != nullptr ? 0 : to.size;
          PlanJob job;
          // The entry is appended after the switch, so the present length of the list is the
          // position it will get: with 5 entries listed, the job records 5. Appending anything in
          // between would point the job at the wrong entry.
          job.entry = plan.manifest.entries.size();
          job.target = name;
          job.target_digest = to.digest;
          job.target_size = to.size;
          if (source != nullptr) {
            job.has_source = true;
            job.source = source->name;
            job.source_digest = source->digest;
            job.source_size = source->size;
          }
          plan.jobs.push_back(std::move(job));
        }
        // A copy records its source just as a patch does, though it has no job: its content is
        // already in the old tree.
        if (source != nullptr) {
          entry.source = source->name;
          entry.source_size = source->size;
          entry.source_digest = source->digest;
          entry.source_tag = tag_of(source->digest);
        }
        break;
      }
      case EntryKind::folder:
        // A folder on both sides has passed the equality test above, so it is taken as a mode
        // change; a file or link that became a folder has to be made as one.
        entry.operation = from.kind == EntryKind::folder ? Operation::mode : Operation::make_folder;
        break;
      case EntryKind::link: entry.operation = Operation::link; break;
      case EntryKind::absent:
        entry.operation = from.kind == EntryKind::folder ? Operation::remove_folder : Operation::remove;
        break;
    }
    plan.manifest.entries.push_back(std::move(entry));
  }
  // The solid group: small files, in job order, while both sums stay in bounds.
  std::uint64_t content = 0;
  std::uint64_t prefix = 0;
  std::map<std::string, bool> prefixed;
  for (std::size_t i = 0; i < plan.jobs.size(); ++i) {
    const PlanJob& job = plan.jobs[i];
    if (job.target_size > kSolidFileLimit || job.source_size > kSolidFileLimit) continue;
    // A source shared by several jobs counts once, as solid_job_run puts it into the prefix once:
    // two jobs made from the same 10 MiB file add 10 MiB to this sum, not 20.
    const std::uint64_t more = job.has_source && prefixed.count(job.source) == 0 ? job.source_size : 0;
    // A file over the limit for single files is passed over above and the search goes on, but the
    // first job that would push either sum too high ends the group, even if a later, smaller one
    // would still fit.
    if (content + job.target_size > kSolidLimit || prefix + more > kSolidLimit) break;
    content += job.target_size;
    prefix += more;
    if (job.has_source) prefixed[job.source] = true;
    plan.solid.push_back(i);
  }
  // A group of one is dropped, and plan_parse refuses a solid list with fewer than two members, so
  // the two limits must change together.
  if (plan.solid.size() < 2 || !solid) plan.solid.clear();
  // A link that leaves the tree would be refused by every apply: refused
  // here already, where the person who can change it is.
  std::map<std::string, bool> links;
  // The links are gathered before the first one is checked, because the check can ask about a link
  // that comes later in the list.
  for (const TreeEntry& entry : new_entries) {
    if (entry.kind == EntryKind::link) links[entry.name] = true;
  }
  for (const TreeEntry& entry : new_entries) {
    if (entry.kind != EntryKind::link) continue;
    const auto is_link = [&](const std::string& name) { return links.count(name) != 0; };
    if (!link_stays_inside(entry.name, entry.target, is_link)) {
      fail_unsupported_entry(new_root.shown(entry.name), ErrorDetail::tree_link_leaves);
    }
  }
  return plan;
}

Delta job_run(const PlanJob& job, const TreeRoot& old_root, const TreeRoot& new_root) {
  if (!job.has_source) {
    // What the file costs shipped whole matters only where the solid frame
    // may take it instead.
    if (job.target_size > kSolidFileLimit) return {DeltaEncoding::whole, {}, job.target_size};
    MappedFile target(new_root, job.target, job.target_size);
    check_unchanged(new_root, job.target, target, job.target_digest);
    // The payload stays empty for a whole file: its data is the file itself, and the third field
    // is just the cost to compare with the solid frame.
    return {DeltaEncoding::whole, {}, delta_compressed_size(target.bytes(), target.size())};
  }
  MappedFile target(new_root, job.target, job.target_size);
  MappedFile source(old_root, job.source, job.source_size);
  // Both digests are compared before the delta is made, so that it can't be built from content
  // other than what the manifest records. The mappings must live until delta_make returns, as it
  // reads straight from them.
  check_unchanged(new_root, job.target, target, job.target_digest);
  check_unchanged(old_root, job.source, source, job.source_digest);
  return delta_make(source.bytes(), source.size(), target.bytes(), target.size());
}

Delta solid_job_run(const TreePlan& plan, const TreeRoot& old_root, const TreeRoot& new_root) {
  std::string prefix;
  std::string content;
  std::map<std::string, bool> prefixed;
  // The order of plan.solid fixes the order of both strings, so the same plan gives the same input
  // to the frame whatever order the other jobs ran in.
  for (std::size_t i : plan.solid) {
    const PlanJob& job = plan.jobs[i];
    MappedFile target(new_root, job.target, job.target_size);
    check_unchanged(new_root, job.target, target, job.target_digest);
    content.append(reinterpret_cast<const char*>(target.bytes()), target.size());
    // The new file must be appended before this line, which leaves the round when there is no
    // source or it was taken before. Jobs with the sources A, B, A give the prefix A B and a
    // content of three files.
    if (!job.has_source || !prefixed.emplace(job.source, true).second) continue;
    MappedFile source(old_root, job.source, job.source_size);
    check_unchanged(old_root, job.source, source, job.source_digest);
    prefix.append(reinterpret_cast<const char*>(source.bytes()), source.size());
  }
  Delta solid{DeltaEncoding::solid, delta_zstd_frame(prefix, content), 0};
  // The cost is set in a second step because it is the length of the finished frame.
  solid.cost = solid.payload.size();
  return solid;
}

Digest solid_job_digest(const TreePlan& plan) {
  Sha256 hash;
  // The digests all have the same length, so they need no separator; the order of the jobs is part
  // of the result.
  for (std::size_t i : plan.solid) hash.update(plan.jobs[i].target_digest.data(), plan.jobs[i].target_digest.size());
  return hash.finish();
}

void plan_settle(TreePlan& plan, const PlanJob& job, DeltaEncoding encoding, std::uint64_t data_size) {
  ManifestEntry& entry = plan.manifest.entries[job.entry];
  entry.encoding = encoding;
  entry.data_size = data_size;
  // The source fields stay as they are, since the old file went into the prefix of the frame.
  if (encoding == DeltaEncoding::solid) {
    entry.operation = job.has_source ? Operation::patch : Operation::add;
  } else if (encoding == DeltaEncoding::whole) {
    // A job that started as a patch can end here when its delta did not pay. The entry loses its
    // source, but the job keeps its own, so the two no longer agree in the way plan_parse demands:
    // a plan has to be formatted before it is settled.
    entry.operation = Operation::add;
    entry.source.clear();
    entry.source_size = 0;
    entry.source_digest = {};
    entry.source_tag = 0;
  } else {
    entry.operation = Operation::patch;
  }
}

std::string plan_format(const TreePlan& plan) {
  std::string manifest = manifest_format(plan.manifest, ManifestForm::plan);
  // One line: the manifest's own line ends are only its indentation.
  json compact = json::parse(manifest);
  std::string text = std::string(kPlanFirstLine) + "\n" + compact.dump() + "\n";
  for (std::size_t i = 0; i < plan.jobs.size(); ++i) {
    const PlanJob& job = plan.jobs[i];
    // Job numbers count from 1, whereas "entry" is a position from 0; plan_parse reads both that
    // way.
    json line = {{"job", i + 1},
                 {"entry", job.entry},
                 {"target", job.target},
                 {"target_sha256", digest_hex(job.target_digest)},
                 {"target_size", job.target_size}};
    if (job.has_source) {
      line["source"] = job.source;
      line["source_sha256"] = digest_hex(job.source_digest);
      line["source_size"] = job.source_size;
    }
    // JSON escapes a line end inside a string, so even a name that holds one can't break the rule
    // of one job per line.
    text += line.dump() + "\n";
  }
  if (!plan.solid.empty()) {
    json members = json::array();
    for (std::size_t i : plan.solid) members.push_back(i + 1);
    // The solid job takes the number after the last ordinary one: with 5 jobs it is job 6.
    text += json{{"job", plan.jobs.size() + 1}, {"solid", members}}.dump() + "\n";
  }
  return text;
}

TreePlan plan_parse(std::string_view text, std::string_view shown) {
  auto next_line = [&](std::string_view& line) {
    if (text.empty()) return false;
    const std::size_t end = text.find('\n');
    // The last line needs its line end too, so a plan cut off in the middle of a line is refused
    // and not read as a shorter one.
    if (end == std::string_view::npos) fail_bad_plan(shown, ErrorDetail::plan_no_line_end);
    line = text.substr(0, end);
    text.remove_prefix(end + 1);
    return true;
  };
  std::string_view line;
  if (!next_line(line) || line != kPlanFirstLine) fail_bad_plan(shown, ErrorDetail::plan_not_plan);
  if (!next_line(line)) fail_bad_plan(shown, ErrorDetail::plan_no_manifest);
  TreePlan plan;
  try {
    plan.manifest = manifest_parse(line, shown, ManifestForm::plan);
  } catch (const Error& error) {
    throw Error(ErrorCode::invalid_argument, ErrorDetail::plan_manifest_refused, shown).with_part(error);
  }
  while (next_line(line)) {
    // With exceptions off, text that is not JSON gives a discarded value, which is not an object,
    // so the first field asked for below reports it.
    json value = json::parse(line.begin(), line.end(), nullptr, false);
    const std::size_t number = plan.jobs.size() + 1;
    auto text_of = [&](const char* key) -> std::string {
      if (!value.is_object() || !value.contains(key) || !value[key].is_string()) {
        fail_bad_plan_job(shown, ErrorDetail::plan_job_field_missing, number, key);
      }
      return value[key].get<std::string>();
    };
    auto number_of = [&](const char* key) -> std::uint64_t {
      if (!value.is_object() || !value.contains(key) || !value[key].is_number_unsigned()) {
        fail_bad_plan_job(shown, ErrorDetail::plan_job_field_missing, number, key);
      }
      return value[key].get<std::uint64_t>();
    };
    auto digest_of = [&](const char* key) {
      std::optional<Digest> digest = digest_parse(text_of(key));
      if (!digest) fail_bad_plan_job(shown, ErrorDetail::plan_job_field_not_digest, number, key);
      return *digest;
    };
    // This check comes first because it also turns away lines that are not JSON objects, before
    // the value is used in any other way.
    if (number_of("job") != number) {
      fail_bad_plan(shown, ErrorDetail::plan_jobs_not_numbered);
    }
    if (value.contains("solid")) {
      // Text left over at this point means that more lines follow, and the solid job has to be the
      // last.
      if (!text.empty() || !plan.solid.empty() || !value["solid"].is_array()) {
        fail_bad_plan(shown, ErrorDetail::plan_solid_not_last);
      }
      for (const json& member : value["solid"]) {
        // Members count from 1 and must rise strictly, while plan.solid holds positions from 0.
        // After member 3 the list ends in 2, so another 3 is refused (2 + 1 >= 3) and 4 passes.
        // The type is tested first, since the later tests read the member as a number.
        if (!member.is_number_unsigned() || member.get<std::size_t>() < 1 ||
            member.get<std::size_t>() > plan.jobs.size() ||
            (!plan.solid.empty() && plan.solid.back() + 1 >= member.get<std::size_t>())) {
          fail_bad_plan(shown, ErrorDetail::plan_solid_unknown_jobs);
        }
        const PlanJob& taken = plan.jobs[member.get<std::size_t>() - 1];
        if (taken.target_size > kSolidFileLimit || taken.source_size > kSolidFileLimit) {
          fail_bad_plan(shown, ErrorDetail::plan_solid_file_too_large);
        }
        plan.solid.push_back(member.get<std::size_t>() - 1);
      }
      if (plan.solid.size() < 2) fail_bad_plan(shown, ErrorDetail::plan_solid_too_few);
      continue;
    }
    PlanJob job;
    job.entry = number_of("entry");
    job.target = text_of("target");
    job.target_digest = digest_of("target_sha256");
    job.target_size = number_of("target_size");
    if (value.contains("source")) {
      job.has_source = true;
      job.source = text_of("source");
      job.source_digest = digest_of("source_sha256");
      job.source_size = number_of("source_size");
    }
    // The job must be the one its entry says, so that a part can't put
    // data where the manifest does not expect it.
    if (job.entry >= plan.manifest.entries.size()) fail_bad_plan_job(shown, ErrorDetail::plan_job_no_entry, number);
    const ManifestEntry& entry = plan.manifest.entries[job.entry];
    if (!entry.has_data() || entry.name != job.target || entry.new_state.digest != job.target_digest ||
        entry.new_state.size != job.target_size || job.has_source != entry.has_source() ||
        (job.has_source && (entry.source != job.source || entry.source_digest != job.source_digest))) {
      fail_bad_plan_job(shown, ErrorDetail::plan_job_misfit, number);
    }
    // Strictly rising entries also mean that no entry can have two jobs.
    if (!plan.jobs.empty() && plan.jobs.back().entry >= job.entry) {
      fail_bad_plan(shown, ErrorDetail::plan_jobs_not_in_order);
    }
    plan.jobs.push_back(std::move(job));
  }
  std::size_t with_data = 0;
  for (const ManifestEntry& entry : plan.manifest.entries) with_data += entry.has_data() ? 1u : 0u;
  // Each job was matched to an entry with data, and no two share one, so equal counts prove that
  // no such entry is left without its job.
  if (with_data != plan.jobs.size()) fail_bad_plan(shown, ErrorDetail::plan_jobs_missing);
  return plan;
}

// The size is passed apart from the delta because job_run leaves the payload empty for a whole
// file, whose part still carries all its bytes.
std::string part_header(const Digest& target_digest, std::size_t number, const Delta& delta, std::uint64_t size) {
  json line = {{"job", number},
               {"target_sha256", digest_hex(target_digest)},
               {"encoding", delta_encoding_name(delta.encoding)},
               {"size", size},
               {"cost", delta.cost}};
  return std::string(kPartFirstLine) + "\n" + line.dump() + "\n";
}

PartHeader part_parse(std::string_view bytes, std::string_view shown) {
  const std::size_t first = bytes.find('\n');
  if (first == std::string_view::npos || bytes.substr(0, first) != kPartFirstLine) {
    fail_bad_plan(shown, ErrorDetail::part_not_part);
  }
  const std::size_t second = bytes.find('\n', first + 1);
  if (second == std::string_view::npos) fail_bad_plan(shown, ErrorDetail::part_no_header);
  // The first line is 21 characters long, so its line end is at 21 and the JSON starts at 22. With
  // 100 characters of JSON, `second` is 122, the length comes to 122 - 21 - 1 = 100, and the data
  // starts at 123.
  const std::string_view line = bytes.substr(first + 1, second - first - 1);
  json value = json::parse(line.begin(), line.end(), nullptr, false);
  PartHeader header;
  header.header_size = second + 1;
  // Presence and type are settled here for all five fields, so the reads below can't throw a JSON
  // error in place of one that names the part.
  if (!value.is_object() || !value.contains("job") || !value["job"].is_number_unsigned() || !value.contains("size") ||
      !value["size"].is_number_unsigned() || !value.contains("encoding") || !value["encoding"].is_string() ||
      !value.contains("target_sha256") || !value["target_sha256"].is_string() || !value.contains("cost") ||
      !value["cost"].is_number_unsigned()) {
    fail_bad_plan(shown, ErrorDetail::part_header_incomplete);
  }
  header.job = value["job"].get<std::size_t>();
  header.size = value["size"].get<std::uint64_t>();
  header.cost = value["cost"].get<std::uint64_t>();
  const std::string encoding = value["encoding"].get<std::string>();
  if (encoding == "whole") {
    header.encoding = DeltaEncoding::whole;
  } else if (encoding == "quorvanta") {
    header.encoding = DeltaEncoding::quorvanta;
  } else if (encoding == "zstd") {
    header.encoding = DeltaEncoding::zstd;
  } else if (encoding == "solid") {
    header.encoding = DeltaEncoding::solid;
  } else {
    fail_bad_plan(shown, ErrorDetail::part_encoding_unknown);
  }
  std::optional<Digest> digest = digest_parse(value["target_sha256"].get<std::string>());
  if (!digest) fail_bad_plan(shown, ErrorDetail::part_digest_invalid);
  header.target_digest = *digest;
  // The line end was found inside `bytes`, so the subtraction can't wrap. The sizes must match
  // exactly, which refuses a part cut short as well as one with bytes after its data.
  if (bytes.size() - header.header_size != header.size) fail_bad_plan(shown, ErrorDetail::part_size_wrong);
  return header;
}

}  // namespace quorvanta::tree
