#include "builder/parallel_run.h"

#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace quorvanta {

void parallel_run(std::uint32_t shares, const std::function<void(std::uint32_t)>& share) {
  std::mutex failure_lock;
  std::exception_ptr failure;
  auto guarded = [&](std::uint32_t k) {
    try {
      share(k);
    } catch (...) {
      const std::lock_guard<std::mutex> hold(failure_lock);
      if (!failure) failure = std::current_exception();
    }
  };
  std::vector<std::thread> threads;
  std::vector<std::uint32_t> left_over;
  threads.reserve(shares);
  left_over.reserve(shares);
  for (std::uint32_t k = 1; k < shares; ++k) {
    try {
      threads.emplace_back(guarded, k);
    } catch (const std::system_error&) {
      left_over.push_back(k);
    }
  }
  guarded(0);
  for (std::uint32_t k : left_over) guarded(k);
  for (std::thread& thread : threads) thread.join();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace quorvanta
