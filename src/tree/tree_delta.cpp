#include "tree/tree_delta.h"

#include <zstd.h>

#include <cstring>
#include <memory>

#include "common/error.h"
#include "common/features.h"
#include "common/limits.h"
#include "jobs/create_job.h"
#include "patchfile/patch_applier.h"
#include "patchfile/trailer_reader.h"
#include "tree/tree_error.h"

namespace quorvanta::tree {
namespace {

// Below this much old and new content together the zstd delta is made at
// level 19; above, at a level whose time grows less steeply with the size.
constexpr std::uint64_t kLargeDelta = 64u << 20;
constexpr int kDeltaLevel = 19;
constexpr int kLargeDeltaLevel = 12;
// The level the bundle as a whole is compressed with (tree_bundle.cpp),
// used to compare a patch with the whole file.
constexpr int kEstimateLevel = 19;
// A zstd frame's window is at most 2 GiB: larger pairs get no zstd delta.
constexpr std::uint64_t kLargestZstdPair = 1ull << 31;

struct CctxFree {
  void operator()(ZSTD_CCtx* context) const { ZSTD_freeCCtx(context); }
};
struct DctxFree {
  void operator()(ZSTD_DCtx* context) const { ZSTD_freeDCtx(context); }
};

int window_log_for(std::uint64_t bytes) {
  int log = 10;  // the smallest window zstd has
  while (log < 31 && (1ull << log) < bytes) ++log;
  return log;
}

std::string zstd_delta(const std::uint8_t* old_bytes, std::size_t old_size, const std::uint8_t* new_bytes,
                       std::size_t new_size) {
  std::unique_ptr<ZSTD_CCtx, CctxFree> context(ZSTD_createCCtx());
  if (!context) throw std::bad_alloc();
  const std::uint64_t pair = static_cast<std::uint64_t>(old_size) + new_size;
  ZSTD_CCtx_setParameter(context.get(), ZSTD_c_compressionLevel, pair <= kLargeDelta ? kDeltaLevel : kLargeDeltaLevel);
  ZSTD_CCtx_setParameter(context.get(), ZSTD_c_windowLog, window_log_for(pair));
  ZSTD_CCtx_setParameter(context.get(), ZSTD_c_enableLongDistanceMatching, 1);
  ZSTD_CCtx_setParameter(context.get(), ZSTD_c_contentSizeFlag, 1);
  ZSTD_CCtx_setParameter(context.get(), ZSTD_c_checksumFlag, 1);
  if (old_size > 0 && ZSTD_isError(ZSTD_CCtx_refPrefix(context.get(), old_bytes, old_size))) throw std::bad_alloc();
  std::string frame(ZSTD_compressBound(new_size), '\0');
  const std::size_t written = ZSTD_compress2(context.get(), frame.data(), frame.size(), new_bytes, new_size);
  if (ZSTD_isError(written)) throw std::bad_alloc();
  frame.resize(written);
  return frame;
}

// This tool's patch of the two files, made by the create job from memory
// into memory, with the CRC-32 and length fields.
std::string patch_delta(const std::uint8_t* old_bytes, std::size_t old_size, const std::uint8_t* new_bytes,
                        std::size_t new_size) {
  JobInput old_file = input_open(InputSpec::memory(old_bytes, old_size, "old"));
  JobInput new_file = input_open(InputSpec::memory(new_bytes, new_size, "new"));
  JobOutput patch = output_open(OutputSpec::memory("patch"));
  // The one place that chooses the matcher of this tool's patches in
  // bundles: the one that writes the smallest patches, since a bundle is
  // this tool's own container and only the download's size matters. A
  // build without it makes valid bundles of the fixed matcher's patches
  // (so the parts of a bundle made on several machines must all come from
  // builds alike).
  CreateOptions options;
  options.matcher = feature_available(Feature::best_matcher) ? Matcher::best : Matcher::fixed;
  options.refuse_unrelated = false;
  options.threads = 1;  // the files of a tree are the parallel work
  // Not checked here: applying the bundle checks each patch with every check
  // (and verify-tree does so without writing), and a check of each one here
  // too would add about a tenth to create-tree's time.
  options.verify = false;
  JobEvents events;
  const CreateOutcome made = create_run(old_file, new_file, patch, options, events);
  return std::string(static_cast<const char*>(made.block.data.get()), made.block.size);
}

// Receives what patch_apply rebuilds into the caller's buffer, refusing
// anything past its end.
class BoundedSink final : public ByteSink {
 public:
  BoundedSink(std::uint8_t* output, std::uint64_t size, std::string name)
      : output_(output), size_(size), name_(std::move(name)) {}
  const std::string& name() const override { return name_; }
  void append(const void* data, std::size_t length) override {
    if (length > size_ - appended_) fail_damaged_bundle(name_, ErrorDetail::delta_too_long);
    std::memcpy(output_ + appended_, data, length);
    appended_ += length;
  }
  std::uint64_t appended() const override { return appended_; }
  void commit() override {}
  void discard() noexcept override {}

 private:
  std::uint8_t* output_;
  std::uint64_t size_;
  std::uint64_t appended_ = 0;
  std::string name_;
};

}  // namespace

const char* delta_encoding_name(DeltaEncoding encoding) {
  switch (encoding) {
    case DeltaEncoding::whole: return "whole";
    case DeltaEncoding::quorvanta: return "quorvanta";
    case DeltaEncoding::zstd: return "zstd";
    case DeltaEncoding::solid: return "solid";
  }
  return "whole";
}

std::string delta_zstd_frame(std::string_view prefix, std::string_view content) {
  return zstd_delta(reinterpret_cast<const std::uint8_t*>(prefix.data()), prefix.size(),
                    reinterpret_cast<const std::uint8_t*>(content.data()), content.size());
}

std::size_t delta_compressed_size(const void* data, std::size_t size) {
  std::unique_ptr<ZSTD_CCtx, CctxFree> context(ZSTD_createCCtx());
  if (!context) throw std::bad_alloc();
  ZSTD_CCtx_setParameter(context.get(), ZSTD_c_compressionLevel,
                         size <= kLargeDelta ? kEstimateLevel : kLargeDeltaLevel);
  std::string out(ZSTD_compressBound(size), '\0');
  const std::size_t written = ZSTD_compress2(context.get(), out.data(), out.size(), data, size);
  if (ZSTD_isError(written)) throw std::bad_alloc();
  return written;
}

Delta delta_make(const std::uint8_t* old_bytes, std::size_t old_size, const std::uint8_t* new_bytes,
                 std::size_t new_size) {
  Delta best;
  std::size_t best_size = SIZE_MAX;
  const std::uint64_t pair = static_cast<std::uint64_t>(old_size) + new_size;
  if (old_size < kMaxFileSize && new_size < kMaxFileSize) {
    std::string patch = patch_delta(old_bytes, old_size, new_bytes, new_size);
    best_size = delta_compressed_size(patch.data(), patch.size());
    best = {DeltaEncoding::quorvanta, std::move(patch)};
  }
  if (pair <= kLargestZstdPair) {
    std::string frame = zstd_delta(old_bytes, old_size, new_bytes, new_size);
    // On a tie the zstd frame wins: it needs no further compression.
    if (frame.size() <= best_size) {
      best_size = frame.size();
      best = {DeltaEncoding::zstd, std::move(frame)};
    }
  }
  // A delta of a fiftieth of the file or less is smaller than the file
  // compressed alone but for the most repetitive files; only larger ones
  // are compared with it, which spares compressing every file twice.
  if (best_size == SIZE_MAX || best_size > new_size / 50) {
    const std::size_t whole = delta_compressed_size(new_bytes, new_size);
    if (whole <= best_size) return {DeltaEncoding::whole, {}, whole};
  }
  best.cost = best_size;
  return best;
}

void delta_apply(DeltaEncoding encoding, ByteSource& old, std::string_view payload, std::uint8_t* output,
                 std::uint64_t new_size, std::string_view shown) {
  const std::string name(shown);
  switch (encoding) {
    case DeltaEncoding::solid:
    case DeltaEncoding::whole:
      if (payload.size() != new_size)
        fail_size_mismatch(shown, ErrorDetail::data_size_differs, {}, new_size, payload.size());
      if (new_size > 0) std::memcpy(output, payload.data(), payload.size());
      return;
    case DeltaEncoding::quorvanta: {
      MemorySource patch(payload.data(), payload.size(), name);
      Trailer trailer;
      if (trailer_read(patch, trailer) != TrailerVerdict::accepted || !trailer.checksums.new_crc) {
        fail_damaged_bundle(shown, ErrorDetail::delta_no_trailer);
      }
      // The applier itself, not the apply job: the bytes go straight into
      // the staged file's mapping, where a memory output would hold them once more.
      BoundedSink sink(output, new_size, name);
      try {
        patch_apply(old, patch, trailer, sink);
      } catch (const Error& error) {
        if (error.detail() == ErrorDetail::delta_too_long) throw;
        if (error.code() == ErrorCode::wrong_old_file) fail_damaged_bundle(shown, ErrorDetail::delta_for_other_file);
        fail_damaged_bundle(shown, ErrorDetail::delta_damaged);
      }
      if (sink.appended() != new_size) {
        fail_size_mismatch(shown, ErrorDetail::rebuilt_size_differs, {}, new_size, sink.appended());
      }
      return;
    }
    case DeltaEncoding::zstd: {
      const unsigned long long content = ZSTD_getFrameContentSize(payload.data(), payload.size());
      if (content == ZSTD_CONTENTSIZE_ERROR || content == ZSTD_CONTENTSIZE_UNKNOWN) {
        fail_damaged_bundle(shown, ErrorDetail::zstd_no_header);
      }
      if (content != new_size) fail_size_mismatch(shown, ErrorDetail::zstd_size_differs, {}, new_size, content);
      if (ZSTD_findFrameCompressedSize(payload.data(), payload.size()) != payload.size()) {
        fail_damaged_bundle(shown, ErrorDetail::zstd_not_one_frame);
      }
      std::unique_ptr<ZSTD_DCtx, DctxFree> context(ZSTD_createDCtx());
      if (!context) throw std::bad_alloc();
      // The window may not reach further back than the old file and the
      // new one together: a larger one could only be a hostile frame's
      // demand for memory.
      const std::uint64_t pair = old.size() + new_size;
      ZSTD_DCtx_setParameter(context.get(), ZSTD_d_windowLogMax, window_log_for(pair) + 1);
      const std::uint8_t* old_bytes = old.bytes();
      std::unique_ptr<std::uint8_t[]> held;
      if (old_bytes == nullptr && old.size() > 0) {
        held.reset(new std::uint8_t[old.size()]);
        source_read_exact(old, 0, held.get(), old.size());
        old_bytes = held.get();
      }
      if (old.size() > 0 && ZSTD_isError(ZSTD_DCtx_refPrefix(context.get(), old_bytes, old.size()))) {
        throw std::bad_alloc();
      }
      std::uint8_t empty = 0;
      const std::size_t made =
          ZSTD_decompressDCtx(context.get(), new_size > 0 ? output : &empty, new_size, payload.data(), payload.size());
      if (ZSTD_isError(made)) {
        fail_damaged_bundle(shown, ErrorDetail::zstd_undecodable, {}, ZSTD_getErrorName(made));
      }
      if (made != new_size) fail_size_mismatch(shown, ErrorDetail::rebuilt_size_differs, {}, new_size, made);
      return;
    }
  }
}

}  // namespace quorvanta::tree
