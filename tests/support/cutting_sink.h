// A sink that cuts a file short when the first bytes arrive, as another
// process may while a run reads that file: what a build or a replay then
// does with the bytes it lost is the test.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>

#include "common/byte_stream.h"

namespace quorvanta::testing {

class CuttingSink final : public ByteSink {
 public:
  // `victim` is cut to `keep` bytes at the first append.
  CuttingSink(std::string victim, std::uint64_t keep) : victim_(std::move(victim)), keep_(keep) {}
  const std::string& name() const override { return out_.name(); }
  void append(const void* data, std::size_t length) override {
    if (!cut_) std::filesystem::resize_file(victim_, keep_);
    cut_ = true;
    out_.append(data, length);
  }
  std::uint64_t appended() const override { return out_.appended(); }
  void commit() override {}
  void discard() noexcept override {}

 private:
  std::string victim_;
  std::uint64_t keep_;
  bool cut_ = false;
  MemorySink out_;
};

}  // namespace quorvanta::testing
