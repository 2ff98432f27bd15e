// The operating system, behind the few calls the rest of the tool needs.
//
// Nothing here knows about patches, prompts or the console seam: these are
// plain wrappers over POSIX or Win32, one implementation file per platform,
// so that every other library builds and is tested on either.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

namespace quorvanta::platform {

// Blocks the calling thread for `milliseconds`.
void sleep_ms(unsigned milliseconds);

// True when standard input is an interactive terminal (a console on Windows).
bool stdin_is_terminal();

// True when standard input is a script: a pipe, a socket or a regular file.
// Input that is neither this nor a terminal (/dev/null, a closed descriptor)
// has nobody typing into it.
bool stdin_is_script();

// True when standard error is an interactive terminal (a console on Windows),
// where a progress bar may be drawn.
bool stderr_is_terminal();

// True when standard error is a terminal that understands the escape for
// dim text (a POSIX terminal; not a Windows console, which shows it raw
// unless told otherwise).
bool stderr_shows_dim_text();

// Makes the console show what is written to it as UTF-8, the encoding of
// every name and message here, and read what is typed as UTF-8. On Windows
// that is the console's own setting, shared with whatever else uses the
// console, so it is put back when the process ends or is interrupted;
// elsewhere the terminal already takes bytes as they are, and nothing is
// done. Once, at the start of `main`.
void console_use_utf8();

// A file name as a patch records it, spelt as this system spells file names
// (UTF-8). Windows: a name that is valid UTF-8 is kept; any other was
// written by an older program in the ANSI code page of its Windows and is
// read as Windows-1252, so that é recorded as the one byte E9 names the
// file café again. Elsewhere the recorded bytes are the name.
std::string recorded_file_name(const std::string& recorded);

// Reads one byte from standard input; -1 at end of input or on error. A CR
// LF line end is read as one LF on every system, so that a script written
// on Windows reads the same everywhere; a CR alone is kept.
int stdin_read_byte();

// Writes `size` bytes to standard error at once, unbuffered.
void stderr_write(const char* data, std::size_t size);

// Why `path` can't be opened to read (`for_writing` false) or to be written
// (true), found after an open has failed, for the person who typed it.
enum class OpenProblem { unknown, missing, missing_folder, folder, not_a_file, no_permission };
OpenProblem open_problem(const std::string& path, bool for_writing);

// What a path names once symbolic links are followed, found without opening
// it (so a FIFO without a writer can't block the question).
enum class PathKind {
  missing,  // nothing there, or a link to nothing
  regular,  // a regular file: the only kind that can be read or replaced
  folder,
  special,    // a device, a FIFO, a socket: reading one may block or never
              // end, and replacing one would replace the system's node
  link_loop,  // symbolic links that loop or go through too many (ELOOP)
  unknown,    // can't be examined (no access to its folder, a bad name)
};
PathKind path_kind(const std::string& path);

// Opens an existing regular file (or a symbolic link to one) for reading in
// byte mode; nullptr on failure, and for anything that is not a regular
// file, which is refused at once: the open itself never blocks (a FIFO
// without a writer), and a device that never ends (/dev/zero) is never read.
std::FILE* open_read(const std::string& path);

// Reads up to `size` bytes at `offset` of the file, whatever the stream's own
// position (which it leaves alone); fewer at the end of the file, 0 on an
// error. Bypasses the stream's buffer: only for streams that are read this
// way alone.
std::size_t read_at(std::FILE* stream, std::uint64_t offset, void* buffer, std::size_t size);

// 64-bit seek from the start, and the current position (-1 on error).
bool seek(std::FILE* stream, std::uint64_t offset);
bool seek_end(std::FILE* stream);
std::int64_t tell(std::FILE* stream);

// The path that writing to `path` really replaces: symbolic links are
// followed (also a link whose target does not exist yet), so that the link
// itself stays in place and the file it names is replaced. nullopt when the
// links loop or go through more than the system's limit (as ELOOP).
std::optional<std::string> resolve_output_path(const std::string& path);

// A new, empty file created beside `target` (same folder, so that the final
// rename stays on one file system), open for writing in byte mode. Its
// permission bits are those `target` has when it exists, otherwise those of a
// newly created file under the process's umask. Where the process may (root,
// or a group it belongs to), it also gets the owner and group of an existing
// `target`, as an editor saving in place keeps them. nullopt when the folder
// can't be written (on Windows also when `target` is a folder or read-only,
// which could not be replaced).
//
// Where the file system allows it (Linux, O_TMPFILE) the file has no name
// yet (`path` empty): should the process die before the commit, even by
// SIGKILL or a power cut, nothing is left behind. `name_temp` gives it a
// name just before it is renamed into place.
//
// Before it creates one, it removes the temporary files that runs now ended
// (killed, or on a file system without unnamed files) left in that folder:
// on POSIX each temporary file is locked from its creation until it has been
// renamed into place or removed, and a file under a temporary name of this
// user that nobody holds locked is removed, on a file system whose locks
// every machine sees (a local one) at once, elsewhere only once it has not
// been written for a day. A file this user can't open, or a file system
// without locks, is left alone.
struct TempFile {
  std::FILE* stream = nullptr;
  std::string path;  // empty while the file has no name
  // A second descriptor of the file that holds its lock once the stream is
  // closed, until `release_temp_lock`; -1 where there is none (Windows).
  int lock = -1;
};
std::optional<TempFile> create_temp_beside(const std::string& target);

// Lets the lock of a temporary file go, once it has been renamed into place
// or removed; sets `lock` to -1.
void release_temp_lock(int& lock);

// Gives an unnamed temporary file (still open) a temporary name beside
// `target` and stores it in `temp.path`; a named one is left as it is.
// False when no name could be given (the file stays unnamed).
bool name_temp(TempFile& temp, const std::string& target);

// Opens the file written through `stream` once more, for reading from its
// start with a position of its own; `path` is its name, empty when it has
// none (an unnamed temporary file). nullptr on failure. This is how an
// output is read back before its commit.
std::FILE* reopen_read(std::FILE* stream, const std::string& path);

// Test seam: false makes `create_temp_beside` create named temporary files
// only, as on a file system without unnamed ones.
void use_unnamed_temp_files(bool allowed);

// The same seam as a scope: named temporary files only while it lives
// (`named` false: no change), unnamed ones allowed again after.
class ScopedNamedTempFiles {
 public:
  explicit ScopedNamedTempFiles(bool named = true) : named_(named) {
    if (named_) use_unnamed_temp_files(false);
  }
  ~ScopedNamedTempFiles() {
    if (named_) use_unnamed_temp_files(true);
  }
  ScopedNamedTempFiles(const ScopedNamedTempFiles&) = delete;
  ScopedNamedTempFiles& operator=(const ScopedNamedTempFiles&) = delete;

 private:
  bool named_;
};

// Forces the written contents of `stream` (already flushed) to the disk.
bool sync_file(std::FILE* stream);

// Atomically puts the closed file `from` in the place of `to`, replacing
// what stood there, and makes the change durable where the platform allows.
bool replace_file(const std::string& from, const std::string& to);

// Tells the system that the `size` bytes at `memory`, not touched yet, are
// one large table read and written at random, where large memory pages
// spare most address translations. Only a hint: nothing when the system
// has no such pages.
void advise_large_pages(void* memory, std::size_t size);

// Removes a file by name; false when it could not be removed.
bool remove_file(const std::string& path);

// Standard input and output as byte streams, for a file piped into or out of
// a command: no line-end translation, every byte as it is.
bool stdout_is_terminal();
// True when standard output is a regular file and the same file as the one
// at `path` (links followed): a file the shell opened for writing (and with
// '>' already emptied) before the program began.
bool stdout_is_file(const std::string& path);
// Reads up to `size` bytes of standard input: the number read, 0 at its end,
// -1 on an error with `error` set to the system's error number.
std::int64_t stdin_read(void* buffer, std::size_t size, int& error);
// Writes all `size` bytes to standard output; false on an error, with
// `error` set to the system's error number.
bool stdout_write(const void* data, std::size_t size, int& error);

// The system's text for an error number (what strerror gives), taken in the
// form that is safe on any thread (strerror_r, strerror_s); "" for 0.
std::string error_text(int error_number);

}  // namespace quorvanta::platform
