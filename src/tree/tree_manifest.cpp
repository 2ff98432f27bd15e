/*
 * Turns the description of a tree update into JSON text and back, and refuses text that
 * contradicts itself. manifest_format writes a few top-level fields and then one positional list
 * per entry. manifest_parse reads them through Reader, checks each entry alone with
 * operation_fits, and only when all entries are in does it check them against each other: order,
 * solid data, parents, links and sources. The ManifestForm must be the same on both sides, since
 * the plan's form holds whole digests where the bundle's form holds tags. manifest_seal works from
 * the whole digests, so it needs entries that carry them.
 */
#include "tree/tree_manifest.h"

#include <algorithm>
#include <cstdio>
#include <map>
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

// Pairs an operation with its spelling in the manifest. operation_name searches the table one way
// and manifest_parse the other, so an operation missing here can be neither written nor read by
// name.
struct OperationName {
  Operation operation;
  const char* name;
};

// The spellings are part of the stored format and differ from the enumerators in places: remove is
// "delete", make_folder is "mkdir". Changing one makes existing manifests unreadable.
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

// Octal without a leading zero: 0755 gives "755", 0 gives "0". The mask limits the text to three
// digits, which is what Reader::mode_at accepts.
std::string mode_text(std::uint32_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%o", mode & 0777u);
  return text;
}

// A file's content as the form records it: its tag, or its whole digest.
json content_json(const Digest& digest, FileTag tag, ManifestForm form) {
  return form == ManifestForm::plan ? digest_hex(digest) : tag_hex(tag);
}

// A state; a new file's content only in the plan's form.
json state_json(const EntryState& state, bool old_side, ManifestForm form) {
  switch (state.kind) {
    case EntryKind::absent: break;
    case EntryKind::folder: return json::array({"folder", mode_text(state.mode)});
    case EntryKind::link: return json::array({"link", state.target});
    case EntryKind::file: {
      json value = json::array({"file", mode_text(state.mode), state.size});
      // The content of an old file is needed in both forms to recognise it. For a new file the
      // bundle's form stops after the size, so the list has three items instead of four.
      if (old_side || form == ManifestForm::plan) value.push_back(content_json(state.digest, state.tag, form));
      return value;
    }
  }
  // An absent entry becomes JSON null, which Reader::state turns back into a default state.
  return nullptr;
}

json summary_json(const TreeSummary& summary) {
  return json{{"digest", digest_hex(summary.digest)},
              {"files", summary.files},
              {"folders", summary.folders},
              {"links", summary.links},
              {"bytes", summary.bytes}};
}

// An entry is [name, operation, old, new], followed by the source and then the data where the
// operation has them. The fields carry no keys, so this order, fields_of and the indexes in
// manifest_parse must change together.
json entry_json(const ManifestEntry& entry, ManifestForm form) {
  json value = json::array({entry.name, operation_name(entry.operation), state_json(entry.old_state, true, form),
                            state_json(entry.new_state, false, form)});
  if (entry.has_source()) {
    // A patch made from its own old file would repeat what the old state already says. A null is
    // written in its place, and Reader::source fills the fields again from the old state.
    if (entry.operation == Operation::patch && entry.source == entry.name) {
      value.push_back(nullptr);  // its own old file
    } else {
      value.push_back(
          json::array({entry.source, entry.source_size, content_json(entry.source_digest, entry.source_tag, form)}));
    }
  }
  if (entry.has_data()) {
    // Only these two encodings record a size of their own. For the others Reader::data takes the
    // new file's size, so writing one here would make the field unreadable.
    const bool sized = entry.encoding == DeltaEncoding::quorvanta || entry.encoding == DeltaEncoding::zstd;
    value.push_back(sized ? json::array({delta_encoding_name(entry.encoding), entry.data_size})
                          : json::array({delta_encoding_name(entry.encoding)}));
  }
  return value;
}

// The place of field `key` in the level at `where` (error.h: the places of
// a manifest's fields).
std::string place_of(const std::string& where, std::string_view key) {
  // The place "entries/3" with the key "old" gives "entries/3/old"; at the top, where the place is
  // empty, the key stands alone without a slash.
  return where.empty() ? std::string(key) : where + "/" + std::string(key);
}

// Reading, with every field checked: a hostile manifest gets a refusal that
// says which field is wrong, never an exception of the JSON library. Each
// level is named by its place ("" for the top, "entries/3", ...).
class Reader {
 public:
  // The bundle's name is kept as a view, so the text behind it must outlive the reader.
  Reader(std::string_view bundle, ManifestForm form) : bundle_(bundle), form_(form) {}

  // Since this never returns, the code after a failed check can use the value without an else
  // branch, for instance by dereferencing an optional.
  [[noreturn]] void damaged(ErrorDetail detail, std::string_view place = {}, std::string_view reason = {}) const {
    fail_damaged_bundle(bundle_, detail, place, reason);
  }

  // The result refers into the object that was passed in, so it is valid only as long as that JSON
  // value lives unchanged.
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
    // The library stores -1 as signed and 1.0 as floating point, so both fail here and are refused
    // instead of converted.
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
  TreeSummary summary(const json& object, const char* key) const {
    const json& value = member(object, key, "");
    // The key doubles as the place of the level below, so a bad count is reported as, say,
    // "old_tree/files".
    const std::string where = key;
    TreeSummary summary;
    summary.digest = digest(value, "digest", where);
    summary.files = number(value, "files", where);
    summary.folders = number(value, "folders", where);
    summary.links = number(value, "links", where);
    summary.bytes = number(value, "bytes", where);
    return summary;
  }

  // The fields of a list by position; nullopt for a field of another type.
  static std::optional<std::string> text_at(const json& list, std::size_t at) {
    // The index is not checked here or in the two functions below. Callers compare the size of the
    // list first, because reading past the end of a constant JSON array is undefined.
    if (!list[at].is_string()) return std::nullopt;
    return list[at].get<std::string>();
  }
  static std::optional<std::uint64_t> count_at(const json& list, std::size_t at) {
    if (!list[at].is_number_unsigned() || list[at].get<std::uint64_t>() > kLargestSize) return std::nullopt;
    return list[at].get<std::uint64_t>();
  }
  // Takes one to three octal digits, so the result cannot exceed 0777. "755" goes 7, then 7*8+5 =
  // 61, then 61*8+5 = 493, which is 0755. "0755" is refused for its length and "789" for its
  // digits.
  static std::optional<std::uint32_t> mode_at(const json& list, std::size_t at) {
    std::optional<std::string> value = text_at(list, at);
    if (!value || value->empty() || value->size() > 3) return std::nullopt;
    std::uint32_t mode = 0;
    for (char c : *value) {
      if (c < '0' || c > '7') return std::nullopt;
      mode = mode * 8 + static_cast<std::uint32_t>(c - '0');
    }
    return mode;
  }
  // A file's content at `at`: its tag, or in the plan's form its digest
  // (and the tag taken from it). False when it is neither.
  bool content_at(const json& list, std::size_t at, Digest& digest, FileTag& tag) const {
    std::optional<std::string> value = text_at(list, at);
    if (!value) return false;
    if (form_ == ManifestForm::plan) {
      std::optional<Digest> whole = digest_parse(*value);
      if (!whole) return false;
      digest = *whole;
      // Taking the tag from the digest gives the tag a value in either form, so later comparisons
      // of tags need not ask which form was read. In the bundle's form the digest argument is left
      // as it was.
      tag = tag_of(digest);
      return true;
    }
    std::optional<FileTag> read = tag_parse(*value);
    if (!read) return false;
    tag = *read;
    return true;
  }

  std::string name(const std::string& value) const {
    // Unlike damage elsewhere, a refused name is reported together with the rule it breaks.
    if (std::optional<ErrorDetail> rule = name_problem(value)) fail_unsafe_name(bundle_, value, *rule);
    return value;
  }

  EntryState state(const json& value, bool old_side, const std::string& where) const {
    const std::string place = place_of(where, old_side ? "old" : "new");
    EntryState state;
    if (value.is_null()) return state;
    if (!value.is_array() || value.empty() || !value[0].is_string())
      damaged(ErrorDetail::manifest_state_invalid, place);
    const std::string& type = value[0].get_ref<const std::string&>();
    auto invalid = [&]() { damaged(ErrorDetail::manifest_state_invalid, place); };
    if (type == "folder") {
      if (value.size() != 2) invalid();
      state.kind = EntryKind::folder;
      std::optional<std::uint32_t> mode = mode_at(value, 1);
      if (!mode) invalid();
      state.mode = *mode;
    } else if (type == "file") {
      // This mirrors state_json: four items when the content is recorded, three when it is not. A
      // bundle that lists content for a new file is refused rather than having the extra item
      // ignored.
      const bool with_content = old_side || form_ == ManifestForm::plan;
      if (value.size() != (with_content ? 4u : 3u)) invalid();
      state.kind = EntryKind::file;
      std::optional<std::uint32_t> mode = mode_at(value, 1);
      std::optional<std::uint64_t> size = count_at(value, 2);
      if (!mode || !size) invalid();
      state.mode = *mode;
      state.size = *size;
      if (with_content && !content_at(value, 3, state.digest, state.tag)) invalid();
    } else if (type == "link") {
      if (value.size() != 2) invalid();
      std::optional<std::string> target = text_at(value, 1);
      if (!target) invalid();
      state.kind = EntryKind::link;
      // Links carry no mode in the manifest. The fixed value is the one state_of uses, so two
      // links never differ by mode.
      state.mode = 0777;
      state.target = *target;
      // A NUL inside the target would cut it short once it is passed on as a C string, so the link
      // made would differ from the one checked.
      if (state.target.empty() || state.target.size() > 4096 || state.target.find('\0') != std::string::npos) {
        damaged(ErrorDetail::manifest_link_target_invalid, place);
      }
    } else {
      damaged(ErrorDetail::manifest_type_unknown, place);
    }
    return state;
  }

  // The source of `entry` from `value`: null for a patch of its own old file.
  void source(const json& value, ManifestEntry& entry, const std::string& where) const {
    const std::string place = place_of(where, "source");
    // This relies on old_state having been read already. A null for another operation, or for a
    // patch whose old state is not a file, falls through to the list check and is refused.
    if (value.is_null() && entry.operation == Operation::patch && entry.old_state.kind == EntryKind::file) {
      entry.source = entry.name;
      entry.source_size = entry.old_state.size;
      entry.source_digest = entry.old_state.digest;
      entry.source_tag = entry.old_state.tag;
      return;
    }
    if (!value.is_array() || value.size() != 3) damaged(ErrorDetail::manifest_source_invalid, place);
    std::optional<std::string> name = text_at(value, 0);
    std::optional<std::uint64_t> size = count_at(value, 1);
    if (!name || !size || !content_at(value, 2, entry.source_digest, entry.source_tag)) {
      damaged(ErrorDetail::manifest_source_invalid, place);
    }
    entry.source = this->name(*name);
    entry.source_size = *size;
  }

  // The encoding, the number of items and the operation must agree. Solid data has no size and is
  // not tied to one operation, whole data belongs to add, and the two sized encodings belong to
  // patch. For example, ["zstd", 120] on an add is a misfit, and so is ["zstd"] without its size
  // on a patch.
  void data(const json& value, ManifestEntry& entry, const std::string& where) const {
    const std::string place = place_of(where, "data");
    if (!value.is_array() || value.empty() || value.size() > 2) damaged(ErrorDetail::manifest_data_invalid, place);
    std::optional<std::string> encoding = text_at(value, 0);
    if (!encoding) damaged(ErrorDetail::manifest_data_invalid, place);
    const bool sized = value.size() == 2;
    if (*encoding == "solid" && !sized) {
      entry.encoding = DeltaEncoding::solid;
    } else if (*encoding == "whole" && !sized && entry.operation == Operation::add) {
      entry.encoding = DeltaEncoding::whole;
    } else if (*encoding == "quorvanta" && sized && entry.operation == Operation::patch) {
      entry.encoding = DeltaEncoding::quorvanta;
    } else if (*encoding == "zstd" && sized && entry.operation == Operation::patch) {
      entry.encoding = DeltaEncoding::zstd;
    } else {
      damaged(ErrorDetail::manifest_encoding_misfit, where);
    }
    if (sized) {
      std::optional<std::uint64_t> size = count_at(value, 1);
      if (!size) damaged(ErrorDetail::manifest_data_invalid, place);
      entry.data_size = *size;
    } else {
      // Data without a size of its own counts as long as the new file it yields.
      entry.data_size = entry.new_state.size;
    }
  }

 private:
  std::string_view bundle_;
  ManifestForm form_;
};

// Whether the operation fits the states it goes between. A bundle does not
// record a new file's content, so that only a plan's manifest shows a
// "patch" that changes nothing; applying it checks the content whole.
bool operation_fits(const ManifestEntry& entry, ManifestForm form) {
  const EntryState& from = entry.old_state;
  const EntryState& to = entry.new_state;
  const bool full = form == ManifestForm::plan;
  // Finds entries whose two states are equal. For a new file in the bundle's form there is no
  // content to compare, so with mode, size and target all equal only a "mode" entry is known to
  // change nothing; an add, patch or copy may still change the bytes and goes on to the switch.
  if (from.kind == to.kind && from.mode == to.mode && from.size == to.size && from.target == to.target &&
      ((to.kind != EntryKind::file || full) ? from.digest == to.digest : entry.operation == Operation::mode)) {
    return false;  // nothing changes
  }
  switch (entry.operation) {
    case Operation::add:
    case Operation::patch:
    case Operation::copy:
      if (to.kind != EntryKind::file) return false;
      if (full && from.kind == EntryKind::file && from.digest == to.digest) return false;  // that is a mode change
      // A copy yields its source unchanged, so the sizes must match in both forms. The digests are
      // compared only where the new one is recorded.
      return entry.operation != Operation::copy ||
             (entry.source_size == to.size && (!full || entry.source_digest == to.digest));
    case Operation::mode:
      // A mode change keeps the kind, and for a file the size too. Equal modes were turned away
      // above.
      return (from.kind == EntryKind::file && to.kind == EntryKind::file && from.size == to.size &&
              (!full || from.digest == to.digest)) ||
             (from.kind == EntryKind::folder && to.kind == EntryKind::folder);
    case Operation::remove:
      return to.kind == EntryKind::absent && (from.kind == EntryKind::file || from.kind == EntryKind::link);
    // The old side may be absent, a file or a link, so a folder can take the place of either. A
    // folder that stays a folder can only be a mode change.
    case Operation::make_folder: return to.kind == EntryKind::folder && from.kind != EntryKind::folder;
    case Operation::remove_folder: return to.kind == EntryKind::absent && from.kind == EntryKind::folder;
    case Operation::link: return to.kind == EntryKind::link;
  }
  return false;
}

// The number of fields an entry of `operation` has.
std::size_t fields_of(Operation operation) {
  // Four fields are common to all operations. An add has data besides, a copy has a source, and a
  // patch has both. manifest_parse reads items 4 and 5 after this count alone, so it has to agree
  // with has_source and has_data.
  switch (operation) {
    case Operation::add:
    case Operation::copy: return 5;
    case Operation::patch: return 6;
    default: return 4;
  }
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
  // What the file system reports as a link's mode is replaced by one value, so it cannot make two
  // equal links look different.
  state.mode = entry.kind == EntryKind::link ? 0777 : entry.mode;
  if (entry.kind == EntryKind::file) {
    state.size = entry.size;
    state.digest = entry.digest;
    state.tag = tag_of(entry.digest);
  }
  if (entry.kind == EntryKind::link) state.target = entry.target;
  return state;
}

// The bytes are those of files only; folders and links add to their own counts and nothing else.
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

// Lists each source once, in the order of its first use: entries that draw on b, a and b again
// give b, a. Only solid entries count, so a source used by other encodings alone is left out.
std::vector<std::string> manifest_solid_sources(const Manifest& manifest) {
  std::vector<std::string> sources;
  std::unordered_map<std::string, bool> seen;
  for (const ManifestEntry& entry : manifest.entries) {
    if (entry.encoding != DeltaEncoding::solid || !entry.has_source()) continue;
    if (seen.emplace(entry.source, true).second) sources.push_back(entry.source);
  }
  return sources;
}

// The index is padded to six digits, so 7 gives "data/000007". A larger index simply gets longer,
// and the buffer has room for the widest 64-bit number.
std::string manifest_member_name(std::size_t index) {
  char text[32];
  std::snprintf(text, sizeof text, "data/%06zu", index);
  return text;
}

std::vector<std::string> manifest_old_files(const Manifest& manifest) {
  std::vector<std::string> names;
  for (const ManifestEntry& entry : manifest.entries) {
    if (entry.old_state.kind == EntryKind::file) names.push_back(entry.name);
    if (entry.has_source()) names.push_back(entry.source);
  }
  // Sorting first brings equal names together, which std::unique needs to drop them all. Repeats
  // are normal: a file patched from itself is named both as an entry and as a source.
  std::sort(names.begin(), names.end(), name_less);
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

Digest manifest_files_digest(const std::vector<std::string>& names,
                             const std::function<const Digest&(const std::string&)>& digest_of) {
  Sha256 hash;
  for (const std::string& name : names) {
    // The NUL, which std::string keeps behind its last character, marks where a name ends and its
    // digest begins. The digest depends on the order of the names, so whoever recomputes it has to
    // pass them in the same order.
    hash.update(name.data(), name.size() + 1);  // with its NUL
    const Digest& digest = digest_of(name);
    hash.update(digest.data(), digest.size());
  }
  return hash.finish();
}

// The maps hold pointers into manifest.entries, which therefore must not grow or move until both
// digests are made. The new names keep the order of the entries, the order manifest_parse insists
// on.
void manifest_seal(Manifest& manifest) {
  std::map<std::string, const Digest*> old_digests;
  std::vector<std::string> new_names;
  std::map<std::string, const Digest*> new_digests;
  for (const ManifestEntry& entry : manifest.entries) {
    if (entry.old_state.kind == EntryKind::file) old_digests[entry.name] = &entry.old_state.digest;
    // emplace leaves a digest that is already there, so several entries sharing one source add it
    // once.
    if (entry.has_source()) old_digests.emplace(entry.source, &entry.source_digest);
    if (entry.new_state.kind == EntryKind::file) {
      new_names.push_back(entry.name);
      new_digests[entry.name] = &entry.new_state.digest;
    }
  }
  // Each name manifest_old_files returns passed one of the two conditions that filled old_digests,
  // so the lookup finds it. If the conditions drifted apart, the lookup would add a null pointer
  // and dereference it.
  manifest.old_files = manifest_files_digest(
      manifest_old_files(manifest), [&](const std::string& name) -> const Digest& { return *old_digests[name]; });
  manifest.new_files =
      manifest_files_digest(new_names, [&](const std::string& name) -> const Digest& { return *new_digests[name]; });
}

std::string manifest_format(const Manifest& manifest, ManifestForm form) {
  // By hand at the top, so that the entries come last, one to a line.
  std::string text = "{\n";
  // Each field ends in a comma without a check for the last one, because the entries always
  // follow.
  auto field = [&](const char* key, const json& value) {
    text += ' ';
    text += json(key).dump();
    text += ": ";
    text += value.dump();
    text += ",\n";
  };
  field("format", "quorvanta-tree");
  field("version", kManifestVersion);
  field("ignore", manifest.ignore);
  field("old_tree", summary_json(manifest.old_tree));
  field("new_tree", summary_json(manifest.new_tree));
  if (form == ManifestForm::bundle) {
    field("old_files", digest_hex(manifest.old_files));
    field("new_files", digest_hex(manifest.new_files));
  }
  // Reading demands this field exactly when some entry is solid, and refuses a size of zero.
  if (manifest.solid_size != 0) field("solid", json{{"member", kSolidMember}, {"size", manifest.solid_size}});
  text += " \"entries\": [";
  for (std::size_t i = 0; i < manifest.entries.size(); ++i) {
    text += i == 0 ? "\n  " : ",\n  ";
    text += entry_json(manifest.entries[i], form).dump();
  }
  // Without entries the list closes on the same line, as "entries": [].
  text += manifest.entries.empty() ? "]\n}\n" : "\n ]\n}\n";
  return text;
}

Manifest manifest_parse(std::string_view text, std::string_view bundle, ManifestForm form) {
  const Reader read(bundle, form);
  json top = json::parse(text.begin(), text.end(), nullptr, false);
  if (top.is_discarded()) read.damaged(ErrorDetail::manifest_not_json);
  if (!top.is_object() || read.text(top, "format", "") != "quorvanta-tree") {
    fail_not_a_bundle(bundle, ErrorDetail::manifest_not_tree);
  }
  const std::uint64_t version = read.number(top, "version", "");
  // The version is settled before the other fields are read, so a manifest of another version is
  // reported as such and not as a damaged one.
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
  if (form == ManifestForm::bundle) {
    manifest.old_files = read.digest(top, "old_files", "");
    manifest.new_files = read.digest(top, "new_files", "");
  }
  const json& entries = read.member(top, "entries", "");
  if (!entries.is_array()) read.damaged(ErrorDetail::manifest_field_not_list, "entries");

  // Positions are stored instead of pointers because the vector may move its entries while it
  // grows.
  std::unordered_map<std::string, std::size_t> by_name;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const json& value = entries[i];
    const std::string where = "entries/" + std::to_string(i);
    // The common fields are checked here, before anything is indexed. The exact count has to wait
    // until the operation is known.
    if (!value.is_array() || value.size() < 4 || !value[0].is_string() || !value[1].is_string()) {
      read.damaged(ErrorDetail::manifest_entry_malformed, where);
    }
    ManifestEntry entry;
    entry.name = read.name(value[0].get<std::string>());
    const std::string& op = value[1].get_ref<const std::string&>();
    bool known = false;
    for (const OperationName& candidate : kOperations) {
      if (op == candidate.name) {
        entry.operation = candidate.operation;
        known = true;
      }
    }
    if (!known) read.damaged(ErrorDetail::manifest_operation_unknown, where);
    if (value.size() != fields_of(entry.operation)) read.damaged(ErrorDetail::manifest_entry_malformed, where);
    entry.old_state = read.state(value[2], true, where);
    entry.new_state = read.state(value[3], false, where);
    // The source comes after the states because a null source is filled from the old one, and the
    // data after the new state because unsized data takes its size from there.
    if (entry.has_source()) read.source(value[4], entry, where);
    if (entry.has_data()) read.data(value[entry.has_source() ? 5 : 4], entry, where);
    if (!operation_fits(entry, form)) read.damaged(ErrorDetail::manifest_operation_misfit, where, op);
    // Names must rise strictly, which also rules out duplicates: a, b, b fails as a name listed
    // twice, while a, c, b fails as out of order. Comparing with the previous entry is enough for
    // the whole list.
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
  // The field and the solid entries must come together. One without the other, in either
  // direction, is a mismatch.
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
      // A source shared by several solid entries counts once, the way manifest_solid_sources lists
      // it. Two entries made from one file of 10 bytes add 10 to prefix, while both new files add
      // to content.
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
      // The climb from a/b/c visits a/b, then a, and stops at the empty name. An unlisted parent
      // is passed over rather than ending the climb, since one further up may be listed.
      for (std::string parent = name_parent(entry.name); !parent.empty(); parent = name_parent(parent)) {
        const EntryState* above = state_at(parent, old_side);
        if (above == nullptr) continue;
        if (above->kind == EntryKind::link) fail_unsafe_link(entry.name, ErrorDetail::bundle_link_beneath_link);
        // This also catches a parent that is absent on the side in question: an entry cannot
        // remain in a folder that the same update removes.
        if (above->kind != EntryKind::folder) read.damaged(ErrorDetail::manifest_beneath_non_folder, entry.name);
      }
    }
    if (entry.new_state.kind == EntryKind::link) {
      // Links are judged by the new side alone, since that is the tree the new link will live in.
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
      // An unlisted source is accepted here. A listed one must have been a file before the update,
      // with the size and content the entry claims, so that two places in the manifest cannot
      // disagree about one old file.
      if (source != nullptr && (source->kind != EntryKind::file || source->size != entry.source_size ||
                                source->tag != entry.source_tag || source->digest != entry.source_digest)) {
        read.damaged(ErrorDetail::manifest_source_mismatch, entry.name);
      }
    }
  }
  return manifest;
}

}  // namespace quorvanta::tree
