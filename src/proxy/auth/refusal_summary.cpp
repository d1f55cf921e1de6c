/*
 * Turns the refusal counters into a single warn line: Tick applies the interval and Flush skips
 * it, and both end in write, which empties the counters and, when it logs, restarts the interval.
 */
#include "proxy/auth/refusal_summary.h"

#include "common/base/strfmt.h"
#include "common/logger/logger.h"

namespace kap::auth {

bool RefusalSummary::Tick(Clock::time_point now) {
  {
    std::lock_guard lk(mu_);
    if (now - since_ < kInterval) return false;
  }
  // The lock is released by now, because write takes the same non-recursive mutex.
  return write(now);
}

bool RefusalSummary::Flush(Clock::time_point now) { return write(now); }

bool RefusalSummary::write(Clock::time_point now) {
  std::lock_guard lk(mu_);
  uint64_t n[3];
  for (size_t i = 0; i < counts_.size(); ++i) {
    // Reads and resets in one atomic step, so a concurrent count() is not lost.
    n[i] = counts_[i].exchange(0, std::memory_order_relaxed);
  }
  const uint64_t total = n[0] + n[1] + n[2];
  // A quiet minute writes nothing and keeps its start, so the next line covers it too.
  if (total == 0) return false;
  logger::Log().warnf(
      "auth: {} refused credentials in the last {}: bearer={} kaid_token={} api_key={}", total,
      durationText(std::chrono::duration_cast<std::chrono::seconds>(now - since_)), n[0], n[1],
      n[2]);
  since_ = now;
  return true;
}

}  // namespace kap::auth
