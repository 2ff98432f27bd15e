/*
 * Shares one job at a time between the calling thread and helper threads that sleep between jobs.
 * run publishes the job under lock_ and raises generation_ to wake the helpers, and each helper
 * that has a share counts pending_ down when it ends. run waits for zero before it returns or
 * rethrows, so the caller's function outlives its use.
 */
#include "builder/parallel_run.h"

#include <algorithm>
#include <system_error>
#include <utility>

namespace quorvanta {

WorkCrew::WorkCrew(std::uint32_t threads) : threads_(std::max(threads, 1u)) {}

WorkCrew::~WorkCrew() {
  {
    const std::lock_guard<std::mutex> hold(lock_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (std::thread& helper : helpers_) helper.join();
}

void WorkCrew::guarded(const std::function<void(std::uint32_t)>& share, std::uint32_t k) {
  try {
    share(k);
  } catch (...) {
    const std::lock_guard<std::mutex> hold(lock_);
    if (!failure_) failure_ = std::current_exception();
  }
}

void WorkCrew::help(std::uint32_t k) {
  std::unique_lock<std::mutex> hold(lock_);
  std::uint64_t seen = 0;
  for (;;) {
    wake_.wait(hold, [&] { return stopping_ || generation_ != seen; });
    if (stopping_) return;
    seen = generation_;
    // A helper started for a later job may first wake on the previous generation: after a job of 2
    // shares, new helper 2 finds shares_ at 2 and waits again without touching job_.
    if (k >= shares_) continue;
    const std::function<void(std::uint32_t)>& share = *job_;
    // guarded locks lock_ itself when a share throws, so holding it here would deadlock.
    hold.unlock();
    guarded(share, k);
    hold.lock();
    if (--pending_ == 0) done_.notify_all();
  }
}

void WorkCrew::run(std::uint32_t shares, const std::function<void(std::uint32_t)>& share) {
  shares = std::min(shares, threads_);
  // Helpers for shares 1 to shares - 1, started as far as they can be.
  for (auto k = static_cast<std::uint32_t>(helpers_.size()) + 1; k < shares; ++k) {
    try {
      helpers_.emplace_back([this, k] { help(k); });
    } catch (const std::system_error&) {
      break;
    }
  }
  // With 4 shares and only helper 1 started, helped is 2, and shares 2 and 3 run on the calling
  // thread.
  const auto helped = std::min(shares, static_cast<std::uint32_t>(helpers_.size()) + 1);
  {
    const std::lock_guard<std::mutex> hold(lock_);
    job_ = &share;
    shares_ = helped;
    pending_ = helped - 1;
    failure_ = nullptr;
    ++generation_;
  }
  wake_.notify_all();
  guarded(share, 0);
  for (std::uint32_t k = helped; k < shares; ++k) guarded(share, k);
  std::unique_lock<std::mutex> hold(lock_);
  done_.wait(hold, [this] { return pending_ == 0; });
  job_ = nullptr;
  if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
}

void parallel_run(std::uint32_t shares, const std::function<void(std::uint32_t)>& share) {
  WorkCrew(shares).run(shares, share);
}

}  // namespace quorvanta
