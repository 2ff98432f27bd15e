// Tab at a terminal's file prompt: the path typed so far completed from the
// names in its folder, as a shell completes it.
//
// A line at a prompt is one path, so what is completed is everything typed
// before the cursor, read as `tidy_typed_path` reads a line (quotes,
// backslashes, a leading "~/"). What replaces it is written so that it
// reads back the same way: each blank, quote and backslash escaped with a
// backslash, a leading "~/" kept as it was typed. Names are bytes and are
// compared as bytes, so a name that is not UTF-8 is completed like any
// other.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace quorvanta {

struct PathCompletion {
  // The names in the folder that begin with what was typed of the last
  // component, sorted, a folder's with "/" after it. Names beginning with
  // "." only when that is typed too.
  std::vector<std::string> names;
  // What replaces the text before the cursor: the path typed, made as long
  // as all the names allow; when exactly one name fits, that name whole,
  // with "/" after a folder (so completion can go on inside it) and a blank
  // after a file. Empty when no name fits.
  std::string replacement;
};

PathCompletion path_complete(std::string_view typed);

// `path` written so that `tidy_typed_path` reads exactly `path` back.
std::string escape_typed_path(std::string_view path);

// `names` as a shell lists them: in columns that fit `width` columns, down
// then across, one line of the terminal each ("\n" after every one), each
// name shown through display_name.
std::string completion_listing(const std::vector<std::string>& names, std::size_t width);

}  // namespace quorvanta
