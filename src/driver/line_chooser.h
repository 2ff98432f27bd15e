// The chooser of a console without a graphical one, and of every run whose
// standard input is a script: one line of standard input per choice.
//
// From a script it shows nothing, and the line read, without its line feed,
// is the chosen path; `clean_path` later removes quotes and a carriage
// return. An empty line takes the proposed name, or is a cancel when nothing
// is proposed; a line longer than a path field holds is a cancel (and is read
// to its end). A script that has run out of lines ends the run through
// `fatal`, since no later line can ever answer. A last line without a line
// feed still counts as a line.
//
// On a terminal it first shows the title and the proposed name, as in
// "Select Patch File to Create [Patch]: ", reads the line through the line
// editor when it has one (editing, history, Tab completion), and takes the
// path as a person types or pastes it (`tidy_typed_path`). At the end of
// input (Ctrl-D) the person cancels; a line longer than a path field holds
// is a cancel that says so.
//
// Without an editor, input is read through the console seam, so the waits
// for Enter and the choices take their turns from the same standard input.
#pragma once

#include <string>
#include <string_view>

#include "driver/file_chooser.h"

namespace quorvanta {

class LineEditor;

class LineChooser final : public FileChooser {
 public:
  // `editor`: how a line is read at a terminal (none: byte by byte).
  explicit LineChooser(LineEditor* editor = nullptr) : editor_(editor) {}

  bool choose_open(std::string& path, const std::string& title) override { return choose(path, title); }
  bool choose_save(std::string& path, const std::string& title) override { return choose(path, title); }

 private:
  bool choose(std::string& path, const std::string& title);
  LineEditor* editor_;
};

// A path as a person types it at a terminal, or pastes or drops it there
// from a file manager, made the path it names: blanks and carriage returns
// at its end dropped; quotes removed as a shell removes them ('a b', "a b");
// a character after a backslash taken as it is (a\ b); a leading "~/" made
// the home folder. A line whose quotes don't pair up is kept as typed, but
// for its end.
std::string tidy_typed_path(const std::string& typed);

// The path that `line` names, its quotes and backslashes taken as
// `tidy_typed_path` takes them (blanks at its end included), also when a
// quote is still open at its end, as while a path is being typed;
// `open_quote` is then that quote ('\'' or '"'), otherwise 0.
std::string unquote_typed_path(std::string_view line, char& open_quote);

}  // namespace quorvanta
