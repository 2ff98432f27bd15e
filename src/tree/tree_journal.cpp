/*
 * Carries a planned tree update forward or backward through renames, with the plan kept on disk in
 * the meantime. journal_write puts down the text made by journal_format; journal_read brings it
 * back through journal_parse, which refuses text that does not fit. No step counter is kept:
 * commit and roll-back ask present() which files exist and skip the renames that already happened.
 * staging_state looks at the same folder to tell how far an earlier run came. The journal must be
 * written before journal_commit runs, because the commit ends by renaming it.
 */
#include "tree/tree_journal.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>

#include "tree/tree_error.h"
#include "tree/tree_names.h"

namespace quorvanta::tree {
namespace {

using nlohmann::json;

const std::string kStaging = kStagingFolder;
const std::string kJournal = kStaging + "/journal";
const std::string kJournalPart = kStaging + "/journal.part";
const std::string kDone = kStaging + "/done";

// The last component is looked at without following it, so a link counts as present even when its
// target is gone. A missing parent folder gives false, just as a missing leaf does. The tests
// before the renames below rest on this answer.
bool present(const TreeRoot& root, std::string_view name) {
  std::string leaf;
  UniqueFd parent = root.open_parent(name, leaf);
  if (!parent.valid()) return false;
  struct stat status {};
  return ::fstatat(parent.get(), leaf.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0;
}

// Syncs each folder whose entries the steps change, once, at the end.
void sync_touched(const TreeRoot& root, const TreeFs& fs, const Journal& journal) {
  // The set holds a folder once however many files moved in it, and the empty name stands for the
  // root of the tree. Setting a/x aside changes both a and the old folder, hence the fixed names
  // beside the parents.
  std::set<std::string> folders{"", kStaging, kStaging + "/new", kStaging + "/old"};
  for (const Journal::Moved& moved : journal.aside) folders.insert(name_parent(moved.name));
  for (const Journal::Moved& moved : journal.place) folders.insert(name_parent(moved.name));
  for (const Journal::Folder& folder : journal.remove_folders) folders.insert(name_parent(folder.name));
  for (const Journal::Folder& folder : journal.make_folders) folders.insert(name_parent(folder.name));
  fs.sync_all(root, std::vector<std::string>(folders.begin(), folders.end()), O_RDONLY | O_DIRECTORY, true);
}

// Works depth first, since a folder must be empty before it can be removed. A name that does not
// exist is already the wanted result and returns at once, which lets an interrupted cleanup be run
// again.
void remove_all(const TreeRoot& root, const TreeFs& fs, const std::string& name) {
  UniqueFd folder(root.open(name, O_RDONLY | O_DIRECTORY));
  if (!folder.valid()) {
    if (errno == ENOENT) return;
    // The open asked for a folder, so these errors mean that the name is a file or a link. It is
    // unlinked itself; a link's target is not touched.
    if (errno == ENOTDIR || errno == ELOOP) {
      fs.unlink(root, name);
      return;
    }
    fail_io(root.shown(name), ErrorDetail::tree_open_folder_failed, errno);
  }
  // The names are collected before anything is deleted, so that the listing is not read while its
  // entries disappear.
  std::vector<std::string> children;
  {
    // closedir also closes the descriptor handed to fdopendir. A duplicate is given away so that
    // folder stays open for the fstatat calls further down.
    const int listing = ::dup(folder.get());
    DIR* dir = listing >= 0 ? ::fdopendir(listing) : nullptr;
    if (dir == nullptr) {
      if (listing >= 0) ::close(listing);
      fail_io(root.shown(name), ErrorDetail::tree_read_folder_failed, errno);
    }
    while (dirent* item = ::readdir(dir)) {
      const std::string leaf = item->d_name;
      if (leaf != "." && leaf != "..") children.push_back(leaf);
    }
    ::closedir(dir);
  }
  std::sort(children.begin(), children.end());
  for (const std::string& child : children) {
    const std::string path = name + "/" + child;
    struct stat status {};
    // Not following links matters here: a link to a folder must reach the unlink branch, or the
    // removal would descend into what it points to.
    if (::fstatat(folder.get(), child.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(status.st_mode)) {
      remove_all(root, fs, path);
    } else {
      fs.unlink(root, path);
    }
  }
  fs.remove_folder(root, name);
}

// Modes are plain JSON numbers in the journal, so 0755 appears as 493. A negative number, a
// fraction or a value above 0777 (511) counts as damage; the range is checked on 64 bits before
// the value is narrowed to 32.
std::uint32_t mode_of(const json& value, std::string_view shown) {
  if (!value.is_number_unsigned() || value.get<std::uint64_t>() > 0777) {
    fail_damaged_bundle(shown, ErrorDetail::journal_damaged);
  }
  return value.get<std::uint32_t>();
}

}  // namespace

// Staged and set-aside files are named by number alone, so entry 3 for a/b/c is simply new/3 and
// needs no folders of its own inside the staging folder.
std::string staged_name(std::size_t entry) { return kStaging + "/new/" + std::to_string(entry); }
std::string aside_name(std::size_t entry) { return kStaging + "/old/" + std::to_string(entry); }

std::string journal_format(const Journal& journal) {
  json aside = json::array();
  // Each item is a short positional list, such as [3,"a/b"], and journal_parse reads the same
  // positions. The order of the vectors is written unchanged because the commit depends on it.
  for (const Journal::Moved& moved : journal.aside) aside.push_back({moved.entry, moved.name});
  json remove = json::array();
  for (const Journal::Folder& folder : journal.remove_folders) remove.push_back({folder.name, folder.mode});
  json make = json::array();
  for (const Journal::Folder& folder : journal.make_folders) make.push_back({folder.name, folder.mode});
  json place = json::array();
  for (const Journal::Moved& moved : journal.place) place.push_back({moved.entry, moved.name});
  json modes = json::array();
  for (const Journal::ModeChange& change : journal.modes) {
    modes.push_back({change.name, change.old_mode, change.new_mode});
  }
  json top = {{"format", "quorvanta-tree-journal"},
              {"version", 1},
              {"old_tree", digest_hex(journal.old_tree)},
              {"new_tree", digest_hex(journal.new_tree)},
              {"aside", aside},
              {"remove_folders", remove},
              {"make_folders", make},
              {"place", place},
              {"modes", modes}};
  return top.dump() + "\n";
}

Journal journal_parse(std::string_view text, std::string_view shown) {
  auto damaged = [&]() -> void { fail_damaged_bundle(shown, ErrorDetail::journal_damaged); };
  // With exceptions turned off, text that is not JSON gives a discarded value, which is not an
  // object and so fails the first test below.
  json top = json::parse(text.begin(), text.end(), nullptr, false);
  // Each field's type is looked at before its value: the JSON library
  // throws its own exceptions for a value of another type.
  if (!top.is_object() || !top.contains("format") || top["format"] != "quorvanta-tree-journal" ||
      !top.contains("version") || top["version"] != 1) {
    damaged();
  }
  Journal journal;
  // Every key is checked up front, because looking up a missing key with top[...] would quietly
  // add a null member.
  for (const char* key : {"old_tree", "new_tree", "aside", "remove_folders", "make_folders", "place", "modes"}) {
    if (!top.contains(key)) damaged();
  }
  if (!top["old_tree"].is_string() || !top["new_tree"].is_string()) damaged();
  std::optional<Digest> old_tree = digest_parse(top["old_tree"].get<std::string>());
  std::optional<Digest> new_tree = digest_parse(top["new_tree"].get<std::string>());
  if (!old_tree || !new_tree) damaged();
  journal.old_tree = *old_tree;
  journal.new_tree = *new_tree;
  auto name_of = [&](const json& value) {
    // These names end up in renames and removals, so each must pass name_problem before it enters
    // the journal.
    if (!value.is_string() || name_problem(value.get<std::string>())) damaged();
    return value.get<std::string>();
  };
  auto moved_list = [&](const json& list, std::vector<Journal::Moved>& into) {
    if (!list.is_array()) damaged();
    for (const json& item : list) {
      if (!item.is_array() || item.size() != 2 || !item[0].is_number_unsigned()) damaged();
      into.push_back({item[0].get<std::size_t>(), name_of(item[1])});
    }
  };
  auto folder_list = [&](const json& list, std::vector<Journal::Folder>& into) {
    if (!list.is_array()) damaged();
    for (const json& item : list) {
      if (!item.is_array() || item.size() != 2) damaged();
      into.push_back({name_of(item[0]), mode_of(item[1], shown)});
    }
  };
  moved_list(top["aside"], journal.aside);
  folder_list(top["remove_folders"], journal.remove_folders);
  folder_list(top["make_folders"], journal.make_folders);
  moved_list(top["place"], journal.place);
  if (!top["modes"].is_array()) damaged();
  for (const json& item : top["modes"]) {
    if (!item.is_array() || item.size() != 3) damaged();
    journal.modes.push_back({name_of(item[0]), mode_of(item[1], shown), mode_of(item[2], shown)});
  }
  return journal;
}

StagingState staging_state(const TreeRoot& root) {
  if (!present(root, kStaging)) return StagingState::none;
  // An empty staging folder is the first or the last step of an update:
  // nothing was staged yet, or everything is done.
  if (!present(root, kStaging + "/new") && !present(root, kStaging + "/old") && !present(root, kJournal) &&
      !present(root, kDone) && !present(root, kJournalPart)) {
    return StagingState::empty;
  }
  // The done name is decided on before the journal name. What passes both tests, such as new/ or
  // journal.part alone, was staged without a finished journal.
  if (present(root, kDone)) return StagingState::done;
  if (present(root, kJournal)) return StagingState::journaled;
  return StagingState::partial;
}

void journal_write(const TreeRoot& root, const TreeFs& fs, const Journal& journal) {
  const std::string text = journal_format(journal);
  {
    // O_TRUNC drops whatever an interrupted earlier attempt left under the part name.
    UniqueFd file(root.open(kJournalPart, O_WRONLY | O_CREAT | O_TRUNC, 0600));
    if (!file.valid()) fail_io(root.shown(kJournalPart), ErrorDetail::tree_create_failed, errno);
    fs.write_all(file.get(), text.data(), text.size(), root.shown(kJournalPart));
    fs.sync(file.get(), root.shown(kJournalPart));
  }
  // The text was synced first, so the journal name can only come to stand for whole text. The
  // folder sync then makes the rename itself last.
  fs.rename(root, kJournalPart, kJournal);
  fs.sync_folder(root, kStaging);
}

Journal journal_read(const TreeRoot& root) {
  const std::string& name = present(root, kDone) ? kDone : kJournal;
  UniqueFd file(root.open(name, O_RDONLY));
  if (!file.valid()) fail_io(root.shown(name), ErrorDetail::tree_read_failed, errno);
  std::string text;
  char buffer[65536];
  while (true) {
    const ssize_t got = ::read(file.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) fail_io(root.shown(name), ErrorDetail::tree_read_failed, errno);
    if (got == 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  return journal_parse(text, root.shown(name));
}

void journal_commit(const TreeRoot& root, const TreeFs& fs, const Journal& journal) {
  for (const Journal::Moved& moved : journal.aside) {
    // An entry already in old must not be moved again: after a crash past the place step,
    // moved.name holds the new file, and a second rename would overwrite the saved old one with
    // it.
    if (!present(root, aside_name(moved.entry)) && present(root, moved.name)) {
      fs.rename(root, moved.name, aside_name(moved.entry));
    }
  }
  // Folders go only after the old files have left them, and new folders come before the files that
  // are placed in them.
  for (const Journal::Folder& folder : journal.remove_folders) fs.remove_folder(root, folder.name);
  for (const Journal::Folder& folder : journal.make_folders) {
    if (fs.make_folder(root, folder.name, folder.mode)) fs.change_mode(root, folder.name, folder.mode);
  }
  for (const Journal::Moved& moved : journal.place) {
    // The staged name vanishes with the rename, so its absence marks the entry as placed and a
    // repeated run passes over it.
    if (present(root, staged_name(moved.entry))) fs.rename(root, staged_name(moved.entry), moved.name);
  }
  for (const Journal::ModeChange& change : journal.modes) fs.change_mode(root, change.name, change.new_mode);
  sync_touched(root, fs, journal);  // every rename durable before the update counts as done
  fs.rename(root, kJournal, kDone);
  fs.sync_folder(root, kStaging);
}

void journal_roll_back(const TreeRoot& root, const TreeFs& fs, const Journal& journal) {
  for (auto change = journal.modes.rbegin(); change != journal.modes.rend(); ++change) {
    if (present(root, change->name)) fs.change_mode(root, change->name, change->old_mode);
  }
  for (auto moved = journal.place.rbegin(); moved != journal.place.rend(); ++moved) {
    // A missing staged name shows that the entry was placed. While new/N still exists, whatever
    // lies at moved->name did not come from the place step and must stay.
    if (!present(root, staged_name(moved->entry)) && present(root, moved->name)) {
      fs.rename(root, moved->name, staged_name(moved->entry));
    }
  }
  // make_folders is shallowest first, so walking it backwards takes a/b before a. remove_folders
  // is deepest first, so the same walk below makes a before a/b.
  for (auto folder = journal.make_folders.rbegin(); folder != journal.make_folders.rend(); ++folder) {
    fs.remove_folder(root, folder->name);
  }
  for (auto folder = journal.remove_folders.rbegin(); folder != journal.remove_folders.rend(); ++folder) {
    if (fs.make_folder(root, folder->name, folder->mode)) fs.change_mode(root, folder->name, folder->mode);
  }
  for (auto moved = journal.aside.rbegin(); moved != journal.aside.rend(); ++moved) {
    if (present(root, aside_name(moved->entry))) fs.rename(root, aside_name(moved->entry), moved->name);
  }
  // The restored names must be durable before the journal goes; otherwise a crash could leave a
  // half-restored tree with no plan to finish it from.
  sync_touched(root, fs, journal);
  // The tree is the old tree again: without its journal the staging folder
  // is only what was staged, and is removed as such.
  fs.unlink(root, kJournal);
  fs.sync_folder(root, kStaging);
}

void staging_remove(const TreeRoot& root, const TreeFs& fs) {
  // The marker goes last: until then a crash leaves the state it stands for
  // (a journal that is removed first would leave a half-removed staging
  // folder that looks like one staged before the journal).
  for (const char* part : {"/new", "/old", "/journal.part"}) remove_all(root, fs, kStaging + part);
  fs.unlink(root, kJournal);
  fs.unlink(root, kDone);
  // This takes the folder itself with anything still in it; syncing the root then makes its
  // disappearance last.
  remove_all(root, fs, kStaging);
  fs.sync_folder(root, "");
}

}  // namespace quorvanta::tree
