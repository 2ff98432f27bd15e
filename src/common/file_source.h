// An input file as a byte source: a range of mapped or held bytes where it
// can be, read on demand where it can't.
//
// The size is measured once, when the file is opened; the source then
// stands for that many bytes. Opened whole (the default), its bytes() are
// the file mapped read-only where the platform's mapping guard is active
// (platform/mapping.h: the front ends install it), else a copy read into
// memory when common/memory_rule.h says it fits, else none: it is read on
// demand (so is a file of 2 GiB or more, which no engine reads). Opened on
// demand, it is always read through read_at.
//
// A file that shrinks afterwards reads short through read_at (which every
// reader refuses as a file that ended early); through bytes() its lost
// bytes read as zeros and check_unchanged() throws. Bytes a file gains
// afterwards are not read.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "common/byte_stream.h"
#include "platform/mapping.h"

namespace quorvanta {

enum class FileAccess { whole, on_demand };

class FileSource final : public ByteSource {
 public:
  // The existing file at `path` opened for reading; nullptr when it can't
  // be opened or measured, and at once for anything that is not a regular
  // file (or a link to one): a device, FIFO or socket is never read.
  static std::unique_ptr<FileSource> open(const std::string& path, FileAccess access = FileAccess::whole);
  // A source over an open stream of the caller's, which it takes over and
  // closes; `name` is what messages call it. nullptr (the stream closed)
  // when it can't be measured.
  static std::unique_ptr<FileSource> adopt(std::FILE* stream, std::string name, FileAccess access = FileAccess::whole);

  ~FileSource() override;
  FileSource(const FileSource&) = delete;
  FileSource& operator=(const FileSource&) = delete;

  const std::string& name() const override { return name_; }
  std::uint64_t size() const override { return size_; }
  const std::uint8_t* bytes() const override { return bytes_; }
  std::size_t read_at(std::uint64_t offset, void* buffer, std::size_t length) override;
  void check_unchanged() const override;

  // The bytes are the file mapped (rather than a copy, or none).
  bool mapped() const { return mapping_.bytes != nullptr; }

 private:
  FileSource(std::FILE* stream, std::string name, std::uint64_t size);
  void take_whole();
  bool cut_short() const;

  std::FILE* stream_;
  std::string name_;
  std::uint64_t size_;
  platform::FileMapping mapping_;
  std::unique_ptr<std::uint8_t[]> held_;
  const std::uint8_t* bytes_ = nullptr;
};

}  // namespace quorvanta
