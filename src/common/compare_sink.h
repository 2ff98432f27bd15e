// A sink that keeps nothing: it compares what it is given with a source.
//
// Every byte appended is compared with the next byte of `reference`, from
// its start. Lets a job check what it would write without writing it (the
// re-application of a new patch, compared with the new file). Commit and
// discard do nothing; `matches()` gives the verdict.
#pragma once

#include "common/byte_stream.h"

namespace quorvanta {

class CompareSink final : public ByteSink {
 public:
  // `reference` must outlive the sink.
  explicit CompareSink(ByteSource& reference);

  const std::string& name() const override { return reference_.name(); }
  void append(const void* data, std::size_t length) override;
  std::uint64_t appended() const override { return appended_; }
  void commit() override {}
  void discard() noexcept override {}

  // Every byte appended equalled the reference's, and the reference has no
  // bytes left (it was not longer). A reference that can't be read counts
  // as different.
  bool matches() const { return !differs_ && appended_ == reference_.size(); }

 private:
  ByteSource& reference_;
  SourceReader reader_;
  std::uint64_t appended_ = 0;
  bool differs_ = false;
};

}  // namespace quorvanta
