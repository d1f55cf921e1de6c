// Completion watches for the publisher: one background thread that runs a handler when an
// operation completes or when its time runs out, whichever comes first. It replaces a thread
// per waiting publish.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>

namespace kap::mqtt {

// How a watched operation ended. `error` is empty on success; `timedOut` means no completion
// arrived within the watch's time.
struct Outcome {
  bool timedOut = false;
  std::string error;
  bool ok() const { return !timedOut && error.empty(); }
};

class Dispatcher {
 public:
  using Handler = std::function<void(const Outcome&)>;

  Dispatcher();
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // Registers a watch; its handler runs exactly once on the dispatcher thread, with the first
  // completion posted for the id or with a time-out outcome. Returns the id (never 0).
  uint64_t watch(std::chrono::milliseconds timeout, Handler h);
  // Posts the completion of a watched operation. Never blocks for long (safe from MQTT client
  // callbacks); unknown or already finished ids are ignored.
  void complete(uint64_t id, Outcome o);
  // Ends the thread; watches still pending are dropped without running their handlers.
  // Not to be called from a handler.
  void shutdown();

 private:
  struct Watch {
    Handler handler;
    std::multimap<std::chrono::steady_clock::time_point, uint64_t>::iterator deadline;
  };
  void run();
  // Removes a pending watch and returns its handler (nothing when unknown). Caller holds mu_.
  std::optional<Handler> takeLocked(uint64_t id);

  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  uint64_t nextID_ = 1;
  std::unordered_map<uint64_t, Watch> watches_;
  std::multimap<std::chrono::steady_clock::time_point, uint64_t> deadlines_;
  std::deque<std::pair<uint64_t, Outcome>> completions_;
  std::thread thread_;
};

}  // namespace kap::mqtt
