/*
 * Turns the text before the cursor into a longer path and a list of the names that fit, and lays
 * such a list out in columns. The text is unquoted to a plain path and split after its last slash
 * into a folder and the beginning of a name. That folder's names are filtered, sorted and cut to
 * their common beginning, and the result is escaped again so that it can stand in the line.
 */
#include "driver/path_completion.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "common/utf8.h"
#include "driver/line_chooser.h"
#include "frontend/display_name.h"

namespace quorvanta {
namespace {

bool needs_escape(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\'' || c == '"' || c == '\\';
}

std::size_t common_length(std::string_view a, std::string_view b) {
  const auto [end, ignored] = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
  return static_cast<std::size_t>(end - a.begin());
}

// The longest beginning of `name` no longer than `length` that ends between
// two UTF-8 characters, so that a completion never stops inside one; never
// shorter than `least`, what was typed.
std::size_t character_boundary(std::string_view name, std::size_t length, std::size_t least) {
  // "caf\xC3\xA9" and "caf\xC3\xA8" share 4 bytes: the boundary moves to 3, the next step lands on
  // 5, past the length, so 3 stays. A length of 0 from the decoder counts as one byte, or the loop
  // would not advance.
  std::size_t boundary = 0;
  for (std::size_t at = 0; at < length;) {
    const Utf8Character character = utf8_decode(name.substr(at));
    at += character.length == 0 ? 1 : character.length;
    if (at <= length) boundary = at;
  }
  return std::max(boundary, least);
}

bool is_folder(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Columns a shown name takes on the terminal (every character at least one).
std::size_t columns_of(std::string_view shown) {
  std::size_t columns = 0;
  while (!shown.empty()) {
    const Utf8Character character = utf8_decode(shown);
    const int width = character.length == 0 ? 1 : wcwidth(static_cast<wchar_t>(character.code_point));
    columns += width < 0 ? 1 : static_cast<std::size_t>(width);
    shown.remove_prefix(character.length == 0 ? 1 : character.length);
  }
  return columns;
}

}  // namespace

PathCompletion path_complete(std::string_view typed) {
  char open_quote = 0;
  const std::string path = unquote_typed_path(typed, open_quote);
  const std::size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  // A view into `path`, which must stay alive and unchanged while the names are compared.
  const std::string_view start = std::string_view(path).substr(folder.size());

  std::vector<std::string> matches;
  DIR* listing = opendir(folder.empty() ? "." : folder.c_str());
  if (listing == nullptr) return {};
  while (const dirent* entry = readdir(listing)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == ".." || (name.starts_with('.') && !start.starts_with('.'))) continue;
    if (name.starts_with(start)) matches.emplace_back(name);
  }
  closedir(listing);
  if (matches.empty()) return {};
  // readdir gives names in no set order.
  std::sort(matches.begin(), matches.end());

  std::size_t common = matches.front().size();
  // Every match begins with `start`, so `common` can't fall below its size.
  for (const std::string& name : matches) common = std::min(common, common_length(matches.front(), name));
  const std::string completed =
      folder + matches.front().substr(0, character_boundary(matches.front(), common, start.size()));

  PathCompletion completion;
  for (const std::string& name : matches) completion.names.push_back(is_folder(folder + name) ? name + "/" : name);
  // A path typed from "~/" stays written from there.
  const char* home = std::getenv("HOME");
  const std::size_t home_length = home != nullptr ? std::strlen(home) : 0;
  // With HOME as /home/me, "~/Do" is looked up as /home/me/Do, and a completed /home/me/Documents
  // goes back as "~/Documents". The "~" is added outside escape_typed_path, which would put a
  // backslash before it.
  if (typed.starts_with("~/") && home_length > 0 && completed.starts_with(home)) {
    completion.replacement = '~';
    completion.replacement += escape_typed_path(std::string_view(completed).substr(home_length));
  } else {
    completion.replacement = escape_typed_path(completed);
  }
  // Added after escaping, so the blank stays bare and tidy_typed_path drops it from the end of the
  // line.
  if (matches.size() == 1) completion.replacement += completion.names.front().ends_with('/') ? "/" : " ";
  return completion;
}

std::string escape_typed_path(std::string_view path) {
  std::string escaped;
  for (std::size_t at = 0; at < path.size(); ++at) {
    // A "~" first would be read as the home folder.
    if (needs_escape(path[at]) || (at == 0 && path[at] == '~')) escaped += '\\';
    escaped += path[at];
  }
  return escaped;
}

std::string completion_listing(const std::vector<std::string>& names, std::size_t width) {
  if (names.empty()) return {};
  std::vector<std::string> shown;
  std::size_t widest = 0;
  for (const std::string& name : names) {
    shown.push_back(display_name(name));
    widest = std::max(widest, columns_of(shown.back()));
  }
  // Two blanks between columns.
  const std::size_t column = widest + 2;
  // The last column needs no gap after it, hence the + 2: at width 80 and widest 25, a column is
  // 27 and 82 / 27 gives 3 across, which take 79. Ten names then need 4 rows. A name wider than
  // the terminal still gets one column.
  const std::size_t across = std::max<std::size_t>(1, (width + 2) / column);
  const std::size_t down = (shown.size() + across - 1) / across;
  std::string listing;
  for (std::size_t row = 0; row < down; ++row) {
    for (std::size_t index = row; index < shown.size(); index += down) {
      listing += shown[index];
      // Padding goes in only when another name follows in the row.
      if (index + down < shown.size()) listing.append(column - columns_of(shown[index]), ' ');
    }
    listing += '\n';
  }
  return listing;
}

}  // namespace quorvanta
