// A source's bytes held in memory.
//
// Two ways in. hold() reads a source whole, for readers that go through a
// file at random (the create engine's index and old-file cache, the
// applier's copies) or more than once (create, then the check of the new
// patch): holding the bytes costs one read, and every reader after it works
// on the same memory. A source whose bytes() are in memory already needs no
// holding. The constructor takes bytes made in memory already (a patch
// decompressed, a file read whole from standard input, which can't seek) so
// that the engines can read them at any offset like any other source.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/byte_stream.h"

namespace quorvanta {

class HeldSource final : public ByteSource {
 public:
  HeldSource(std::vector<std::uint8_t> bytes, std::string name);

  // `source`'s bytes read whole into memory now, when the memory rule
  // (common/memory_rule.h) says that they fit with `slack` bytes more;
  // nullptr when they don't. A read that gives less than the source holds
  // throws Error(cant_read, source_ended_early) naming it.
  static std::unique_ptr<HeldSource> hold(ByteSource& source, std::uint64_t slack = 0);

  const std::string& name() const override { return name_; }
  std::uint64_t size() const override { return size_; }
  const std::uint8_t* bytes() const override { return data_; }
  std::size_t read_at(std::uint64_t offset, void* buffer, std::size_t length) override;

 private:
  HeldSource(std::unique_ptr<std::uint8_t[]> bytes, std::size_t size, std::string name);

  // One of the two holds the bytes: the array is never zeroed before the
  // read fills it, the vector comes made.
  std::unique_ptr<std::uint8_t[]> array_;
  std::vector<std::uint8_t> vector_;
  const std::uint8_t* data_;
  std::size_t size_;
  std::string name_;
};

}  // namespace quorvanta
