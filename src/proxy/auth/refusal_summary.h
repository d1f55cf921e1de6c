// Refused credentials at the default log level: the guards count each refusal by kind (their
// per-refusal lines stay at debug), and one warn line at most once a minute says how many of each
// kind were refused since the last such line. The line is written by a periodic tick, so the
// counts of the last minute before a quiet spell are not held back until the next refusal, and
// shutdown writes whatever is left.
//
//   summary.count(CredentialKind::Bearer);        // any thread, no lock
//   summary.Tick(std::chrono::steady_clock::now());  // the service's one-second tick
//   summary.Flush(std::chrono::steady_clock::now()); // at shutdown
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>

namespace kap::auth {

enum class CredentialKind { Bearer, KAIDToken, APIKey };

class RefusalSummary {
 public:
  using Clock = std::chrono::steady_clock;
  // The shortest time between two summary lines.
  static constexpr std::chrono::seconds kInterval{60};

  explicit RefusalSummary(Clock::time_point start = Clock::now()) : since_(start) {}

  void count(CredentialKind kind) {
    counts_[static_cast<size_t>(kind)].fetch_add(1, std::memory_order_relaxed);
  }
  // Writes the summary when kInterval has passed since the last one (or the start) and anything
  // was refused since; true when it wrote.
  bool Tick(Clock::time_point now);
  // Writes the summary now if anything was refused since the last one; true when it wrote.
  bool Flush(Clock::time_point now);

 private:
  bool write(Clock::time_point now);

  std::array<std::atomic<uint64_t>, 3> counts_{};
  std::mutex mu_;  // one writer at a time; guards since_
  Clock::time_point since_;
};

}  // namespace kap::auth
