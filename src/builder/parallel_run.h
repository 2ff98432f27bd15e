// Runs one job split into shares on several threads and waits for all.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace quorvanta {

// Threads kept for the length of a build, so that one job after another
// (the steps of the index pass, then the walk) is shared among them without
// starting threads each time: where starting and ending a thread costs a
// few hundred microseconds, a job of fifteen shares would pay milliseconds.
class WorkCrew {
 public:
  // A crew for jobs of up to `threads` shares (at least 1): the calling
  // thread and `threads` - 1 helpers, started by the first job that needs
  // them.
  explicit WorkCrew(std::uint32_t threads);
  ~WorkCrew();
  WorkCrew(const WorkCrew&) = delete;
  WorkCrew& operator=(const WorkCrew&) = delete;

  std::uint32_t threads() const { return threads_; }

  // Calls `share(k)` for every k from 0 to `shares` - 1 (at most
  // threads()), share 0 on the calling thread and the others on helpers,
  // and returns once every call has returned. A share whose helper can't be
  // started runs on the calling thread after share 0, so the work is always
  // done whole. The first exception a share throws is thrown again here,
  // after all have ended. One job at a time.
  void run(std::uint32_t shares, const std::function<void(std::uint32_t)>& share);

 private:
  void help(std::uint32_t k);
  void guarded(const std::function<void(std::uint32_t)>& share, std::uint32_t k);

  const std::uint32_t threads_;
  std::vector<std::thread> helpers_;  // helper k runs share k + 1
  std::mutex lock_;
  std::condition_variable wake_;
  std::condition_variable done_;
  const std::function<void(std::uint32_t)>* job_ = nullptr;
  std::uint32_t shares_ = 0;
  std::uint32_t pending_ = 0;  // helpers still at the job
  std::uint64_t generation_ = 0;
  bool stopping_ = false;
  std::exception_ptr failure_;
};

// The same job on a crew of its own.
void parallel_run(std::uint32_t shares, const std::function<void(std::uint32_t)>& share);

}  // namespace quorvanta
