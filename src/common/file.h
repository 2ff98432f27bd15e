// Files as the tool uses them: byte-exact, 64-bit positions, closed by their
// destructor, and outputs that reach the chosen path only when complete.
//
// An output (`File::create_output`) is written to a temporary file created
// beside the chosen path. `commit` flushes it, syncs it to disk, closes it and
// renames it over the chosen path; until then the chosen path holds exactly
// what it held before. An output that is closed, destroyed or still pending
// when `fatal` runs is removed instead. If the chosen path is a symbolic link,
// the file it points to is the one replaced. A replaced file keeps its
// permission bits; a new one gets those of any newly created file.
//
// Failures of writes, flushes, syncs, closes and renames of an output end the
// run through `fatal` with a message naming the chosen path. Reads report how
// much they got and leave the decision to the caller.
//
// Where the platform allows, the temporary file has no name until the commit
// (see platform/platform.h), so a process killed outright leaves nothing; a
// named one is removed when the terminal is closed or the run is interrupted
// (see platform/interrupt.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

namespace quorvanta {

// Test seam: every file operation asks the hook (when one is set) whether it
// should fail, so tests can inject a fault at any write, flush, sync, close,
// rename, seek, open or read. `path` is the chosen path of the file. `link`
// is the naming of an unnamed temporary file just before it is renamed into
// place (asked only where the platform has such files).
enum class FileOp { open_input, create_output, read, write, flush, sync, close, rename, seek, link };
using FileFaultHook = bool (*)(FileOp op, const std::string& path);
void file_set_fault_hook(FileFaultHook hook);
namespace detail {
extern FileFaultHook file_fault_hook;  // the hook set, for File's inline reads
}

class File {
 public:
  File();
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  // Closes an input; discards an output that was not committed.
  ~File();

  // An existing file opened for reading; not `is_open()` when it can't be.
  static File open_input(const std::string& path);
  // A new output for `path` (see above); not `is_open()` when the temporary
  // file can't be created beside it.
  static File create_output(const std::string& path);

  bool is_open() const { return stream_ != nullptr; }
  bool is_output() const { return pending_; }
  // The path the user chose, for messages.
  const std::string& path() const { return path_; }

  // Reads up to `size` bytes; fewer at the end of the file or on an error.
  std::size_t read(void* buffer, std::size_t size);
  // One byte, or -1 at the end of the file or on an error.
  int read_byte() {
    // The bytes of the block last read from, while the position stays in it:
    // records are read a byte at a time, and each byte is then a load.
    if (read_next_ < read_end_ && detail::file_fault_hook == nullptr) {
      ++position_;
      return *read_next_++;
    }
    return read_byte_slowly();
  }
  // Appends to an output; a failure ends the run through `fatal`.
  void write(const void* data, std::size_t size);
  void write_byte(std::uint8_t byte);
  // Positions for the next read; false when the seek fails.
  bool seek(std::uint64_t offset);
  // The file's size, measured by seeking to its end (the position is left
  // there); nullopt when the end can't be reached.
  std::optional<std::uint64_t> measure_size();
  // The current position; nullopt when it can't be read.
  std::optional<std::uint64_t> tell();

  // Output not committed: flushes what was written so far and opens those
  // bytes for reading, as an input of its own that names the chosen path in
  // messages; the output stays pending and writable. Not `is_open()` when
  // it can't be opened. Lets a job check an output before committing it.
  File read_back();

  // An output that keeps nothing: every byte written is compared with the
  // next byte of `reference`, an input read from its start, which must
  // outlive it. Lets a job check what it would write without writing it
  // (re-applying a new patch to see that it gives the new file); it is
  // never open, can't be committed and reads back as nothing.
  static File compare_with(File& reference);
  // Every byte written so far equalled the reference's, and the reference
  // has no bytes left (it was not longer).
  bool matches_reference();

  // Output: flush, sync, close and rename over the chosen path. Any failure
  // ends the run through `fatal`, the temporary file removed.
  void commit();
  // Input: close. Output not committed: discard. Closed: nothing.
  void close();

  // Removes the temporary files of all outputs not yet committed. Safe to
  // call at any time, also from `fatal`.
  static void discard_all_pending();

 private:
  struct ReadWindows;

  void discard();
  void remember_temp_name();
  const unsigned char* window_at(std::uint64_t position, std::size_t& available);
  int read_byte_slowly();
  void compare(const void* data, std::size_t size);
  void link_pending();
  void unlink_pending();

  std::FILE* stream_ = nullptr;
  std::string path_;       // as chosen
  std::string target_;     // what the commit replaces (links followed)
  std::string temp_path_;  // the temporary file of an output; empty while unnamed
  int cleanup_slot_ = -1;  // its entry in the interrupt cleanup registry
  bool pending_ = false;   // an output whose temporary file exists
  File* next_pending_ = nullptr;
  File* prev_pending_ = nullptr;
  // Inputs are read through a few windows of their own at positions kept
  // here, not through the stream's buffer and position: a seek then costs
  // nothing, and reading near a recent position (the next record, a copy
  // close to the last one) costs no call to the system.
  std::unique_ptr<ReadWindows> windows_;
  std::uint64_t position_ = 0;
  // The byte at `position_` and the end of its block, while read_next_ <
  // read_end_; both null otherwise.
  const unsigned char* read_next_ = nullptr;
  const unsigned char* read_end_ = nullptr;
  // An output's stream buffer (the stream is closed before it is released).
  std::unique_ptr<char[]> output_buffer_;
  // compare_with: what the writes are compared with, and whether one differed.
  File* reference_ = nullptr;
  bool reference_differs_ = false;
};

}  // namespace quorvanta
