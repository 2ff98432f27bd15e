// The check before saving made while the patch is being written.
//
// The patch's bytes, as they are appended to it, are handed to a thread of
// the check's own, which replays them as any reader of a patch does
// (StreamApplier: every record parsed and bounded, the trailer read once the
// patch ends, the old file's CRC-32 and the result's length and CRC-32
// checked) and compares every byte the records rebuild with the new file.
// So by the time the build has written the trailer, all but its last bytes
// have been checked, and what the check adds to the create is the replay of
// those and the old file's CRC-32. Its verdict is patch_check's, word for
// word (patch_check.h).
//
// Both inputs must have their bytes in memory (bytes()): the check reads
// them on its thread while the build reads them on its own. The bytes wait
// for the check in buffers of 1 MiB, at most four of them: a build that
// gets that far ahead waits, so the memory the check holds stays bounded
// whatever the patch's size.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "common/byte_stream.h"
#include "common/compare_sink.h"
#include "jobs/job_events.h"
#include "jobs/patch_check.h"
#include "patchfile/checksum_fields.h"
#include "patchfile/patch_applier.h"

namespace quorvanta {

class PatchCheckAlong {
 public:
  // True when the check can be made along the build: both inputs have
  // their bytes in memory.
  static bool fits(const JobInput& old_file, const JobInput& new_file);

  // Starts the check of the patch written through sink() into `patch`,
  // against the inputs (which must fit); nullptr when its thread can't be
  // started. Everything given must outlive it.
  static std::unique_ptr<PatchCheckAlong> start(ByteSink& patch, JobInput& old_file, JobInput& new_file);

  // Stops the check, if finish was not called, without a verdict.
  ~PatchCheckAlong();
  PatchCheckAlong(const PatchCheckAlong&) = delete;
  PatchCheckAlong& operator=(const PatchCheckAlong&) = delete;

  // Where the build writes the patch: each byte goes on to the patch first
  // and then to the check. Its commit and discard are the patch's.
  ByteSink& sink() { return sink_; }

  // The whole patch has been written: waits for the replay of the rest and
  // throws as patch_check does unless the patch holds with exactly the
  // checksum fields `recorded`. The inputs are those the check was started
  // with, and their CRC-32s those taken of them (patch_check). `events`, when
  // given, is told `checking` as the check once written tells it: at its
  // start, with nothing done, and once the whole new file was checked; an
  // Error it throws passes through.
  void finish(const CheckedInput& old_file, const CheckedInput& new_file,
              const std::optional<RecordedChecksums>& recorded, JobEvents* events);

 private:
  class Tee final : public ByteSink {
   public:
    Tee(PatchCheckAlong& check, ByteSink& patch) : check_(check), patch_(patch) {}
    const std::string& name() const override { return patch_.name(); }
    void append(const void* data, std::size_t length) override;
    std::uint64_t appended() const override { return patch_.appended(); }
    void commit() override { patch_.commit(); }
    void discard() noexcept override { patch_.discard(); }

   private:
    PatchCheckAlong& check_;
    ByteSink& patch_;
  };

  static constexpr std::size_t kBufferBytes = 1 << 20;
  static constexpr std::size_t kMostWaiting = 4;

  PatchCheckAlong(ByteSink& patch, JobInput& old_file, JobInput& new_file);

  void take(const std::uint8_t* data, std::size_t length);
  // Hands the buffer being filled to the check, waiting while kMostWaiting
  // are waiting already.
  void hand_over();
  void replay();

  Tee sink_;
  CompareSink compare_;
  StreamApplier applier_;

  std::vector<std::uint8_t> filling_;  // the build's, until handed over
  std::mutex lock_;
  std::condition_variable handed_;    // a buffer or the end is there
  std::condition_variable replayed_;  // a buffer was taken
  std::deque<std::vector<std::uint8_t>> waiting_;
  std::vector<std::vector<std::uint8_t>> spare_;  // replayed, for filling again
  bool ended_ = false;                            // no buffer follows
  bool stopping_ = false;                         // no verdict wanted
  std::exception_ptr failure_;                    // the replay's, when it threw
  std::thread thread_;
};

}  // namespace quorvanta
