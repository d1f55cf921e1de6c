#include "proxy/mqtt/async_client.h"

#include <climits>
#include <memory>
#include <thread>
#include <utility>

#include "common/base/strfmt.h"

namespace kap::mqtt {

using std::chrono::milliseconds;

std::string mqttError(int rc, const char* detail) {
  std::string s = "MQTT error [" + std::to_string(rc) + "]";
  // Only the library's own codes are looked up: for any other it formats into a static buffer
  // that every thread shares.
  const char* meaning =
      rc >= MQTTASYNC_MAX_BUFFERED && rc <= MQTTASYNC_SUCCESS ? MQTTAsync_strerror(rc) : nullptr;
  if (meaning) {
    s += ": ";
    s += meaning;
  }
  if (detail && *detail) {
    s += " (";
    s += logSafe(detail);
    s += ")";
  }
  return s;
}

namespace {

// One message in the library's hands. Its topic and payload stay here, unchanged, until the
// library reports the outcome, which goes to `done`. The library owns it from a send it accepted
// until it calls exactly one of onSuccess/onFailure; it fails what it still holds when the client
// is destroyed, so none is left behind.
struct Delivery {
  std::string topic;
  std::string payload;
  std::function<void(Outcome)> done;
};

void onDelivered(void* context, MQTTAsync_successData*) {
  std::unique_ptr<Delivery> d(static_cast<Delivery*>(context));
  d->done(Outcome{});
}

void onDeliveryFailed(void* context, MQTTAsync_failureData* f) {
  std::unique_ptr<Delivery> d(static_cast<Delivery*>(context));
  d->done(Outcome{.error = f ? mqttError(f->code, f->message) : std::string("publish failed")});
}

}  // namespace

int AsyncClient::connect(ConnectSettings s) {
  std::lock_guard lk(opMu_);
  settings_ = std::move(s);
  ssl_ = MQTTAsync_SSLOptions_initializer;
  ssl_.enableServerCertAuth = 1;  // chain against the system's trusted roots (SSL_CERT_FILE)
  ssl_.verify = 1;                // and the broker's host name
  // Asks for TLS 1.2 or later. The library build may leave the version range to OpenSSL,
  // whose default security level refuses anything older than TLS 1.2 in any case.
  ssl_.sslVersion = MQTT_SSL_VERSION_TLS_1_2;
  opts_ = MQTTAsync_connectOptions_initializer;
  opts_.MQTTVersion = MQTTVERSION_3_1_1;
  opts_.cleansession = 1;
  opts_.keepAliveInterval = static_cast<int>(settings_.keepAlive.count());
  opts_.connectTimeout = 30;
  opts_.automaticReconnect = 1;
  // The library doubles its wait after each failed attempt, up to the maximum, and keeps one
  // pair of bounds for the first connection and for reconnections. Both are the retry
  // interval: the first connection is tried again at that even pace until it succeeds, and a
  // lost connection is retried at the same pace, well inside the two-minute cap.
  opts_.minRetryInterval = static_cast<int>(settings_.retry.count());
  opts_.maxRetryInterval = static_cast<int>(settings_.retry.count());
  opts_.ssl = &ssl_;
  if (!settings_.user.empty()) opts_.username = settings_.user.c_str();
  setPassword(std::move(settings_.password));
  return MQTTAsync_connect(h_, &opts_);
}

bool AsyncClient::dropConnection() {
  std::lock_guard lk(opMu_);
  if (closing_ || !isConnected()) return false;
  MQTTAsync_disconnectOptions o = MQTTAsync_disconnectOptions_initializer;
  o.timeout = 0;
  if (MQTTAsync_disconnect(h_, &o) != MQTTASYNC_SUCCESS) return false;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (isConnected() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(milliseconds(5));
  }
  return true;
}

int AsyncClient::connectAgain(std::string password, const std::function<void()>& starting) {
  std::lock_guard lk(opMu_);
  if (closing_ || isConnected()) return MQTTASYNC_SUCCESS;
  setPassword(std::move(password));
  starting();
  return MQTTAsync_connect(h_, &opts_);
}

std::optional<std::string> AsyncClient::publish(std::string topic, std::string payload,
                                                std::function<void(Outcome)> done) {
  if (payload.size() > static_cast<size_t>(INT_MAX)) return std::string("payload too large");
  auto* d = new Delivery{std::move(topic), std::move(payload), std::move(done)};
  MQTTAsync_message msg = MQTTAsync_message_initializer;
  msg.payload = d->payload.data();
  msg.payloadlen = static_cast<int>(d->payload.size());
  msg.qos = 1;
  msg.retained = 0;
  MQTTAsync_responseOptions ro = MQTTAsync_responseOptions_initializer;
  ro.onSuccess = onDelivered;
  ro.onFailure = onDeliveryFailed;
  ro.context = d;
  // Once accepted, *d belongs to the library's callbacks and may already be gone on return.
  int rc = MQTTAsync_sendMessage(h_, d->topic.c_str(), &msg, &ro);
  if (rc == MQTTASYNC_SUCCESS) return std::nullopt;
  delete d;  // refused: the library keeps nothing and calls nothing
  return mqttError(rc);
}

void AsyncClient::disconnect(milliseconds quiesce, milliseconds limit) {
  std::lock_guard lk(opMu_);
  closing_ = true;
  if (!isConnected()) return;
  MQTTAsync_disconnectOptions o = MQTTAsync_disconnectOptions_initializer;
  o.timeout = static_cast<int>(quiesce.count());
  if (MQTTAsync_disconnect(h_, &o) != MQTTASYNC_SUCCESS) return;
  const auto until = std::chrono::steady_clock::now() + limit;
  while (isConnected() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(milliseconds(5));
  }
}

void AsyncClient::setPassword(std::string password) {
  settings_.password = std::move(password);
  opts_.binarypwd.data = settings_.password.empty() ? nullptr : settings_.password.data();
  opts_.binarypwd.len = static_cast<int>(settings_.password.size());
}

}  // namespace kap::mqtt
