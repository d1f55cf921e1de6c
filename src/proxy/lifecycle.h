// What the service's main thread waits on between start-up and shutdown: the stop signals, the
// hang-up that reopens the log files, and the quiet spells in which freed memory goes back to the
// system. Signal handlers only write to a self-pipe; the waiting thread poll()s the read ends.
//
//   Flag& hangups = installHangupFlag();  // SIGHUP from now on
//   Slot& stops = installStopSignals();   // SIGINT and SIGTERM from now on
//   QuietTrim trim(server.requestCount());
//   ... poll() on stops.readFd() and hangups.readFd() with a timeout of QuietTrim::kTick ...
//   if (auto sig = stops.take()) Log().infof("Signal {} received. ...", signalName(*sig));
//   if (timedOut) trim.onQuietTick(server.requestCount());
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>

namespace kap::proxy {

// A non-blocking pipe whose read end poll() can wait on; both ends close with it.
class SelfPipe {
 public:
  SelfPipe();
  ~SelfPipe();
  SelfPipe(const SelfPipe&) = delete;
  SelfPipe& operator=(const SelfPipe&) = delete;
  int readFd() const { return fds_[0]; }
  int writeFd() const { return fds_[1]; }

 private:
  int fds_[2] = {-1, -1};
};

// A one-slot queue that a signal handler or another thread can fill and poll() can wait on.
class Slot {
 public:
  // Async-signal-safe; a full slot drops the value.
  void put(unsigned char v) const;
  int readFd() const { return pipe_.readFd(); }
  std::optional<unsigned char> take() const;

 private:
  SelfPipe pipe_;
  mutable std::atomic<bool> filled_{false};
};

// A flag that a signal handler raises and poll() can wait on. Unlike a Slot it can be raised
// again once taken; raisings before it is taken count as one.
class Flag {
 public:
  // Async-signal-safe.
  void raise() const;
  int readFd() const { return pipe_.readFd(); }
  // Lowers the flag and tells whether it was raised. A raising that comes after this call wakes
  // poll() again.
  bool take() const;

 private:
  SelfPipe pipe_;
  mutable std::atomic<bool> raised_{false};
};

// From now on SIGHUP raises the returned flag (it would otherwise end the process, which systemd
// counts as a clean exit). The flag is never freed, like the stop-signal slot.
Flag& installHangupFlag();

// From now on the first SIGINT or SIGTERM puts its number into the returned slot; later ones are
// dropped by the full slot. The slot is never freed: the handler stays in place to the end, so a
// signal that comes while the service is exiting, even after run() has returned, still finds it.
Slot& installStopSignals();

// "interrupt" for SIGINT, "terminated" for SIGTERM, "signal" for any other.
const char* signalName(int sig);

// Gives memory freed after a burst of requests back to the system once the service has been
// quiet for a while (the allocator keeps freed pages of its per-thread arenas otherwise). Never
// during traffic: trimming holds the allocator's locks.
class QuietTrim {
 public:
  // How often the waiting thread looks at the request count.
  static constexpr std::chrono::milliseconds kTick{1000};
  // Looks in a row without a new request that make the service quiet.
  static constexpr int kTicksBeforeTrim = 2;

  explicit QuietTrim(uint64_t requestCount) : seenRequests_(requestCount) {}

  // Called each time a tick passes with nothing else to do. Trims once the count has not moved
  // for kTicksBeforeTrim ticks, and again only after it has moved; true when it trimmed.
  bool onQuietTick(uint64_t requestCount);

 private:
  uint64_t seenRequests_;
  uint64_t trimmedAt_ = UINT64_MAX;  // start-up's own garbage goes too
  int quietTicks_ = 0;
};

}  // namespace kap::proxy
