// The safe output file: a byte sink whose bytes reach the chosen path only
// when they are complete.
//
// What is appended goes to a temporary file created beside the chosen path.
// `commit` flushes it, syncs it to disk, closes it and renames it over the
// chosen path; until then the chosen path holds exactly what it held
// before. An output discarded, destroyed, or still pending when the run
// ends (`OutputFile::discard_all_pending`, which the front ends run at
// every end of the process) is removed instead. If the chosen path is a
// symbolic link, the file it points to is the one replaced. A replaced file
// keeps its permission bits, and its owner and group where the process may
// give them; a new one gets those of any newly created file.
//
// Failures of writes, flushes, syncs, closes and renames discard the output
// and throw Error(cant_write) naming the chosen path, with the system's
// error number when there is one (ENOSPC for a full disk): write_failed for
// a write or a flush, sync_failed for a sync or a close, rename_failed when
// the finished file can't be put in its place.
//
// Where the platform allows, the temporary file has no name until the commit
// (see platform/platform.h), so a process killed outright leaves nothing; a
// named one is registered with the interrupt cleanup (platform/interrupt.h),
// whose signal handlers the front end installs at its start. One that a
// killed run left anyway is removed by the next output created in its folder
// (`platform::create_temp_beside` says when).
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "common/byte_stream.h"
#include "common/error.h"
#include "common/file_source.h"

namespace quorvanta {

class OutputFile final : public ByteSink, public PlacingSink {
 public:
  // A new output for `path`; nullptr when the temporary file can't be
  // created beside it, or `path` is empty, or names (links followed) a
  // folder, a device, a FIFO or a socket, or links that loop.
  static std::unique_ptr<OutputFile> create(const std::string& path);

  // Discards an output not committed.
  ~OutputFile() override;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  const std::string& name() const override { return path_; }
  void append(const void* data, std::size_t length) override;
  std::uint64_t appended() const override { return appended_; }
  void commit() override;
  void discard() noexcept override;

  // The output's bytes placed rather than appended: sized once, before
  // anything was appended, then written at their offsets (see PlacingSink);
  // `commit` then makes them the result as it does appended ones.
  void size_to(std::uint64_t size) override;
  bool place(std::uint64_t offset, const void* data, std::size_t length, int& reason) noexcept override;
  [[noreturn]] void fail_placing(int reason) override;

  // Still to be committed or discarded.
  bool pending() const { return pending_; }

  // The bytes appended so far, flushed and opened for reading as a source
  // of their own named like the output; the output stays pending and
  // writable. nullptr when they can't be opened. Lets a front end check an
  // output before committing it.
  std::unique_ptr<FileSource> read_back();

  // Removes the temporary files of all outputs not yet committed. Safe to
  // call at any time, also from `fatal`.
  static void discard_all_pending() noexcept;

 private:
  explicit OutputFile(std::string path);

  // Discards the output and throws Error(cant_write, detail) with the
  // system's error number `reason` (0: none known, as for an injected
  // fault).
  [[noreturn]] void fail(ErrorDetail detail, int reason = 0);
  void write_out(const void* data, std::size_t length);
  void flush_buffer();
  void remember_temp_name();
  void link_pending();
  void unlink_pending();

  std::FILE* stream_ = nullptr;
  std::string path_;       // as chosen
  std::string target_;     // what the commit replaces (links followed)
  std::string temp_path_;  // the temporary file; empty while unnamed
  int cleanup_slot_ = -1;  // its entry in the interrupt cleanup registry
  int temp_lock_ = -1;     // holds the temporary file's lock until it is renamed or removed
  bool pending_ = false;
  std::uint64_t appended_ = 0;
  OutputFile* next_pending_ = nullptr;
  OutputFile* prev_pending_ = nullptr;
  // Small appends (records, short copies) gather here and go to the file in
  // large writes; large ones go straight from the caller's bytes.
  std::unique_ptr<std::uint8_t[]> buffer_;
  std::size_t buffered_ = 0;
  std::uint64_t written_ = 0;         // bytes that reached the file
  std::uint64_t writeback_from_ = 0;  // where the writeback not yet asked for begins
};

}  // namespace quorvanta
