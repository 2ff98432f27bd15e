// The chooser of a console without a graphical one, and of every run whose
// standard input is a script: one line of standard input per choice.
//
// On a terminal it first shows the title and the proposed name, as in
// "Select Patch File to Create [Patch]: ". From a script it shows nothing.
// Either way the line read, without its line feed, is the chosen path;
// `clean_path` later removes quotes and a carriage return. An empty line
// takes the proposed name, or is a cancel when nothing is proposed; a line
// longer than a path field holds is a cancel (and is read to its end). At the
// end of input a terminal's user (Ctrl-D) cancels; a script that has run out
// of lines ends the run through `fatal`, since no later line can ever answer.
// A last line without a line feed still counts as a line.
//
// Input is read through the console seam, so the waits for Enter and the
// choices take their turns from the same standard input.
#pragma once

#include "driver/file_chooser.h"

namespace quorvanta {

class LineChooser final : public FileChooser {
 public:
  bool choose_open(std::string& path, const std::string& title) override { return choose(path, title); }
  bool choose_save(std::string& path, const std::string& title) override { return choose(path, title); }

 private:
  bool choose(std::string& path, const std::string& title);
};

}  // namespace quorvanta
