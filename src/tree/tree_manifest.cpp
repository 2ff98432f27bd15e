#include "tree/tree_manifest.h"

#include <cstdio>
#include <nlohmann/json.hpp>
#include <optional>
#include <unordered_map>

#include "tree/tree_error.h"
#include "tree/tree_names.h"

namespace quorvanta::tree {
namespace {

using nlohmann::json;

// Sizes beyond this are no size a file can have: refused as damage before
// any sum can overflow.
constexpr std::uint64_t kLargestSize = 1ull << 50;

struct OperationName {
  Operation operation;
  const char* name;
};

constexpr OperationName kOperations[] = {
    {Operation::add, "add"},
    {Operation::patch, "patch"},
    {Operation::copy, "copy"},
    {Operation::mode, "mode"},
    {Operation::remove, "delete"},
    {Operation::make_folder, "mkdir"},
    {Operation::remove_folder, "rmdir"},
    {Operation::link, "link"},
};

std::string mode_text(std::uint32_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%o", mode & 0777u);
  return text;
}

json state_json(const EntryState& state) {
  json value = json::object();
  switch (state.kind) {
    case EntryKind::absent: value["type"] = "absent"; break;
    case EntryKind::folder:
      value["type"] = "folder";
      value["mode"] = mode_text(state.mode);
      break;
    case EntryKind::file:
      value["type"] = "file";
      value["mode"] = mode_text(state.mode);
      value["size"] = state.size;
      value["sha256"] = digest_hex(state.digest);
      break;
    case EntryKind::link:
      value["type"] = "link";
      value["target"] = state.target;
      break;
  }
  return value;
}

json summary_json(const TreeSummary& summary) {
  return json{{"digest", digest_hex(summary.digest)},
              {"files", summary.files},
              {"folders", summary.folders},
              {"links", summary.links},
              {"bytes", summary.bytes}};
}

// The place of field `key` in the level at `where` (error.h: the places of
// a manifest's fields).
std::string place_of(const std::string& where, std::string_view key) {
  return where.empty() ? std::string(key) : where + "/" + std::string(key);
}

// Reading, with every field checked: a hostile manifest gets a refusal that
// says which field is wrong, never an exception of the JSON library. Each
// level is named by its place ("" for the top, "entries/3", ...).
class Reader {
 public:
  explicit Reader(std::string_view bundle) : bundle_(bundle) {}

  [[noreturn]] void damaged(ErrorDetail detail, std::string_view place = {}, std::string_view reason = {}) const {
    fail_damaged_bundle(bundle_, detail, place, reason);
  }

  const json& member(const json& object, const char* key, const std::string& where) const {
    if (!object.is_object()) damaged(ErrorDetail::manifest_not_object, where);
    auto found = object.find(key);
    if (found == object.end()) damaged(ErrorDetail::manifest_field_missing, place_of(where, key));
    return *found;
  }
  const std::string& text(const json& object, const char* key, const std::string& where) const {
    const json& value = member(object, key, where);
    if (!value.is_string()) damaged(ErrorDetail::manifest_field_not_text, place_of(where, key));
    return value.get_ref<const std::string&>();
  }
  std::uint64_t number(const json& object, const char* key, const std::string& where) const {
    const json& value = member(object, key, where);
    if (!value.is_number_unsigned()) damaged(ErrorDetail::manifest_field_not_count, place_of(where, key));
    const std::uint64_t number = value.get<std::uint64_t>();
    if (number > kLargestSize) damaged(ErrorDetail::manifest_field_too_large, place_of(where, key));
    return number;
  }
  Digest digest(const json& object, const char* key, const std::string& where) const {
    std::optional<Digest> digest = digest_parse(text(object, key, where));
    if (!digest) damaged(ErrorDetail::manifest_field_not_digest, place_of(where, key));
    return *digest;
  }
  std::uint32_t mode(const json& object, const std::string& where) const {
    const std::string& value = text(object, "mode", where);
    if (value.empty() || value.size() > 3) damaged(ErrorDetail::manifest_field_not_mode, place_of(where, "mode"));
    std::uint32_t mode = 0;
    for (char c : value) {
      if (c < '0' || c > '7') damaged(ErrorDetail::manifest_field_not_mode, place_of(where, "mode"));
      mode = mode * 8 + static_cast<std::uint32_t>(c - '0');
    }
    return mode;
  }
  std::string name(const json& object, const char* key, const std::string& where) const {
    const std::string& value = text(object, key, where);
    if (std::optional<ErrorDetail> rule = name_problem(value)) fail_unsafe_name(bundle_, value, *rule);
    return value;
  }
  EntryState state(const json& object, const char* key, const std::string& where) const {
    const json& value = member(object, key, where);
    const std::string inner = place_of(where, key);
    const std::string& type = text(value, "type", inner);
    EntryState state;
    if (type == "absent") {
      state.kind = EntryKind::absent;
    } else if (type == "folder") {
      state.kind = EntryKind::folder;
      state.mode = mode(value, inner);
    } else if (type == "file") {
      state.kind = EntryKind::file;
      state.mode = mode(value, inner);
      state.size = number(value, "size", inner);
      state.digest = digest(value, "sha256", inner);
    } else if (type == "link") {
      state.kind = EntryKind::link;
      state.mode = 0777;
      state.target = text(value, "target", inner);
      if (state.target.empty() || state.target.size() > 4096 || state.target.find('\0') != std::string::npos) {
        damaged(ErrorDetail::manifest_link_target_invalid, inner);
      }
    } else {
      damaged(ErrorDetail::manifest_type_unknown, inner);
    }
    return state;
  }
  TreeSummary summary(const json& object, const char* key) const {
    const json& value = member(object, key, "");
    const std::string where = key;
    TreeSummary summary;
    summary.digest = digest(value, "digest", where);
    summary.files = number(value, "files", where);
    summary.folders = number(value, "folders", where);
    summary.links = number(value, "links", where);
    summary.bytes = number(value, "bytes", where);
    return summary;
  }

 private:
  std::string_view bundle_;
};

// Whether the operation fits the states it goes between.
bool operation_fits(const ManifestEntry& entry) {
  const EntryState& from = entry.old_state;
  const EntryState& to = entry.new_state;
  if (from == to) return false;
  switch (entry.operation) {
    case Operation::add:
    case Operation::patch:
    case Operation::copy:
      if (to.kind != EntryKind::file) return false;
      if (from.kind == EntryKind::file && from.digest == to.digest) return false;  // that is a mode change
      return entry.operation != Operation::copy || (entry.source_digest == to.digest && entry.source_size == to.size);
    case Operation::mode:
      return (from.kind == EntryKind::file && to.kind == EntryKind::file && from.digest == to.digest &&
              from.size == to.size) ||
             (from.kind == EntryKind::folder && to.kind == EntryKind::folder);
    case Operation::remove:
      return to.kind == EntryKind::absent && (from.kind == EntryKind::file || from.kind == EntryKind::link);
    case Operation::make_folder: return to.kind == EntryKind::folder && from.kind != EntryKind::folder;
    case Operation::remove_folder: return to.kind == EntryKind::absent && from.kind == EntryKind::folder;
    case Operation::link: return to.kind == EntryKind::link;
  }
  return false;
}

}  // namespace

const char* operation_name(Operation operation) {
  for (const OperationName& entry : kOperations) {
    if (entry.operation == operation) return entry.name;
  }
  return "?";
}

EntryState state_of(const TreeEntry& entry) {
  EntryState state;
  state.kind = entry.kind;
  state.mode = entry.kind == EntryKind::link ? 0777 : entry.mode;
  if (entry.kind == EntryKind::file) {
    state.size = entry.size;
    state.digest = entry.digest;
  }
  if (entry.kind == EntryKind::link) state.target = entry.target;
  return state;
}

TreeSummary summary_of(const std::vector<TreeEntry>& entries) {
  TreeSummary summary;
  summary.digest = tree_digest(entries);
  for (const TreeEntry& entry : entries) {
    if (entry.kind == EntryKind::file) {
      ++summary.files;
      summary.bytes += entry.size;
    }
    if (entry.kind == EntryKind::folder) ++summary.folders;
    if (entry.kind == EntryKind::link) ++summary.links;
  }
  return summary;
}

std::vector<std::string> manifest_solid_sources(const Manifest& manifest) {
  std::vector<std::string> sources;
  std::unordered_map<std::string, bool> seen;
  for (const ManifestEntry& entry : manifest.entries) {
    if (entry.encoding != DeltaEncoding::solid || !entry.has_source()) continue;
    if (seen.emplace(entry.source, true).second) sources.push_back(entry.source);
  }
  return sources;
}

std::string manifest_member_name(std::size_t index) {
  char text[32];
  std::snprintf(text, sizeof text, "data/%06zu", index);
  return text;
}

std::string manifest_format(const Manifest& manifest) {
  json entries = json::array();
  for (std::size_t i = 0; i < manifest.entries.size(); ++i) {
    const ManifestEntry& entry = manifest.entries[i];
    json value = {{"path", entry.name},
                  {"op", operation_name(entry.operation)},
                  {"old", state_json(entry.old_state)},
                  {"new", state_json(entry.new_state)}};
    if (entry.has_source()) {
      value["source"] = {
          {"path", entry.source}, {"size", entry.source_size}, {"sha256", digest_hex(entry.source_digest)}};
    }
    if (entry.has_data()) {
      value["data"] = {{"member", entry.has_member() ? manifest_member_name(i) : std::string(kSolidMember)},
                       {"encoding", delta_encoding_name(entry.encoding)},
                       {"size", entry.data_size}};
    }
    entries.push_back(std::move(value));
  }
  json top = {{"format", "quorvanta-tree"},
              {"version", kManifestVersion},
              {"ignore", manifest.ignore},
              {"old_tree", summary_json(manifest.old_tree)},
              {"new_tree", summary_json(manifest.new_tree)},
              {"entries", std::move(entries)}};
  if (manifest.solid_size != 0) top["solid"] = {{"member", kSolidMember}, {"size", manifest.solid_size}};
  return top.dump(1) + "\n";
}

Manifest manifest_parse(std::string_view text, std::string_view bundle) {
  const Reader read(bundle);
  json top = json::parse(text.begin(), text.end(), nullptr, false);
  if (top.is_discarded()) read.damaged(ErrorDetail::manifest_not_json);
  if (!top.is_object() || read.text(top, "format", "") != "quorvanta-tree") {
    fail_not_a_bundle(bundle, ErrorDetail::manifest_not_tree);
  }
  const std::uint64_t version = read.number(top, "version", "");
  if (version != kManifestVersion) {
    throw Error(ErrorCode::not_a_patch, ErrorDetail::manifest_version_unknown, bundle)
        .with_numbers(kManifestVersion, static_cast<std::int64_t>(version));
  }
  Manifest manifest;
  const json& ignore = read.member(top, "ignore", "");
  if (!ignore.is_array()) read.damaged(ErrorDetail::manifest_field_not_list, "ignore");
  for (const json& pattern : ignore) {
    if (!pattern.is_string() || pattern.get_ref<const std::string&>().empty()) {
      read.damaged(ErrorDetail::manifest_ignore_not_patterns, "ignore");
    }
    manifest.ignore.push_back(pattern.get<std::string>());
  }
  manifest.old_tree = read.summary(top, "old_tree");
  manifest.new_tree = read.summary(top, "new_tree");
  const json& entries = read.member(top, "entries", "");
  if (!entries.is_array()) read.damaged(ErrorDetail::manifest_field_not_list, "entries");

  std::unordered_map<std::string, std::size_t> by_name;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const json& value = entries[i];
    const std::string where = "entries/" + std::to_string(i);
    ManifestEntry entry;
    entry.name = read.name(value, "path", where);
    const std::string& op = read.text(value, "op", where);
    bool known = false;
    for (const OperationName& candidate : kOperations) {
      if (op == candidate.name) {
        entry.operation = candidate.operation;
        known = true;
      }
    }
    if (!known) read.damaged(ErrorDetail::manifest_operation_unknown, where);
    entry.old_state = read.state(value, "old", where);
    entry.new_state = read.state(value, "new", where);
    if (entry.has_source()) {
      const json& source = read.member(value, "source", where);
      entry.source = read.name(source, "path", where + "/source");
      entry.source_size = read.number(source, "size", where + "/source");
      entry.source_digest = read.digest(source, "sha256", where + "/source");
    } else if (value.contains("source")) {
      read.damaged(ErrorDetail::manifest_source_unused, where);
    }
    if (entry.has_data()) {
      const json& data = read.member(value, "data", where);
      const std::string& encoding = read.text(data, "encoding", where + "/data");
      const std::string member = encoding == "solid" ? std::string(kSolidMember) : manifest_member_name(i);
      if (read.text(data, "member", where + "/data") != member) {
        read.damaged(ErrorDetail::manifest_data_misplaced, where);
      }
      if (encoding == "solid") {
        entry.encoding = DeltaEncoding::solid;
      } else if (encoding == "whole" && entry.operation == Operation::add) {
        entry.encoding = DeltaEncoding::whole;
      } else if (encoding == "quorvanta" && entry.operation == Operation::patch) {
        entry.encoding = DeltaEncoding::quorvanta;
      } else if (encoding == "zstd" && entry.operation == Operation::patch) {
        entry.encoding = DeltaEncoding::zstd;
      } else {
        read.damaged(ErrorDetail::manifest_encoding_misfit, where);
      }
      entry.data_size = read.number(data, "size", where + "/data");
      if ((entry.encoding == DeltaEncoding::whole || entry.encoding == DeltaEncoding::solid) &&
          entry.data_size != entry.new_state.size) {
        fail_size_mismatch(bundle, ErrorDetail::bundle_member_size_differs, entry.name, entry.new_state.size,
                           entry.data_size);
      }
    } else if (value.contains("data")) {
      read.damaged(ErrorDetail::manifest_data_unused, where);
    }
    if (!operation_fits(entry)) read.damaged(ErrorDetail::manifest_operation_misfit, where, op);
    if (i > 0 && !name_less(manifest.entries.back().name, entry.name)) {
      if (manifest.entries.back().name == entry.name) {
        fail_unsafe_name(bundle, entry.name, ErrorDetail::name_listed_twice);
      }
      read.damaged(ErrorDetail::manifest_not_in_order);
    }
    by_name.emplace(entry.name, i);
    manifest.entries.push_back(std::move(entry));
  }

  bool solid = false;
  for (const ManifestEntry& entry : manifest.entries) solid = solid || entry.encoding == DeltaEncoding::solid;
  if (solid != top.contains("solid")) read.damaged(ErrorDetail::manifest_solid_mismatch);
  if (solid) {
    const json& frame = read.member(top, "solid", "");
    if (read.text(frame, "member", "solid") != kSolidMember) read.damaged(ErrorDetail::manifest_solid_member);
    manifest.solid_size = read.number(frame, "size", "solid");
    if (manifest.solid_size == 0) read.damaged(ErrorDetail::manifest_solid_empty);
    std::uint64_t content = 0;
    std::uint64_t prefix = 0;
    std::unordered_map<std::string, bool> counted;
    for (const ManifestEntry& entry : manifest.entries) {
      if (entry.encoding != DeltaEncoding::solid) continue;
      content += entry.new_state.size;
      if (entry.has_source() && counted.emplace(entry.source, true).second) prefix += entry.source_size;
    }
    if (content > kSolidLimit || prefix > kSolidLimit) read.damaged(ErrorDetail::manifest_solid_too_large);
  }

  // The shape of the trees: nothing beneath a link or a file, on either
  // side; links that stay inside; sources that are old files.
  auto state_at = [&](const std::string& name, bool old_side) -> const EntryState* {
    auto found = by_name.find(name);
    if (found == by_name.end()) return nullptr;
    const ManifestEntry& entry = manifest.entries[found->second];
    return old_side ? &entry.old_state : &entry.new_state;
  };
  for (const ManifestEntry& entry : manifest.entries) {
    for (bool old_side : {true, false}) {
      const EntryState& own = old_side ? entry.old_state : entry.new_state;
      if (own.kind == EntryKind::absent) continue;
      for (std::string parent = name_parent(entry.name); !parent.empty(); parent = name_parent(parent)) {
        const EntryState* above = state_at(parent, old_side);
        if (above == nullptr) continue;
        if (above->kind == EntryKind::link) fail_unsafe_link(entry.name, ErrorDetail::bundle_link_beneath_link);
        if (above->kind != EntryKind::folder) read.damaged(ErrorDetail::manifest_beneath_non_folder, entry.name);
      }
    }
    if (entry.new_state.kind == EntryKind::link) {
      const auto is_link = [&](const std::string& name) {
        const EntryState* state = state_at(name, false);
        return state != nullptr && state->kind == EntryKind::link;
      };
      if (!link_stays_inside(entry.name, entry.new_state.target, is_link)) {
        fail_unsafe_link(entry.name, ErrorDetail::bundle_link_leaves);
      }
    }
    if (entry.has_source()) {
      const EntryState* source = state_at(entry.source, true);
      if (source != nullptr && (source->kind != EntryKind::file || source->digest != entry.source_digest)) {
        read.damaged(ErrorDetail::manifest_source_mismatch, entry.name);
      }
    }
  }
  return manifest;
}

}  // namespace quorvanta::tree
