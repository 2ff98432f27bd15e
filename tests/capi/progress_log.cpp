/*
 * Logs each progress call as it arrives and later replays the log to check its order and its
 * numbers. The callback itself asserts nothing: it notes a call from a foreign thread in a flag,
 * which the check reads afterwards.
 */
#include "progress_log.h"

#include <gtest/gtest.h>

namespace quorvanta::testing {

int log_progress(void* user, int phase, unsigned long long done, unsigned long long total) {
  auto* log = static_cast<ProgressLog*>(user);
  if (std::this_thread::get_id() != log->thread) log->other_thread = true;
  log->calls.push_back({phase, done, total});
  // The call is logged before the answer, so the one that asks for the stop is in the log too. A
  // phase's opening call with done at 0 is let through.
  return phase == log->stop_in_phase && done > 0 ? 1 : 0;
}

void expect_sound_progress(const ProgressLog& log, const std::vector<int>& phases) {
  ASSERT_FALSE(log.calls.empty());
  EXPECT_FALSE(log.other_thread);
  std::vector<int> seen;
  for (std::size_t i = 0; i < log.calls.size(); ++i) {
    const ProgressCall& call = log.calls[i];
    // A phase that came back after another would count as a new start and make the list compared
    // at the end too long.
    const bool starts = i == 0 || log.calls[i - 1].phase != call.phase;
    if (starts) {
      seen.push_back(call.phase);
      EXPECT_EQ(call.done, 0u) << "call " << i;
    } else {
      // Or the same again, once a total that was not known is.
      const ProgressCall& before = log.calls[i - 1];
      EXPECT_TRUE(call.done > before.done || (call.done == before.done && before.total == 0 && call.total != 0))
          << "call " << i;
    }
    if (call.total != 0) {
      EXPECT_LE(call.done, call.total) << "call " << i;
    }
    const bool ends = i + 1 == log.calls.size() || log.calls[i + 1].phase != call.phase;
    if (ends) {
      // A total still unknown (0) at the last call fails here unless done is 0 as well.
      EXPECT_EQ(call.done, call.total) << "call " << i;
    }
  }
  EXPECT_EQ(seen, phases);
}

}  // namespace quorvanta::testing
