// A byte source that owns the bytes it serves: a patch decompressed into
// memory, or a file read whole from standard input (which can't seek), so
// that the engines can read it at any offset like any other source.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "common/byte_stream.h"

namespace quorvanta {

class HeldSource final : public ByteSource {
 public:
  HeldSource(std::vector<std::uint8_t> bytes, std::string name)
      : bytes_(std::move(bytes)), name_(std::move(name)) {}

  const std::string& name() const override { return name_; }
  std::uint64_t size() const override { return bytes_.size(); }
  const std::uint8_t* bytes() const override { return bytes_.data(); }
  std::size_t read_at(std::uint64_t offset, void* buffer, std::size_t length) override {
    return MemorySource(bytes_.data(), bytes_.size()).read_at(offset, buffer, length);
  }

 private:
  std::vector<std::uint8_t> bytes_;
  std::string name_;
};

}  // namespace quorvanta
