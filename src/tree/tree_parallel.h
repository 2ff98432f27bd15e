// Work over many entries on several threads, with results in entry order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

namespace quorvanta::tree {

// The number of threads `requested` stands for: 0 is one per processor
// core, at most 64.
std::uint32_t thread_count(std::uint32_t requested);

// Calls `work(i)` for every i below `count` on up to `threads` threads
// (taken in order, each once) and returns when all have returned. When
// calls throw, the exception of the lowest i is thrown again here once all
// threads have stopped, so which failure is reported does not depend on the
// number of threads; after a failure no further i is started.
void parallel_for(std::size_t count, std::uint32_t threads, const std::function<void(std::size_t)>& work);

}  // namespace quorvanta::tree
