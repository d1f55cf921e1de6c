// One client of the Paho MQTT C library, owned: connecting over TLS (the library retries by
// itself), QoS-1 publishes whose outcome goes to a callback, and dropping, re-making and closing
// the connection. Also the text of the library's return codes.
//
//   auto cli = std::make_shared<AsyncClient>(handle);  // from MQTTAsync_createWithOptions
//   int rc = cli->connect({.user = kaid, .password = token, .retry = 30s, .keepAlive = 30s});
//   auto refused = cli->publish(topic, payload, [](const Outcome& o) { ... });
//   cli->disconnect(quiesce, quiesce + 2s);
#pragma once

#include <MQTTAsync.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "proxy/mqtt/dispatcher.h"

namespace kap::mqtt {

// A return code of the client library as text: "MQTT error [code]: meaning", and what the library
// said beyond the code when it said more.
std::string mqttError(int rc, const char* detail = nullptr);

// Settings of a connection; the first attempt uses them as they are, later ones read the password
// again (see KAIDClient::onUpdateConnect).
struct ConnectSettings {
  std::string user;
  std::string password;  // empty: none
  std::chrono::seconds retry;
  std::chrono::seconds keepAlive;
};

// Owns one client of the library. Only the publisher's own threads hold it, so the client is
// never destroyed from inside one of the library's callbacks.
class AsyncClient {
 public:
  explicit AsyncClient(MQTTAsync h) : h_(h) {}
  ~AsyncClient() { MQTTAsync_destroy(&h_); }
  AsyncClient(const AsyncClient&) = delete;
  AsyncClient& operator=(const AsyncClient&) = delete;

  bool isConnected() const { return MQTTAsync_isConnected(h_) != 0; }

  // Starts connecting and returns at once; the library keeps retrying on failure. The library
  // copies what it is given; the storage is kept for the client's life all the same.
  int connect(ConnectSettings s);

  // Drops a connection that has stopped answering: the library is told to disconnect at once
  // (messages in flight on it fail, as when the library finds a connection lost by itself).
  // False when there is nothing to drop: the client is being closed, or it is not connected
  // (the library has noticed the loss already and reconnects on its own).
  bool dropConnection();

  // Starts a new connection after dropConnection, with the settings of the first one and
  // `password`; as with the first, the library keeps retrying when the attempt fails. `starting`
  // runs just before. Success also when there is nothing to do (the client is being closed, or
  // is connected again).
  int connectAgain(std::string password, const std::function<void()>& starting);

  // Hands a QoS-1 message (not retained) to the client. Nothing when the client took it: `done`
  // then runs exactly once, on one of the library's threads. Otherwise the refusal (for example
  // too many messages held while the broker is away), and `done` never runs.
  std::optional<std::string> publish(std::string topic, std::string payload,
                                     std::function<void(Outcome)> done);

  // When connected: disconnects, letting in-flight messages complete for up to `quiesce`, and
  // waits at most `limit` for the connection to close. When not, it does nothing: destroying the
  // client is what ends its retrying.
  void disconnect(std::chrono::milliseconds quiesce, std::chrono::milliseconds limit);

 private:
  // Under opMu_.
  void setPassword(std::string password);

  MQTTAsync h_;
  // Serializes connecting, dropping and disconnecting, which come from different threads.
  std::mutex opMu_;
  bool closing_ = false;  // set by disconnect: no connection is started or dropped any more
  ConnectSettings settings_;
  MQTTAsync_SSLOptions ssl_{};
  MQTTAsync_connectOptions opts_{};
};

// The outcome of one publish that its sender waits for.
class Acknowledgement {
 public:
  void set(bool ok) {
    {
      std::lock_guard lk(mu_);
      ok_ = ok;
    }
    cv_.notify_all();
  }
  // True when the publish was confirmed within `limit`.
  bool waitFor(std::chrono::milliseconds limit) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, limit, [&] { return ok_.has_value(); });
    return ok_.value_or(false);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<bool> ok_;
};

}  // namespace kap::mqtt
