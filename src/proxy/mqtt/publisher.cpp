#include "proxy/mqtt/publisher.h"

#include <MQTTAsync.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <thread>
#include <utility>
#include <vector>

#include "common/json/json.h"
#include "common/base/files.h"
#include "common/base/strfmt.h"
#include "common/base/text.h"
#include "proxy/featureflags/featureflags.h"
#include "proxy/mqtt/dispatcher.h"

namespace kap::mqtt {
namespace {

using std::chrono::milliseconds;

constexpr std::string_view kMetricsFlag = "message_loss_observability";

const Error ErrEmptyKAID = newError("empty KAID, cannot publish");
// A record refused because too many wait for the client's hand-off thread.
const Error ErrTooManyWaiting = newError("too many messages waiting for the MQTT client");

// The trimmed content of a small text file: the KAID or its token. Empty on any failure (no
// log). Non-blocking and regular files only, so that a FIFO in the file's place cannot hold us.
std::string readFile(const std::string& path) {
  Result<std::string> content = readWholeFile(path, {.nonBlocking = true, .regularOnly = true});
  if (!content) return {};
  return std::string(trimSpace(*content));
}

// A return code of the client library as text: "MQTT error [code]: meaning", and what the library
// said beyond the code when it said more.
std::string mqttError(int rc, const char* detail = nullptr) {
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

// Settings of a connection; the first attempt uses them as they are, later ones read the password
// again (see ClientHandle::onUpdateConnect).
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
  int connect(ConnectSettings s) {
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

  // Drops a connection that has stopped answering: the library is told to disconnect at once
  // (messages in flight on it fail, as when the library finds a connection lost by itself).
  // False when there is nothing to drop: the client is being closed, or it is not connected
  // (the library has noticed the loss already and reconnects on its own).
  bool dropConnection() {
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

  // Starts a new connection after dropConnection, with the settings of the first one and
  // `password`; as with the first, the library keeps retrying when the attempt fails. `starting`
  // runs just before. Success also when there is nothing to do (the client is being closed, or
  // is connected again).
  int connectAgain(std::string password, const std::function<void()>& starting) {
    std::lock_guard lk(opMu_);
    if (closing_ || isConnected()) return MQTTASYNC_SUCCESS;
    setPassword(std::move(password));
    starting();
    return MQTTAsync_connect(h_, &opts_);
  }

  // Hands a QoS-1 message (not retained) to the client. Nothing when the client took it: `done`
  // then runs exactly once, on one of the library's threads. Otherwise the refusal (for example
  // too many messages held while the broker is away), and `done` never runs.
  std::optional<std::string> publish(std::string topic, std::string payload,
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

  // When connected: disconnects, letting in-flight messages complete for up to `quiesce`, and
  // waits at most `limit` for the connection to close. When not, it does nothing: destroying the
  // client is what ends its retrying.
  void disconnect(milliseconds quiesce, milliseconds limit) {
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

 private:
  // Under opMu_.
  void setPassword(std::string password) {
    settings_.password = std::move(password);
    opts_.binarypwd.data = settings_.password.empty() ? nullptr : settings_.password.data();
    opts_.binarypwd.len = static_cast<int>(settings_.password.size());
  }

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
  bool waitFor(milliseconds limit) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, limit, [&] { return ok_.has_value(); });
    return ok_.value_or(false);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<bool> ok_;
};

// One ping packet in a line of the library's packet trace, which reads
// "<date> <time> <socket> <client id> -> PINGREQ (<rc>)" when a ping goes out and
// "<date> <time> <socket> <client id> <- PINGRESP" when its answer comes in.
struct PingLine {
  std::string_view client;
  bool request = false;  // PINGREQ; else PINGRESP
};

std::optional<PingLine> parsePingLine(std::string_view s) {
  // The date, the time and the socket number, each followed by one blank. Anchoring here keeps
  // the text of a published payload, which other lines show, from passing for a ping line.
  for (int field = 0; field < 3; ++field) {
    size_t n = 0;
    while (n < s.size() &&
           (std::isdigit(static_cast<unsigned char>(s[n])) || (field == 1 && s[n] == '.'))) {
      ++n;
    }
    if (n == 0 || n == s.size() || s[n] != ' ') return std::nullopt;
    s.remove_prefix(n + 1);
  }
  constexpr std::string_view kResponse = " <- PINGRESP";
  if (s.ends_with(kResponse)) return PingLine{s.substr(0, s.size() - kResponse.size()), false};
  constexpr std::string_view kRequest = " -> PINGREQ (";
  if (!s.ends_with(')')) return std::nullopt;
  const size_t at = s.rfind(kRequest);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rc = s.substr(at + kRequest.size());
  rc.remove_suffix(1);
  if (rc.starts_with('-')) rc.remove_prefix(1);
  if (rc.empty() || !std::all_of(rc.begin(), rc.end(), [](char c) {
        return std::isdigit(static_cast<unsigned char>(c));
      })) {
    return std::nullopt;
  }
  return PingLine{s.substr(0, at), true};
}

}  // namespace

class ClientHandle;

// The MQTT library has no ping time-out of its own: a PINGREQ left unanswered is noticed only by
// a later keep-alive check, about one and a half keep-alive intervals after the ping, and records
// sent meanwhile wait.
// Its packet trace, though, shows each ping leave and each answer arrive. This tracker reads
// that trace (the library's one trace callback, for the whole process) and passes the ping
// packets on to the client they belong to, which watches for the answer (ClientHandle::pingSent).
class PingTracker {
 public:
  static PingTracker& instance() {
    static PingTracker* const self = new PingTracker();  // the library may trace at exit
    return *self;
  }
  // Routes the ping lines of client `id` to `h` until `remove`. The newest registration of an
  // id wins.
  void add(std::string id, ClientHandle* h) {
    std::call_once(installed_, [] {
      MQTTAsync_setTraceLevel(MQTTASYNC_TRACE_PROTOCOL);
      MQTTAsync_setTraceCallback(&PingTracker::onTrace);
    });
    std::lock_guard lk(mu_);
    clients_.emplace_back(std::move(id), h);
  }
  // After this returns, no ping line reaches `h` any more.
  void remove(ClientHandle* h) {
    std::lock_guard lk(mu_);
    std::erase_if(clients_, [h](const auto& c) { return c.second == h; });
  }

 private:
  // Runs on the library's threads, possibly under its locks: it must not call the library and
  // only takes short locks of its own (this one, then the dispatcher's).
  static void onTrace(enum MQTTASYNC_TRACE_LEVELS, char* message) {
    if (!message || !std::strstr(message, "PINGRE")) return;  // most lines: one quick scan
    auto line = parsePingLine(message);
    if (line) instance().seen(*line);
  }
  void seen(const PingLine& line);

  std::once_flag installed_;
  std::mutex mu_;
  std::vector<std::pair<std::string, ClientHandle*>> clients_;
};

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
  ~ClientHandle() { close(milliseconds(0)); }  // the client goes before what its callbacks use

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
  void close(milliseconds quiesce) {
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

  // The library's callbacks for this client, with the handle as their context. They run on the
  // library's threads, only while the client exists.
  static void onConnected(void* context, char* /*cause*/) {
    auto* h = static_cast<ClientHandle*>(context);
    h->pingAnswered();  // a ping of an earlier connection is no longer awaited
    h->everConnected.store(true);
    h->log->infof("MQTT connected to {}", h->brokerForLog);
    h->dispatcher->complete(h->connectWatch.load(), Outcome{});
  }
  static void onConnectionLost(void* context, char* cause) {
    auto* h = static_cast<ClientHandle*>(context);
    h->pingAnswered();
    h->log->warnf(
        "MQTT connection lost: {}",
        (cause && *cause) ? logSafe(cause) : std::string("connection to the broker was lost"));
  }
  // Runs before every attempt after the first one: retries of the first connection and
  // reconnections after a loss. The password is read again each time; the user name (the KAID)
  // stays as the first attempt gave it.
  static int onUpdateConnect(void* context, MQTTAsync_connectData* data) {
    auto* h = static_cast<ClientHandle*>(context);
    if (h->everConnected.load()) h->log->infof("MQTT reconnecting (kaid={})", logSafe(h->kaid));
    std::string token = readFile(h->tokenPath);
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

  // A PINGREQ went out (from the ping tracker, on a library thread): its answer is awaited for
  // `pingTimeout`, then `onPingUnanswered` runs on the dispatcher thread.
  void pingSent() {
    uint64_t id = dispatcher->watch(pingTimeout, [self = weak_from_this()](const Outcome& o) {
      if (!o.timedOut) return;
      auto h = self.lock();
      // Nothing when the wait was ended meanwhile (an answer, a new connection, a close).
      if (h && h->pingWatch.exchange(0) != 0 && h->onPingUnanswered) h->onPingUnanswered(h);
    });
    if (uint64_t earlier = pingWatch.exchange(id)) dispatcher->complete(earlier, Outcome{});
  }
  // The awaited PINGRESP came, or the connection it was awaited on is gone.
  void pingAnswered() {
    if (uint64_t id = pingWatch.exchange(0)) dispatcher->complete(id, Outcome{});
  }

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
  milliseconds pingTimeout{0};
  std::function<void(const std::shared_ptr<ClientHandle>&)> onPingUnanswered;
  std::atomic<uint64_t> pingWatch{0};  // the dispatcher watch of the ping awaiting its answer

  std::mutex cliMu;
  std::shared_ptr<AsyncClient> cli;
};

void PingTracker::seen(const PingLine& line) {
  // Under the lock, so a registered handle cannot go away meanwhile (it removes itself first).
  std::lock_guard lk(mu_);
  for (auto it = clients_.rbegin(); it != clients_.rend(); ++it) {
    if (it->first != line.client) continue;
    if (line.request) {
      it->second->pingSent();
    } else {
      it->second->pingAnswered();
    }
    return;
  }
}

struct Publisher::Impl {
  Impl(std::shared_ptr<logger::Logger> l, PublisherConfig c, PublisherTimings t)
      : cfg(std::move(c)),
        timings(t),
        log(std::move(l)),
        waiterSem(std::max(t.waiterSlots, 0)),
        dispatcher(std::make_shared<Dispatcher>()) {}
  ~Impl();

  std::shared_ptr<ClientHandle> ensureClientLocked(const std::string& k);
  std::string currentKAIDLocked();
  void startClient(const std::shared_ptr<ClientHandle>& h);
  void disconnectInBackground(std::shared_ptr<ClientHandle> old);
  void reconnectAfterUnansweredPing(std::shared_ptr<ClientHandle> h);
  void connectAgain(const std::shared_ptr<ClientHandle>& h);
  // Runs `task` on a thread of its own; the publisher waits for it when it is destroyed.
  void runInBackground(std::function<void()> task);
  bool publishQueuedNotConnected(const std::weak_ptr<ClientHandle>& h);
  void onWaitDone(const Outcome& o, const std::string& stage, const std::string& type,
                  const std::weak_ptr<ClientHandle>& h);
  void reportMetricsLoop();
  void emitMetrics();
  void stopMetricsLoop();

  const PublisherConfig cfg;
  const PublisherTimings timings;
  const std::shared_ptr<logger::Logger> log;

  std::mutex mu;  // guards kaid, client
  std::string kaid;
  std::shared_ptr<ClientHandle> client;  // client->kaid is the clientKAID

  std::counting_semaphore<> waiterSem;
  std::atomic<int64_t> publishSuccess{0};
  std::atomic<int64_t> publishFailed{0};
  std::atomic<int64_t> waiterCapSkipped{0};

  std::shared_ptr<Dispatcher> dispatcher;

  std::mutex stopMu;
  std::condition_variable stopCv;
  bool stopMetrics = false;
  std::thread metricsThread;
  std::once_flag stopOnce;

  std::mutex tasksMu;
  std::vector<std::pair<std::thread, std::shared_ptr<std::atomic<bool>>>> tasks;

  // Hand-off to the MQTT client on a thread of its own: the client's publish call takes the
  // library's lock and gets slower as its backlog grows while the broker is away, so it must
  // never run on a request's thread.
  struct Outgoing {
    std::string kaid;
    std::string payload;
    std::string stage;
    std::string type;
  };
  void handOff(Outgoing& m);
  void handOffLoop();
  void stopHandOff();
  std::mutex handOffMu;  // taken after `mu` when both are held (Publish), never before it
  std::condition_variable handOffCv;
  std::deque<Outgoing> outgoing;
  bool handOffStopping = false;
  bool handOffRunning = false;
  std::thread handOffThread;
};

// How long a stop keeps handing off what is still waiting before it drops the rest.
constexpr auto kHandOffDrainLimit = std::chrono::seconds(1);

Publisher::Impl::~Impl() {
  stopHandOff();
  stopMetricsLoop();
  // Handlers refer to this object: no handler may run once destruction goes on.
  dispatcher->shutdown();
  std::vector<std::pair<std::thread, std::shared_ptr<std::atomic<bool>>>> pending;
  {
    std::lock_guard lk(tasksMu);
    pending.swap(tasks);
  }
  for (auto& [t, done] : pending) t.join();
}

void Publisher::Impl::stopMetricsLoop() {
  {
    std::lock_guard lk(stopMu);
    stopMetrics = true;
  }
  stopCv.notify_all();
  if (metricsThread.joinable()) metricsThread.join();
}

std::string Publisher::Impl::currentKAIDLocked() {
  std::string k = readFile(cfg.KAIDPath);
  if (!k.empty()) kaid = std::move(k);
  return kaid;
}

void Publisher::Impl::startClient(const std::shared_ptr<ClientHandle>& h) {
  Dispatcher* d = dispatcher.get();
  auto lg = log;

  uint64_t watchID = d->watch(timings.connectWatch, [lg](const Outcome& o) {
    if (o.timedOut) {
      lg->warn("MQTT not connected yet after 10s, still retrying");
    } else if (!o.error.empty()) {
      lg->warnf("MQTT connect attempt returned an error, still retrying: {}", o.error);
    }
  });
  h->connectWatch.store(watchID);

  MQTTAsync_createOptions co = MQTTAsync_createOptions_initializer;
  co.MQTTVersion = MQTTVERSION_3_1_1;
  co.sendWhileDisconnected = 1;  // hold messages before and between connections
  co.allowDisconnectedSendAtAnyTime = 1;
  co.maxBufferedMessages = timings.maxBufferedMessages;
  MQTTAsync handle = nullptr;
  const std::string clientID = "proxy-" + h->kaid;
  int rc = MQTTAsync_createWithOptions(&handle, h->brokerURL.c_str(), clientID.c_str(),
                                       MQTTCLIENT_PERSISTENCE_NONE, nullptr, &co);
  if (rc != MQTTASYNC_SUCCESS) {
    std::string err = mqttError(rc);
    h->createError = newError(err);
    h->connected.store(false);
    d->complete(watchID, Outcome{.error = err});
    return;
  }
  auto c = std::make_shared<AsyncClient>(handle);
  // Set while the client is still disconnected, as the library requires. The handle outlives the
  // client (it destroys the client before anything the callbacks use goes away).
  MQTTAsync_setConnected(handle, h.get(), &ClientHandle::onConnected);
  MQTTAsync_setConnectionLostCallback(handle, h.get(), &ClientHandle::onConnectionLost);
  MQTTAsync_setUpdateConnectOptions(handle, h.get(), &ClientHandle::onUpdateConnect);
  PingTracker::instance().add(clientID, h.get());

  {
    std::lock_guard lk(h->cliMu);
    h->cli = c;
  }
  rc = c->connect(ConnectSettings{.user = h->kaid,
                                  .password = readFile(cfg.KAIDTokenPath),
                                  .retry = timings.connectRetry,
                                  .keepAlive = timings.keepAlive});
  if (rc != MQTTASYNC_SUCCESS) d->complete(watchID, Outcome{.error = mqttError(rc)});
}

std::shared_ptr<ClientHandle> Publisher::Impl::ensureClientLocked(const std::string& k) {
  if (client && client->kaid == k) return client;
  std::shared_ptr<ClientHandle> old = std::move(client);
  client = std::make_shared<ClientHandle>(dispatcher, log, k, BrokerURL(cfg), cfg.KAIDTokenPath);
  client->pingTimeout = timings.pingTimeout;
  // Runs on the dispatcher thread, which ends before this object goes.
  client->onPingUnanswered = [this](const std::shared_ptr<ClientHandle>& h) {
    reconnectAfterUnansweredPing(h);
  };
  startClient(client);
  if (old) {
    log->infof("MQTT kaid rotated to {}, reconnecting under new credentials", quote(k));
    disconnectInBackground(std::move(old));
  }
  return client;
}

void Publisher::Impl::disconnectInBackground(std::shared_ptr<ClientHandle> old) {
  milliseconds quiesce = timings.rotateQuiesce;
  runInBackground([old = std::move(old), quiesce]() mutable {
    old->close(quiesce);
    old.reset();
  });
}

// A connection whose PINGREQ went unanswered is as good as lost: it is dropped and made again
// at once, instead of at the library's next keep-alive check.
void Publisher::Impl::reconnectAfterUnansweredPing(std::shared_ptr<ClientHandle> h) {
  runInBackground([this, h = std::move(h)] {
    auto c = h->get();
    if (!c || !c->dropConnection()) return;  // closed, or the library found the loss itself
    log->warnf("MQTT connection lost: PINGRESP not received within {}",
               durationText(timings.pingTimeout));
    connectAgain(h);
  });
}

void Publisher::Impl::connectAgain(const std::shared_ptr<ClientHandle>& h) {
  auto c = h->get();
  if (!c) return;
  int rc = c->connectAgain(readFile(h->tokenPath),
                           [&] { log->infof("MQTT reconnecting (kaid={})", logSafe(h->kaid)); });
  c.reset();
  if (rc == MQTTASYNC_SUCCESS) return;  // connecting; the library retries from here on
  // Not even started: try again after the retry interval, as the library would.
  log->warnf("MQTT connect attempt returned an error, still retrying: {}", mqttError(rc));
  dispatcher->watch(timings.connectRetry,
                    [this, weak = std::weak_ptr<ClientHandle>(h)](const Outcome&) {
                      if (auto again = weak.lock()) {
                        runInBackground([this, again] { connectAgain(again); });
                      }
                    });
}

void Publisher::Impl::runInBackground(std::function<void()> task) {
  std::lock_guard lk(tasksMu);
  // Reap the tasks that have ended; rotations and dropped connections are rare, so the list
  // stays short.
  for (auto it = tasks.begin(); it != tasks.end();) {
    if (it->second->load()) {
      it->first.join();
      it = tasks.erase(it);
    } else {
      ++it;
    }
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  tasks.emplace_back(std::thread([task = std::move(task), done]() mutable {
                       task();
                       task = nullptr;  // what it holds goes before the task counts as done
                       done->store(true);
                     }),
                     done);
}

bool Publisher::Impl::publishQueuedNotConnected(const std::weak_ptr<ClientHandle>& h) {
  std::lock_guard lk(mu);
  auto c = h.lock();
  if (!c || c != client) return false;
  return !c->connectionOpen();
}

void Publisher::Impl::onWaitDone(const Outcome& o, const std::string& stage,
                                 const std::string& type, const std::weak_ptr<ClientHandle>& h) {
  if (!o.timedOut) {
    if (o.error.empty()) {
      publishSuccess.fetch_add(1);
    } else {
      publishFailed.fetch_add(1);
      log->warnf("MQTT publish failed stage={} type={}: {}", logSafe(stage), logSafe(type),
                 o.error);
    }
  } else if (publishQueuedNotConnected(h)) {
    log->infof("MQTT publish queued, broker not connected yet stage={} type={}", logSafe(stage),
               logSafe(type));
  } else {
    publishFailed.fetch_add(1);
    log->warnf("MQTT publish timeout stage={} type={}", logSafe(stage), logSafe(type));
  }
  waiterSem.release();
}

void Publisher::Impl::reportMetricsLoop() {
  auto next = std::chrono::steady_clock::now() + timings.metricsInterval;
  std::unique_lock lk(stopMu);
  while (!stopMetrics) {
    if (stopCv.wait_until(lk, next, [this] { return stopMetrics; })) break;
    lk.unlock();
    emitMetrics();
    lk.lock();
    // A tick that fell due during a slow emission is not made up for.
    auto now = std::chrono::steady_clock::now();
    do next += timings.metricsInterval;
    while (next <= now);
  }
}

void Publisher::Impl::emitMetrics() {
  if (!featureflags::Enabled(cfg.FeatureFlagsPath, kMetricsFlag)) {
    publishSuccess.exchange(0);
    publishFailed.exchange(0);
    waiterCapSkipped.exchange(0);
    return;
  }
  std::shared_ptr<ClientHandle> c;
  {
    std::lock_guard lk(mu);
    c = client;
  }
  if (!c || !c->connected.load()) return;
  int64_t s = publishSuccess.exchange(0);
  int64_t f = publishFailed.exchange(0);
  int64_t k = waiterCapSkipped.exchange(0);
  std::optional<std::string> payload = BuildMetricsPayload(s, f, k);
  if (!payload) return;
  bool delivered = false;
  if (auto cli = c->get()) {
    auto ack = std::make_shared<Acknowledgement>();
    std::optional<std::string> refused =
        cli->publish("agent/" + c->kaid + "/general-metrics", std::move(*payload),
                     [ack](const Outcome& o) { ack->set(o.ok()); });
    cli.reset();
    // Refused, completed with an error or not confirmed in time: not delivered.
    delivered = !refused && ack->waitFor(timings.metricsWait);
  }
  if (!delivered) {
    publishSuccess.fetch_add(s);
    publishFailed.fetch_add(f);
    waiterCapSkipped.fetch_add(k);
  }
}

Publisher::Publisher() = default;
Publisher::Publisher(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Publisher::~Publisher() {
  // Background work ends before the clients go; a publisher that was not stopped is closed
  // without its last metrics emission.
  if (impl_) impl_->stopMetricsLoop();
}

Error Publisher::Publish(const StatusRecord& rec) {
  if (!impl_) return {};
  Impl& p = *impl_;
  Result<std::string> payload = MarshalStatusRecord(rec);
  if (!payload) return payload.error();
  std::optional<Impl::Outgoing> now;
  {
    // The KAID is read and the record queued under one hold of `mu`, so records reach the
    // hand-off thread in the order of their KAID reads: a record read under an older KAID can
    // never follow one read under the newer KAID and bring the old client back.
    std::unique_lock kaidLock(p.mu);
    std::string k = p.currentKAIDLocked();
    if (k.empty()) return ErrEmptyKAID;
    Impl::Outgoing m{std::move(k), std::move(*payload), rec.Stage, rec.MessageType};
    std::unique_lock lk(p.handOffMu);
    if (p.handOffRunning) {
      if (p.outgoing.size() >= p.timings.maxWaitingHandOff) {
        // Dropped here and now, so the caller hears of it (and may send it again later).
        lk.unlock();
        kaidLock.unlock();
        p.publishFailed.fetch_add(1);
        return ErrTooManyWaiting;
      }
      p.outgoing.push_back(std::move(m));
      lk.unlock();
      kaidLock.unlock();
      p.handOffCv.notify_one();
      return {};
    }
    now.emplace(std::move(m));
  }
  p.handOff(*now);  // stopped: handed over right here, as the client's state decides
  return {};
}

void Publisher::Impl::handOffLoop() {
  std::unique_lock lk(handOffMu);
  for (;;) {
    handOffCv.wait(lk, [&] { return handOffStopping || !outgoing.empty(); });
    if (handOffStopping) break;
    Outgoing m = std::move(outgoing.front());
    outgoing.pop_front();
    lk.unlock();
    handOff(m);
    lk.lock();
  }
  // Stopping: what still waits gets a short while, then is dropped and counted.
  const auto until = std::chrono::steady_clock::now() + kHandOffDrainLimit;
  while (!outgoing.empty() && std::chrono::steady_clock::now() < until) {
    Outgoing m = std::move(outgoing.front());
    outgoing.pop_front();
    lk.unlock();
    handOff(m);
    lk.lock();
  }
  if (!outgoing.empty()) {
    const size_t dropped = outgoing.size();
    outgoing.clear();
    handOffRunning = false;
    lk.unlock();
    publishFailed.fetch_add(static_cast<int64_t>(dropped));
    log->warnf("MQTT publish dropped at shutdown: {} messages were still waiting", dropped);
    return;
  }
  handOffRunning = false;
}

void Publisher::Impl::stopHandOff() {
  {
    std::lock_guard lk(handOffMu);
    handOffStopping = true;
  }
  handOffCv.notify_all();
  if (handOffThread.joinable()) handOffThread.join();
}

void Publisher::Impl::handOff(Outgoing& m) {
  Impl& p = *this;
  // Take a waiter slot before handing the message over, so that the completion can never
  // arrive before its watch exists.
  bool slot = p.waiterSem.try_acquire();
  std::shared_ptr<ClientHandle> c;
  uint64_t watchID = 0;
  std::optional<std::string> refused;
  {
    std::lock_guard lk(p.mu);
    c = p.ensureClientLocked(m.kaid);
    std::weak_ptr<ClientHandle> weak = c;
    if (slot) {
      watchID = p.dispatcher->watch(
          p.timings.publishWait, [impl = &p, stage = m.stage, type = m.type, weak](
                                     const Outcome& o) { impl->onWaitDone(o, stage, type, weak); });
    }
    auto cli = c->get();
    if (!cli) {
      refused = c->createError ? c->createError.text() : std::string("client is disconnected");
    } else {
      // The completion goes to the watch (id 0, no watch, when no waiter slot was free).
      // Refused, e.g. when too many messages are held while the broker is away.
      refused =
          cli->publish("agent/" + m.kaid + "/message-status", std::move(m.payload),
                       [d = p.dispatcher, watchID](const Outcome& o) { d->complete(watchID, o); });
    }
  }

  if (slot) {
    if (refused) p.dispatcher->complete(watchID, Outcome{.error = *refused});
  } else if (refused) {
    p.publishFailed.fetch_add(1);
    p.log->warnf("MQTT publish failed stage={} type={}: {}", logSafe(m.stage), logSafe(m.type),
                 *refused);
  } else {
    p.waiterCapSkipped.fetch_add(1);
    p.log->warnf("MQTT publish waiter cap reached, skipping wait stage={} type={}",
                 logSafe(m.stage), logSafe(m.type));
  }
}

void Publisher::Stop() {
  if (!impl_) return;
  Impl& p = *impl_;
  std::call_once(p.stopOnce, [&p] {
    p.stopHandOff();
    p.stopMetricsLoop();
    p.emitMetrics();
  });
  std::shared_ptr<ClientHandle> c;
  {
    std::lock_guard lk(p.mu);
    c = p.client;
  }
  if (c) c->close(p.timings.stopQuiesce);
}

PublisherCounters Publisher::counters() const {
  if (!impl_) return {};
  return {impl_->publishSuccess.load(), impl_->publishFailed.load(),
          impl_->waiterCapSkipped.load()};
}

bool Publisher::clientConnected() const {
  if (!impl_) return false;
  std::lock_guard lk(impl_->mu);
  return impl_->client && impl_->client->connected.load();
}

bool Publisher::clientConnectionOpen() const {
  if (!impl_) return false;
  std::shared_ptr<ClientHandle> c;
  {
    std::lock_guard lk(impl_->mu);
    c = impl_->client;
  }
  return c && c->connectionOpen();
}

std::string Publisher::clientKAID() const {
  if (!impl_) return {};
  std::lock_guard lk(impl_->mu);
  return impl_->client ? impl_->client->kaid : std::string();
}

std::shared_ptr<Publisher> NewPublisher(std::shared_ptr<logger::Logger> log, PublisherConfig cfg,
                                        PublisherTimings timings) {
  if (!log) log = logger::LogPtr()->named("mqtt");
  auto impl = std::make_shared<Publisher::Impl>(std::move(log), std::move(cfg), timings);
  impl->kaid = readFile(impl->cfg.KAIDPath);
  impl->metricsThread = std::thread([p = impl.get()] { p->reportMetricsLoop(); });
  impl->handOffRunning = true;
  impl->handOffThread = std::thread([p = impl.get()] { p->handOffLoop(); });
  return std::shared_ptr<Publisher>(new Publisher(std::move(impl)));
}

std::shared_ptr<Publisher> NewPublisher(std::shared_ptr<logger::Logger> log, PublisherConfig cfg) {
  return NewPublisher(std::move(log), std::move(cfg), PublisherTimings{});
}

}  // namespace kap::mqtt
