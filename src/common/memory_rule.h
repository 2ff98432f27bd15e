// When a whole file is held in memory: the one rule, and its test seam.
//
// The old file is read at scattered offsets (the create engine's old-file
// cache, the applier's copy records), so both hold it whole when that fits
// with room to spare, and otherwise read it in pieces. "Fits" is decided by
// a trial allocation of the bytes wanted plus kWholeFileSpare, released at
// once: memory shortage in the trial is an answer, not an error.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quorvanta {

// Room a file held whole must leave in memory.
inline constexpr std::size_t kWholeFileSpare = 0x1E00000;  // 30 MiB

// True when `bytes` (plus kWholeFileSpare) could be allocated now.
bool memory_can_hold(std::uint64_t bytes);

// Test seam: for its lifetime, `trial(bytes)` answers in place of the real
// trial allocation (given the bytes wanted with the spare added), so a test
// can force either branch whatever the machine has.
class ScopedTrialAllocation {
 public:
  using Trial = bool (*)(std::size_t bytes);
  explicit ScopedTrialAllocation(Trial trial);
  ~ScopedTrialAllocation();
  ScopedTrialAllocation(const ScopedTrialAllocation&) = delete;
  ScopedTrialAllocation& operator=(const ScopedTrialAllocation&) = delete;

 private:
  Trial previous_;
};

}  // namespace quorvanta
