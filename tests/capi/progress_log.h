// A caller's progress function that logs every call, and the check that
// what it was told is sound: the tests of the file and the tree functions.
#pragma once

#include <thread>
#include <vector>

namespace quorvanta::testing {

struct ProgressCall {
  int phase;
  unsigned long long done;
  unsigned long long total;
};

struct ProgressLog {
  std::vector<ProgressCall> calls;
  std::thread::id thread = std::this_thread::get_id();  // the thread of the call
  bool other_thread = false;
  int stop_in_phase = 0;  // answer 'stop' at the first call of this phase past 0
};

// A qv_progress_fn whose `user` is a ProgressLog.
int log_progress(void* user, int phase, unsigned long long done, unsigned long long total);

// The phases come in their order, each once; each starts at 0, rises
// without passing its total (0 while not known) and ends at it; every call
// came on the thread of the call.
void expect_sound_progress(const ProgressLog& log, const std::vector<int>& phases);

}  // namespace quorvanta::testing
