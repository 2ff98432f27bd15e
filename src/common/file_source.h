// An input file as a byte source.
//
// The size is measured once, when the file is opened; the source then
// stands for that many bytes. A file that shrinks afterwards reads short
// (read_at gives fewer bytes), which every reader refuses as a file that
// ended early; bytes a file gains afterwards are not read.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "common/byte_stream.h"

namespace quorvanta {

class FileSource final : public ByteSource {
 public:
  // The existing file at `path` opened for reading; nullptr when it can't
  // be opened or measured, and at once for anything that is not a regular
  // file (or a link to one): a device, FIFO or socket is never read.
  static std::unique_ptr<FileSource> open(const std::string& path);
  // A source over an open stream of the caller's, which it takes over and
  // closes; `name` is what messages call it. nullptr (the stream closed)
  // when it can't be measured.
  static std::unique_ptr<FileSource> adopt(std::FILE* stream, std::string name);

  ~FileSource() override;
  FileSource(const FileSource&) = delete;
  FileSource& operator=(const FileSource&) = delete;

  const std::string& name() const override { return name_; }
  std::uint64_t size() const override { return size_; }
  std::size_t read_at(std::uint64_t offset, void* buffer, std::size_t length) override;

 private:
  FileSource(std::FILE* stream, std::string name, std::uint64_t size);

  std::FILE* stream_;
  std::string name_;
  std::uint64_t size_;
};

}  // namespace quorvanta
