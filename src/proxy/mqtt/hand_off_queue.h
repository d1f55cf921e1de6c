// The hand-off of status records to the MQTT client on a thread of its own: the client's publish
// call takes the library's lock and gets slower as its backlog grows while the broker is away, so
// it must never run on a request's thread. The queue is bounded; at stop what still waits gets a
// short while, then is dropped.
//
//   HandOffQueue q(10000, [&](Outgoing& m) { handOff(m); }, [&](size_t n) { countDropped(n); });
//   q.start();
//   if (q.offer(m) == HandOffQueue::Offer::Full) return ErrTooManyWaiting;
//   q.stop();   // drains for up to a second; later offers answer Stopped
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace kap::mqtt {

// One record on its way to the client of `kaid`.
struct Outgoing {
  std::string kaid;
  std::string payload;
  std::string stage;
  std::string type;
};

class HandOffQueue {
 public:
  enum class Offer {
    Queued,   // the thread hands it over
    Full,     // `maxWaiting` records wait already: refused, the record is left untouched
    Stopped,  // no thread (not started, or stopped): the record is left untouched
  };

  // `handOff` runs on the queue's thread for each record; `dropped` runs there once at stop, with
  // the number of records dropped, when some were.
  HandOffQueue(size_t maxWaiting, std::function<void(Outgoing&)> handOff,
               std::function<void(size_t)> dropped);
  ~HandOffQueue() { stop(); }
  HandOffQueue(const HandOffQueue&) = delete;
  HandOffQueue& operator=(const HandOffQueue&) = delete;

  void start();
  // Queues `m` (moved from only when Queued). Safe for concurrent use.
  Offer offer(Outgoing& m);
  // Ends the thread: what still waits is handed over for up to a second, the rest dropped.
  // Safe twice.
  void stop();

 private:
  void run();

  const size_t maxWaiting_;
  const std::function<void(Outgoing&)> handOff_;
  const std::function<void(size_t)> dropped_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Outgoing> waiting_;
  bool stopping_ = false;
  bool running_ = false;
  std::thread thread_;
};

}  // namespace kap::mqtt
