// Per-level, per-message sampling shared by the log outputs and the error-reporting branch.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

#include "common/logger/logger.h"

namespace kap::logger {

// Counts entries by level and message text in windows of `tick`. Within a window the entries
// numbered 1..first pass, then every `thereafter`-th one (first+thereafter, first+2*thereafter...).
// The counters live in a fixed table per level, made when the level's first entry comes (a level
// never used costs nothing); messages are hashed into it, so sampling allocates nothing after
// that. Two rare messages may share a counter; that only thins them a little earlier.
class Sampler {
 public:
  Sampler(std::chrono::nanoseconds tick, int64_t first, int64_t thereafter);
  ~Sampler();
  Sampler(const Sampler&) = delete;
  Sampler& operator=(const Sampler&) = delete;

  // True when the entry passes. `nowNanos` is the entry's time (nanoseconds since the epoch).
  bool check(Level level, std::string_view message, int64_t nowNanos);

  std::chrono::nanoseconds tick() const { return std::chrono::nanoseconds(tick_); }
  int64_t first() const { return first_; }
  int64_t thereafter() const { return thereafter_; }

 private:
  static constexpr size_t kCountersPerLevel = 1024;
  static constexpr size_t kLevels = 7;  // -1 (debug) .. 5 (fatal)

  struct Counter {
    std::atomic<int64_t> resetAt{0};
    std::atomic<uint64_t> count{0};
    uint64_t incCheckReset(int64_t now, int64_t tick);
  };

  // The table of level index `li`, made on first use.
  Counter* levelTable(size_t li);

  int64_t tick_;
  int64_t first_;
  int64_t thereafter_;
  std::array<std::atomic<Counter*>, kLevels> tables_{};
};

}  // namespace kap::logger
