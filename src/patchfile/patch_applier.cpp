#include "patchfile/patch_applier.h"

#include <cstring>
#include <memory>

#include "common/crc32.h"
#include "common/error.h"
#include "common/held_source.h"
#include "common/limits.h"
#include "patchfile/record_io.h"

namespace quorvanta {
namespace {

// A refusal of the patch with the numbers behind it.
[[noreturn]] void refuse_patch(ErrorDetail detail, const ByteSource& patch, std::int64_t expected,
                               std::int64_t actual) {
  throw Error(ErrorCode::damaged, detail, patch.name()).with_numbers(expected, actual);
}

// The old file is not the one the patch was made from: what the patch
// records of it, and what it is.
[[noreturn]] void refuse_old(ErrorDetail detail, const ByteSource& old_file, std::int64_t recorded,
                             std::int64_t found) {
  throw Error(ErrorCode::wrong_old_file, detail, old_file.name()).with_numbers(recorded, found);
}

// The old file's bytes for the copy records: the source's own, or a copy
// held here, or none (each copy is then read from the source).
class OldBytes {
 public:
  explicit OldBytes(ByteSource& old_file) : source_(old_file), bytes_(old_file.bytes()) {
    if (bytes_ != nullptr) return;
    held_ = HeldSource::hold(old_file);
    if (held_ != nullptr) bytes_ = held_->bytes();
  }

  const std::uint8_t* bytes() const { return bytes_; }

  void append(ByteSink& out, std::uint32_t offset, std::uint32_t length) const {
    if (bytes_ != nullptr) out.append(bytes_ + offset, length);
    else copy_range(out, source_, offset, length);
  }

 private:
  ByteSource& source_;
  std::unique_ptr<HeldSource> held_;
  const std::uint8_t* bytes_;
};

// What goes to the new file passes through here, counted and, when the
// patch records the result's CRC-32, summed. Most records are short, and a
// short run is summed faster gathered with its neighbours than on its own
// (the long-run path of the checksum only pays from a few hundred bytes):
// then short records are gathered into a stage, which is summed and passed
// on whole, so each of their bytes is copied once on the way, as without
// the sum. finish() passes on what is still staged.
class CheckedSink final : public ByteSink {
 public:
  CheckedSink(ByteSink& out, bool sum) : out_(out), sum_(sum) {
    if (sum_) stage_ = std::make_unique_for_overwrite<std::uint8_t[]>(kStage);
  }
  const std::string& name() const override { return out_.name(); }
  void append(const void* data, std::size_t length) override {
    appended_ += length;
    if (!sum_) {
      out_.append(data, length);
    } else if (length >= kStage / 4) {
      finish();
      crc_ = crc32_update(crc_, data, length);
      out_.append(data, length);
    } else {
      if (staged_ + length > kStage) finish();
      std::memcpy(stage_.get() + staged_, data, length);
      staged_ += length;
    }
  }
  std::uint64_t appended() const override { return appended_; }
  void commit() override {}
  void discard() noexcept override {}

  void finish() {
    if (staged_ == 0) return;
    crc_ = crc32_update(crc_, stage_.get(), staged_);
    out_.append(stage_.get(), staged_);
    staged_ = 0;
  }
  // Of everything appended, once finish() has passed it on.
  std::uint32_t crc() const { return crc_; }

 private:
  // As large as an output file writes straight from the caller's bytes.
  static constexpr std::size_t kStage = 256 * 1024;

  ByteSink& out_;
  bool sum_;
  std::uint32_t crc_ = 0;
  std::uint64_t appended_ = 0;
  std::unique_ptr<std::uint8_t[]> stage_;
  std::size_t staged_ = 0;
};

}  // namespace

namespace {

ApplyResult replay(ByteSource& old_file, ByteSource& patch, const Trailer& trailer, ByteSink& new_file) {
  const std::uint64_t old_size = size_below_limit(old_file.size(), old_file.name());
  if (trailer.old_size != 0 && static_cast<std::int64_t>(old_size) != trailer.old_size) {
    refuse_old(ErrorDetail::old_size_differs, old_file, trailer.old_size, static_cast<std::int64_t>(old_size));
  }
  const OldBytes old_bytes(old_file);
  const RecordedChecksums& recorded = trailer.checksums;
  if (recorded.old_crc) {
    const std::uint32_t crc = old_bytes.bytes() != nullptr
                                  ? crc32_update(0, old_bytes.bytes(), static_cast<std::size_t>(old_size))
                                  : crc32_source(old_file);
    if (crc != *recorded.old_crc) refuse_old(ErrorDetail::old_crc_differs, old_file, *recorded.old_crc, crc);
  }

  CheckedSink out(new_file, recorded.new_crc.has_value());
  RecordReader reader(patch, trailer.records_end);
  PatchRecord record;
  std::uint64_t rebuilt = 0;
  while (reader.next(record)) {
    if (record.copy && std::uint64_t{record.offset} + record.length > old_size) {
      refuse_patch(ErrorDetail::copy_outside_old, patch, static_cast<std::int64_t>(old_size),
                   static_cast<std::int64_t>(std::uint64_t{record.offset} + record.length));
    }
    // No patch made from files below 2 GiB rebuilds one of 2 GiB or more; a
    // patch that would (a few bytes of copy records can ask for terabytes)
    // is refused before it fills the disk.
    rebuilt += record.length;
    if (rebuilt >= kMaxFileSize) {
      throw Error(ErrorCode::damaged, ErrorDetail::rebuilds_too_much, patch.name())
          .with_actual(static_cast<std::int64_t>(rebuilt))
          .with_limit(static_cast<std::int64_t>(kMaxFileSize));
    }
    if (record.copy) old_bytes.append(out, record.offset, record.length);
    else reader.append_literal(record, out);
  }
  out.finish();
  // Zeros read in place of a file's lost bytes are no result.
  old_file.check_unchanged();
  patch.check_unchanged();
  if (recorded.new_length && out.appended() != *recorded.new_length) {
    refuse_patch(ErrorDetail::result_differs, patch, *recorded.new_length, static_cast<std::int64_t>(out.appended()));
  }
  if (recorded.new_crc && out.crc() != *recorded.new_crc) {
    refuse_patch(ErrorDetail::result_differs, patch, *recorded.new_crc, out.crc());
  }
  return ApplyResult{out.appended()};
}

}  // namespace

ApplyResult patch_apply(ByteSource& old_file, ByteSource& patch, const Trailer& trailer, ByteSink& new_file) {
  try {
    return replay(old_file, patch, trailer, new_file);
  } catch (const Error&) {
    // A file cut short while it was read may look damaged: say what happened.
    old_file.check_unchanged();
    patch.check_unchanged();
    throw;
  }
}

}  // namespace quorvanta
