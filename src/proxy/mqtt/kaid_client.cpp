#include "proxy/mqtt/kaid_client.h"

#include <cstring>
#include <utility>

#include "common/base/strfmt.h"
#include "proxy/mqtt/credential_file.h"
#include "proxy/mqtt/ping_tracker.h"

namespace kap::mqtt {

using std::chrono::milliseconds;

void ClientHandle::close(milliseconds quiesce) {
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

void ClientHandle::onConnected(void* context, char* /*cause*/) {
  auto* h = static_cast<ClientHandle*>(context);
  h->pingAnswered();  // a ping of an earlier connection is no longer awaited
  h->everConnected.store(true);
  h->log->infof("MQTT connected to {}", h->brokerForLog);
  h->dispatcher->complete(h->connectWatch.load(), Outcome{});
}

void ClientHandle::onConnectionLost(void* context, char* cause) {
  auto* h = static_cast<ClientHandle*>(context);
  h->pingAnswered();
  h->log->warnf("MQTT connection lost: {}", (cause && *cause)
                                                ? logSafe(cause)
                                                : std::string("connection to the broker was lost"));
}

int ClientHandle::onUpdateConnect(void* context, MQTTAsync_connectData* data) {
  auto* h = static_cast<ClientHandle*>(context);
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

void ClientHandle::pingSent() {
  uint64_t id = dispatcher->watch(pingTimeout, [self = weak_from_this()](const Outcome& o) {
    if (!o.timedOut) return;
    auto h = self.lock();
    // Nothing when the wait was ended meanwhile (an answer, a new connection, a close).
    if (h && h->pingWatch.exchange(0) != 0 && h->onPingUnanswered) h->onPingUnanswered(h);
  });
  if (uint64_t earlier = pingWatch.exchange(id)) dispatcher->complete(earlier, Outcome{});
}

void ClientHandle::pingAnswered() {
  if (uint64_t id = pingWatch.exchange(0)) dispatcher->complete(id, Outcome{});
}

}  // namespace kap::mqtt
