#include "proxy/mqtt/kaid_client.h"

#include <cstring>
#include <utility>

#include "common/base/strfmt.h"
#include "proxy/mqtt/credential_file.h"
#include "proxy/mqtt/ping_tracker.h"

namespace kap::mqtt {

using std::chrono::milliseconds;

void KAIDClient::start() {
  Dispatcher* d = dispatcher.get();
  auto lg = log;

  uint64_t watchID = d->watch(timings.connectWatch, [lg](const Outcome& o) {
    if (o.timedOut) {
      lg->warn("MQTT not connected yet after 10s, still retrying");
    } else if (!o.error.empty()) {
      lg->warnf("MQTT connect attempt returned an error, still retrying: {}", o.error);
    }
  });
  connectWatch.store(watchID);

  MQTTAsync_createOptions co = MQTTAsync_createOptions_initializer;
  co.MQTTVersion = MQTTVERSION_3_1_1;
  co.sendWhileDisconnected = 1;  // hold messages before and between connections
  co.allowDisconnectedSendAtAnyTime = 1;
  co.maxBufferedMessages = timings.maxBufferedMessages;
  MQTTAsync handle = nullptr;
  const std::string clientID = "proxy-" + kaid;
  int rc = MQTTAsync_createWithOptions(&handle, brokerURL.c_str(), clientID.c_str(),
                                       MQTTCLIENT_PERSISTENCE_NONE, nullptr, &co);
  if (rc != MQTTASYNC_SUCCESS) {
    std::string err = mqttError(rc);
    createError = newError(err);
    connected.store(false);
    d->complete(watchID, Outcome{.error = err});
    return;
  }
  auto c = std::make_shared<AsyncClient>(handle);
  // Set while the client is still disconnected, as the library requires. The handle outlives the
  // client (it destroys the client before anything the callbacks use goes away).
  MQTTAsync_setConnected(handle, this, &KAIDClient::onConnected);
  MQTTAsync_setConnectionLostCallback(handle, this, &KAIDClient::onConnectionLost);
  MQTTAsync_setUpdateConnectOptions(handle, this, &KAIDClient::onUpdateConnect);
  PingTracker::instance().add(clientID, this);

  {
    std::lock_guard lk(cliMu);
    cli = c;
  }
  rc = c->connect(ConnectSettings{.user = kaid,
                                  .password = readCredentialFile(tokenPath),
                                  .retry = timings.connectRetry,
                                  .keepAlive = timings.keepAlive});
  if (rc != MQTTASYNC_SUCCESS) d->complete(watchID, Outcome{.error = mqttError(rc)});
}

void KAIDClient::close(milliseconds quiesce) {
  PingTracker::instance().remove(this);
  pingAnswered();
  connected.store(false);
  std::shared_ptr<AsyncClient> c;
  {
    std::lock_guard lk(cliMu);
    c.swap(cli);
  }
  if (uint64_t w = connectWatch.load()) {
    dispatcher->complete(w, Outcome{.error = "client disconnected before it connected"});
  }
  if (!c) return;
  c->disconnect(quiesce, quiesce + std::chrono::seconds(2));
  // Destroyed here, or by a publish that still holds it a moment longer (which holds this
  // handle too, so the client always goes first).
  c.reset();
}

void KAIDClient::onConnected(void* context, char* /*cause*/) {
  auto* h = static_cast<KAIDClient*>(context);
  h->pingAnswered();  // a ping of an earlier connection is no longer awaited
  h->everConnected.store(true);
  h->log->infof("MQTT connected to {}", h->brokerForLog);
  h->dispatcher->complete(h->connectWatch.load(), Outcome{});
}

void KAIDClient::onConnectionLost(void* context, char* cause) {
  auto* h = static_cast<KAIDClient*>(context);
  h->pingAnswered();
  h->log->warnf("MQTT connection lost: {}", (cause && *cause)
                                                ? logSafe(cause)
                                                : std::string("connection to the broker was lost"));
}

int KAIDClient::onUpdateConnect(void* context, MQTTAsync_connectData* data) {
  auto* h = static_cast<KAIDClient*>(context);
  if (h->everConnected.load()) h->log->infof("MQTT reconnecting (kaid={})", logSafe(h->kaid));
  std::string token = readCredentialFile(h->tokenPath);
  if (token.empty()) {
    // No token: the attempt goes out without a password (null with length 0 is the library's
    // "none"; it frees the previous one).
    data->binarypwd.data = nullptr;
    data->binarypwd.len = 0;
    return 1;
  }
  // The library takes ownership of the new password (and frees the previous one), so it must
  // come from its own allocator.
  void* copy = MQTTAsync_malloc(token.size());
  if (!copy) return 0;  // keep the previous password
  std::memcpy(copy, token.data(), token.size());
  data->binarypwd.data = copy;
  data->binarypwd.len = static_cast<int>(token.size());
  return 1;
}

void KAIDClient::pingSent() {
  uint64_t id = dispatcher->watch(timings.pingTimeout, [self = weak_from_this()](const Outcome& o) {
    if (!o.timedOut) return;
    auto h = self.lock();
    // Nothing when the wait was ended meanwhile (an answer, a new connection, a close).
    if (h && h->pingWatch.exchange(0) != 0 && h->runInBackground) {
      h->reconnectAfterUnansweredPing();
    }
  });
  if (uint64_t earlier = pingWatch.exchange(id)) dispatcher->complete(earlier, Outcome{});
}

void KAIDClient::pingAnswered() {
  if (uint64_t id = pingWatch.exchange(0)) dispatcher->complete(id, Outcome{});
}

// A connection whose PINGREQ went unanswered is as good as lost: it is dropped and made again
// at once, instead of at the library's next keep-alive check.
void KAIDClient::reconnectAfterUnansweredPing() {
  runInBackground([h = shared_from_this()] {
    auto c = h->get();
    if (!c || !c->dropConnection()) return;  // closed, or the library found the loss itself
    h->log->warnf("MQTT connection lost: PINGRESP not received within {}",
                  durationText(h->timings.pingTimeout));
    h->connectAgain();
  });
}

void KAIDClient::connectAgain() {
  auto c = get();
  if (!c) return;
  int rc = c->connectAgain(readCredentialFile(tokenPath),
                           [&] { log->infof("MQTT reconnecting (kaid={})", logSafe(kaid)); });
  c.reset();
  if (rc == MQTTASYNC_SUCCESS) return;  // connecting; the library retries from here on
  // Not even started: try again after the retry interval, as the library would.
  log->warnf("MQTT connect attempt returned an error, still retrying: {}", mqttError(rc));
  dispatcher->watch(timings.connectRetry, [weak = weak_from_this()](const Outcome&) {
    if (auto again = weak.lock()) {
      again->runInBackground([again] { again->connectAgain(); });
    }
  });
}

}  // namespace kap::mqtt
