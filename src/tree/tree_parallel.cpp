/*
 * Runs numbered work on the calling thread and its helpers, which all draw from one shared
 * counter, so a slow item holds up just the thread that took it, and hands the caller the failure
 * with the lowest index.
 */
#include "tree/tree_parallel.h"

#include <atomic>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace quorvanta::tree {

std::uint32_t thread_count(std::uint32_t requested) {
  std::uint32_t threads = requested != 0 ? requested : std::thread::hardware_concurrency();
  if (threads == 0) threads = 1;
  return threads > 64 ? 64 : threads;
}

void parallel_for(std::size_t count, std::uint32_t threads, const std::function<void(std::size_t)>& work) {
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  std::mutex lock;
  std::exception_ptr first_error;
  std::size_t first_index = count;
  auto run = [&] {
    while (!failed.load(std::memory_order_relaxed)) {
      const std::size_t i = next.fetch_add(1);
      if (i >= count) return;
      try {
        work(i);
      } catch (...) {
        std::lock_guard<std::mutex> guard(lock);
        // Indexes are handed out in rising order, so when 7 fails, 0 to 6 have been taken already
        // and still run; if 3 then fails too, it replaces 7 here.
        if (i < first_index) {
          first_index = i;
          first_error = std::current_exception();
        }
        failed = true;
      }
    }
  };
  const std::size_t wanted = threads < 1 ? 1 : threads;
  std::vector<std::thread> helpers;
  for (std::size_t t = 1; t < wanted && t < count; ++t) {
    try {
      helpers.emplace_back(run);
    } catch (const std::system_error&) {
      break;  // the work is done by the threads there are
    }
  }
  run();
  for (std::thread& helper : helpers) helper.join();
  if (first_error) std::rethrow_exception(first_error);
}

}  // namespace quorvanta::tree
