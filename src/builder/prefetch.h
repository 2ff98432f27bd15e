// A hint to the processor to start fetching the cache line at an address
// that will be read soon. It never changes what a program computes, only
// when the bytes arrive; where the compiler has no such hint it does nothing.
#pragma once

namespace quorvanta {

inline void prefetch(const void* address) {
#if defined(__GNUC__)
  __builtin_prefetch(address);
#else
  (void)address;
#endif
}

}  // namespace quorvanta
