// Runs one job split into shares on several threads and waits for all.
#pragma once

#include <cstdint>
#include <functional>

namespace quorvanta {

// Calls `share(k)` for every k from 0 to `shares` - 1, share 0 on the
// calling thread and the others on threads of their own, and returns once
// every call has returned. A share whose thread can't be started runs on
// the calling thread instead, so the work is always done whole. The first
// exception a share throws is thrown again here, after all have ended.
void parallel_run(std::uint32_t shares, const std::function<void(std::uint32_t)>& share);

}  // namespace quorvanta
