#include "common/memory_rule.h"

#include <cstdint>
#include <cstdlib>

namespace quorvanta {
namespace {

// A plain allocation: its failure must not go through the allocator's
// out-of-memory handler.
bool try_allocation(std::size_t bytes) {
  void* block = std::malloc(bytes);
  if (block == nullptr) return false;
  std::free(block);
  return true;
}

ScopedTrialAllocation::Trial trial_allocation = try_allocation;

}  // namespace

bool memory_can_hold(std::uint64_t bytes) {
  if (bytes > SIZE_MAX - kWholeFileSpare) return false;
  return trial_allocation(static_cast<std::size_t>(bytes) + kWholeFileSpare);
}

ScopedTrialAllocation::ScopedTrialAllocation(Trial trial) : previous_(trial_allocation) {
  trial_allocation = trial != nullptr ? trial : try_allocation;
}

ScopedTrialAllocation::~ScopedTrialAllocation() { trial_allocation = previous_; }

}  // namespace quorvanta
