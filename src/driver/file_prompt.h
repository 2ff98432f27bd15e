// Getting one file from the user: the console says which file is wanted, the
// user picks a path in a chooser, the path is cleaned and the file opened.
// A cancel or a file that can't be opened is said on the console and the
// user is asked again, without limit, until a file is open. Only regular
// files are read or replaced: a device, FIFO or socket, and a symbolic link
// that loops, are refused at once, by name.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "jobs/job_input.h"
#include "jobs/job_output.h"

namespace quorvanta {

class FileChooser;

enum class ChooserKind { open, save };

// How the chosen file is opened, as the job layer opens and refuses it: an
// existing file to read (input_open), or an output (output_open: written
// beside the chosen path, put in its place only once the job has
// completed).
enum class OpenMode { read, write };

// What a prompt opened: `input` for OpenMode::read, `output` for write.
struct OpenedFile {
  JobInput input;
  JobOutput output;
  bool is_open() const { return static_cast<bool>(input) || static_cast<bool>(output); }
};

// The settings of one use of `prompt_for_file`.
struct FilePrompt {
  const char* message;  // said once, before the first attempt
  const char* title;    // the chooser's title
  ChooserKind chooser;
  OpenMode open_mode;
  // Put into the path before every opening of the chooser, so a cancel or a
  // failed open offers it again. Without one the chooser is offered whatever
  // the path holds: nothing at first, the path that failed to open after a
  // failed open.
  std::optional<std::string> proposed_name;
  unsigned retry_pause_ms;  // the pause after a failed open
};

// Removes a double quote at the start of `path`, then cuts it before its
// first carriage return, line feed or double quote. So a path wrapped in
// quotes or ending in a line break opens without them.
void clean_path(std::string& path);

// The chooser of each kind on `path` (the proposed name on entry). True
// (chosen): `path` holds the chosen path, at most kMaxPathLength bytes. False
// (cancelled, failed, or a chosen path too long to keep): `path` unchanged.
bool choose_open_file(FileChooser& chooser, std::string& path, const std::string& title);
bool choose_save_file(FileChooser& chooser, std::string& path, const std::string& title);

// Runs one prompt on the path field `path` and returns the open file; `path`
// then holds its cleaned path. Returns only with an open file.
OpenedFile prompt_for_file(const FilePrompt& prompt, std::string& path, FileChooser& chooser);

// What a patch's recorded name proposes: its bare file name (after the last
// "/" or "\\"), so a patch can never point a prompt outside the current
// folder. Nothing for a name that is then empty, "." or "..", and nothing for
// a recorded name longer than a path field holds.
std::optional<std::string> proposal_from_recorded_name(const std::string& recorded);

}  // namespace quorvanta
