// One MQTT client per KAID, where the connection lives: creating the client and connecting,
// reconnecting (the library's own retries read the token again before every attempt; a
// connection whose ping goes unanswered is dropped and made again here), the connection
// callbacks, and the wait for each ping's answer (ping_tracker.h spots the pings).
//
//   auto h = std::make_shared<KAIDClient>(dispatcher, log, kaid, brokerURL, tokenPath, timings);
//   h->runInBackground = [&](std::function<void()> task) { tasks.run(std::move(task)); };
//   h->start();  // connects; the library, and this handle after an unanswered ping, reconnect
//   h->close(quiesce);
#pragma once

#include <MQTTAsync.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "common/base/errors.h"
#include "common/base/strfmt.h"
#include "common/logger/logger.h"
#include "proxy/mqtt/async_client.h"
#include "proxy/mqtt/dispatcher.h"
#include "proxy/mqtt/publisher.h"

namespace kap::mqtt {

// One MQTT client bound to one KAID for its whole life.
class KAIDClient : public std::enable_shared_from_this<KAIDClient> {
 public:
  KAIDClient(std::shared_ptr<Dispatcher> d, std::shared_ptr<logger::Logger> lg, std::string kaid,
             std::string broker, std::string tokenPath, const PublisherTimings& timings)
      : dispatcher(std::move(d)),
        log(std::move(lg)),
        kaid(std::move(kaid)),
        brokerURL(std::move(broker)),
        brokerForLog(logSafe(brokerURL)),
        tokenPath(std::move(tokenPath)),
        timings(timings) {}
  ~KAIDClient() {
    close(std::chrono::milliseconds(0));
  }  // the client goes before what its callbacks use

  // Makes the client and starts connecting; the library retries by itself from then on. When the
  // client cannot be made, `createError` says why and `connected` is false.
  void start();

  std::shared_ptr<AsyncClient> get() {
    std::lock_guard lk(cliMu);
    return cli;
  }
  bool connectionOpen() {
    auto c = get();
    return c && c->isConnected();
  }
  // Disconnects (waiting up to the quiesce time when the connection is up) and releases the
  // client, which ends any retrying and fails whatever it still holds. Later calls do nothing.
  void close(std::chrono::milliseconds quiesce);

  // The library's callbacks for this client, with the handle as their context. They run on the
  // library's threads, only while the client exists.
  static void onConnected(void* context, char* cause);
  static void onConnectionLost(void* context, char* cause);
  // Runs before every attempt after the first one: retries of the first connection and
  // reconnections after a loss. The password is read again each time; the user name (the KAID)
  // stays as the first attempt gave it.
  static int onUpdateConnect(void* context, MQTTAsync_connectData* data);

  // A PINGREQ went out (from the ping tracker, on a library thread): its answer is awaited for
  // the ping time-out; unanswered, the connection is dropped and made again
  // (reconnectAfterUnansweredPing, from the dispatcher thread).
  void pingSent();
  // The awaited PINGRESP came, or the connection it was awaited on is gone.
  void pingAnswered();
  // A connection whose PINGREQ went unanswered is as good as lost: it is dropped and made again
  // at once, in the background, instead of at the library's next keep-alive check.
  void reconnectAfterUnansweredPing();
  // Starts a new connection with the token read again. When the attempt cannot even start, it is
  // tried again after the retry interval, as the library would.
  void connectAgain();

  const std::shared_ptr<Dispatcher> dispatcher;  // outlives the client
  const std::shared_ptr<logger::Logger> log;
  const std::string kaid;
  const std::string brokerURL;
  const std::string brokerForLog;
  const std::string tokenPath;
  std::atomic<bool> connected{true};  // from creation until close
  std::atomic<bool> everConnected{false};
  std::atomic<uint64_t> connectWatch{0};
  Error createError;  // set when the client could not be made
  const PublisherTimings timings;
  // Runs a task on a thread of its own that the publisher waits for. Set before `start`.
  std::function<void(std::function<void()>)> runInBackground;
  std::atomic<uint64_t> pingWatch{0};  // the dispatcher watch of the ping awaiting its answer

  std::mutex cliMu;
  std::shared_ptr<AsyncClient> cli;
};

}  // namespace kap::mqtt
