// One MQTT client bound to one KAID for its whole life: its connection callbacks (connected,
// lost, and the update before every reconnection attempt, which reads the token again) and the
// ping watchdog's second half, which waits for the answer to each ping and reports a ping left
// unanswered (see ping_tracker.h for the first half).
//
//   auto h = std::make_shared<ClientHandle>(dispatcher, log, kaid, brokerURL, tokenPath);
//   h->pingTimeout = 10s;
//   h->onPingUnanswered = [](const std::shared_ptr<ClientHandle>& h) { /* drop, connect again */ };
//   MQTTAsync_setConnected(handle, h.get(), &ClientHandle::onConnected);  // and the other two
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

namespace kap::mqtt {

// One MQTT client bound to one KAID for its whole life.
class ClientHandle : public std::enable_shared_from_this<ClientHandle> {
 public:
  ClientHandle(std::shared_ptr<Dispatcher> d, std::shared_ptr<logger::Logger> lg, std::string kaid,
               std::string broker, std::string tokenPath)
      : dispatcher(std::move(d)),
        log(std::move(lg)),
        kaid(std::move(kaid)),
        brokerURL(std::move(broker)),
        brokerForLog(logSafe(brokerURL)),
        tokenPath(std::move(tokenPath)) {}
  ~ClientHandle() {
    close(std::chrono::milliseconds(0));
  }  // the client goes before what its callbacks use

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
  // `pingTimeout`, then `onPingUnanswered` runs on the dispatcher thread.
  void pingSent();
  // The awaited PINGRESP came, or the connection it was awaited on is gone.
  void pingAnswered();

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
  // Set before the client exists; read by the ping watch.
  std::chrono::milliseconds pingTimeout{0};
  std::function<void(const std::shared_ptr<ClientHandle>&)> onPingUnanswered;
  std::atomic<uint64_t> pingWatch{0};  // the dispatcher watch of the ping awaiting its answer

  std::mutex cliMu;
  std::shared_ptr<AsyncClient> cli;
};

}  // namespace kap::mqtt
