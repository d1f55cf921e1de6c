#include "proxy/mqtt/publisher.h"

#include <fcntl.h>
#include <mqtt/async_client.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <semaphore>
#include <thread>
#include <utility>
#include <vector>

#include "common/json/json.h"
#include "common/strfmt.h"
#include "proxy/featureflags/featureflags.h"
#include "proxy/mqtt/dispatcher.h"

namespace kap::mqtt {
namespace {

using std::chrono::milliseconds;

constexpr std::string_view kMetricsFlag = "message_loss_observability";

const Error ErrEmptyKAID = newError("empty KAID, cannot publish");
// A record refused because too many wait for the client's hand-off thread.
const Error ErrTooManyWaiting = newError("too many messages waiting for the MQTT client");

// Length of the UTF-8 white-space character that starts `s`, or 0.
size_t leadingSpace(std::string_view s) {
  if (s.empty()) return 0;
  unsigned char c = static_cast<unsigned char>(s[0]);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  if (s.size() >= 2 && c == 0xC2) {
    unsigned char d = static_cast<unsigned char>(s[1]);
    return (d == 0x85 || d == 0xA0) ? 2 : 0;  // U+0085, U+00A0
  }
  if (s.size() >= 3) {
    unsigned char d = static_cast<unsigned char>(s[1]), e = static_cast<unsigned char>(s[2]);
    if (c == 0xE1 && d == 0x9A && e == 0x80) return 3;  // U+1680
    if (c == 0xE2 && d == 0x80 && (e <= 0x8A || e == 0xA8 || e == 0xA9 || e == 0xAF)) return 3;
    if (c == 0xE2 && d == 0x81 && e == 0x9F) return 3;  // U+205F
    if (c == 0xE3 && d == 0x80 && e == 0x80) return 3;  // U+3000
  }
  return 0;
}

// Length of the UTF-8 white-space character that ends `s`, or 0.
size_t trailingSpace(std::string_view s) {
  for (size_t n = 1; n <= 3 && n <= s.size(); ++n) {
    if (leadingSpace(s.substr(s.size() - n)) == n) return n;
  }
  return 0;
}

std::string trimSpace(std::string_view s) {
  while (size_t n = leadingSpace(s)) s.remove_prefix(n);
  while (size_t n = trailingSpace(s)) s.remove_suffix(n);
  return std::string(s);
}

// Reads a small text file whole and trims white space; empty on any failure (no log).
std::string readFile(const std::string& path) {
  if (path.empty()) return {};
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return {};
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return {};
  }
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      ::close(fd);
      return {};
    }
  }
  ::close(fd);
  return trimSpace(out);
}

std::string tokenError(const ::mqtt::token& tok) {
  int rc = tok.get_return_code();
  return ::mqtt::exception::printable_error(rc, tok.get_reason_code(),
                                            ::mqtt::exception::error_str(rc));
}

// Routes delivery completions of one client to the dispatcher; the watch id travels as the
// publish's user context. Never blocks and never owns the client.
class DeliveryListener : public ::mqtt::iaction_listener {
 public:
  explicit DeliveryListener(Dispatcher* d) : dispatcher_(d) {}
  void on_success(const ::mqtt::token& tok) override {
    dispatcher_->complete(idOf(tok), Outcome{});
  }
  void on_failure(const ::mqtt::token& tok) override {
    std::string err = tokenError(tok);
    dispatcher_->complete(idOf(tok), Outcome{.error = err.empty() ? "publish failed" : err});
  }

 private:
  static uint64_t idOf(const ::mqtt::token& tok) {
    return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(tok.get_user_context()));
  }
  Dispatcher* dispatcher_;
};

}  // namespace

// One MQTT client bound to one KAID for its whole life.
class ClientHandle {
 public:
  ClientHandle(std::shared_ptr<Dispatcher> d, std::string kaid, std::string broker)
      : dispatcher(std::move(d)),
        listener(dispatcher.get()),
        kaid(std::move(kaid)),
        brokerURL(std::move(broker)) {}
  ~ClientHandle() {
    std::shared_ptr<::mqtt::async_client> c;
    {
      std::lock_guard lk(cliMu);
      c.swap(cli);
    }
    c.reset();  // the client goes before the listener and the dispatcher it calls
  }

  std::shared_ptr<::mqtt::async_client> get() {
    std::lock_guard lk(cliMu);
    return cli;
  }
  bool connectionOpen() {
    auto c = get();
    return c && c->is_connected();
  }
  // Disconnects (waiting up to the quiesce time when the connection is up) and releases the
  // client, which ends any retrying and fails whatever it still holds. Later calls do nothing.
  void close(milliseconds quiesce) {
    connected.store(false);
    std::shared_ptr<::mqtt::async_client> c;
    {
      std::lock_guard lk(cliMu);
      c.swap(cli);
    }
    if (uint64_t w = connectWatch.load()) {
      dispatcher->complete(w, Outcome{.error = "client disconnected before it connected"});
    }
    if (!c) return;
    try {
      if (c->is_connected()) c->disconnect(quiesce)->wait_for(quiesce + std::chrono::seconds(2));
    } catch (const ::mqtt::exception&) {
      // Not connected after all: releasing the client below is what ends its retrying.
    }
    c.reset();
  }

  const std::shared_ptr<Dispatcher> dispatcher;  // outlives the client
  DeliveryListener listener;                     // outlives the client
  const std::string kaid;
  const std::string brokerURL;
  std::atomic<bool> connected{true};  // from creation until close
  std::atomic<bool> everConnected{false};
  std::atomic<uint64_t> connectWatch{0};
  Error createError;  // set when the client could not be made

  std::mutex cliMu;
  std::shared_ptr<::mqtt::async_client> cli;
};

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
  ::mqtt::connect_options clientOptions(const std::shared_ptr<ClientHandle>& h);
  void startClient(const std::shared_ptr<ClientHandle>& h);
  void disconnectInBackground(std::shared_ptr<ClientHandle> old);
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
  std::mutex handOffMu;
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

::mqtt::connect_options Publisher::Impl::clientOptions(const std::shared_ptr<ClientHandle>& h) {
  auto ssl = ::mqtt::ssl_options_builder()
                 .enable_server_cert_auth(true)          // chain against the system's trusted roots
                 .verify(true)                           // and the broker's host name
                 .ssl_version(MQTT_SSL_VERSION_TLS_1_2)  // a minimum: TLS 1.3 is still offered
                 .finalize();
  ::mqtt::connect_options_builder b;
  b.mqtt_version(MQTTVERSION_3_1_1)
      .clean_session(true)
      .keep_alive_interval(std::chrono::seconds(30))
      .connect_timeout(std::chrono::seconds(30))
      .automatic_reconnect(timings.firstConnectRetry, timings.reconnectMax)
      .ssl(std::move(ssl));
  if (!h->kaid.empty()) b.user_name(h->kaid);
  if (std::string token = readFile(cfg.KAIDTokenPath); !token.empty()) b.password(token);
  return b.finalize();
}

void Publisher::Impl::startClient(const std::shared_ptr<ClientHandle>& h) {
  Dispatcher* d = dispatcher.get();
  ClientHandle* raw = h.get();  // callbacks run only while the client (owned by *raw) exists
  auto lg = log;

  uint64_t watchID = d->watch(timings.connectWatch, [lg](const Outcome& o) {
    if (o.timedOut) {
      lg->warn("MQTT not connected yet after 10s, still retrying");
    } else if (!o.error.empty()) {
      lg->warnf("MQTT connect attempt returned an error, still retrying: {}", o.error);
    }
  });
  h->connectWatch.store(watchID);

  ::mqtt::create_options co(MQTTVERSION_3_1_1);
  co.set_send_while_disconnected(true, true);  // hold messages before and between connections
  co.set_max_buffered_messages(timings.maxBufferedMessages);
  std::shared_ptr<::mqtt::async_client> c;
  try {
    c = std::make_shared<::mqtt::async_client>(h->brokerURL, "proxy-" + h->kaid, co);
  } catch (const ::mqtt::exception& e) {
    h->createError = newError(e.what());
    h->connected.store(false);
    d->complete(watchID, Outcome{.error = e.what()});
    return;
  }

  std::string broker = logSafe(h->brokerURL);
  c->set_connected_handler([lg, broker, raw, d](const std::string&) {
    raw->everConnected.store(true);
    lg->infof("MQTT connected to {}", broker);
    d->complete(raw->connectWatch.load(), Outcome{});
  });
  c->set_connection_lost_handler([lg](const std::string& cause) {
    lg->warnf("MQTT connection lost: {}",
              cause.empty() ? std::string("connection to the broker was lost") : logSafe(cause));
  });
  // Runs before every attempt after the first one: retries of the first connection and
  // reconnections after a loss. The password is read again each time.
  std::string tokenPath = cfg.KAIDTokenPath;
  c->set_update_connection_handler([lg, raw, tokenPath](::mqtt::connect_data& data) {
    if (raw->everConnected.load()) lg->infof("MQTT reconnecting (kaid={})", logSafe(raw->kaid));
    data.set_user_name(raw->kaid);
    std::string token = readFile(tokenPath);
    // Never a null reference: the library reads it unconditionally after this callback (a null
    // one crashed the process whenever the token file was empty at a reconnection attempt).
    data.set_password(::mqtt::binary_ref(token));
    return true;
  });

  {
    std::lock_guard lk(h->cliMu);
    h->cli = c;
  }
  try {
    c->connect(clientOptions(h));  // returns at once; the library keeps retrying on failure
  } catch (const ::mqtt::exception& e) {
    d->complete(watchID, Outcome{.error = e.what()});
  }
}

std::shared_ptr<ClientHandle> Publisher::Impl::ensureClientLocked(const std::string& k) {
  if (client && client->kaid == k) return client;
  std::shared_ptr<ClientHandle> old = std::move(client);
  client = std::make_shared<ClientHandle>(dispatcher, k, BrokerURL(cfg));
  startClient(client);
  if (old) {
    log->infof("MQTT kaid rotated to {}, reconnecting under new credentials", quote(k));
    disconnectInBackground(std::move(old));
  }
  return client;
}

void Publisher::Impl::disconnectInBackground(std::shared_ptr<ClientHandle> old) {
  std::lock_guard lk(tasksMu);
  // Reap the tasks that have ended; rotations are rare, so the list stays short.
  for (auto it = tasks.begin(); it != tasks.end();) {
    if (it->second->load()) {
      it->first.join();
      it = tasks.erase(it);
    } else {
      ++it;
    }
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  milliseconds quiesce = timings.rotateQuiesce;
  tasks.emplace_back(std::thread([old = std::move(old), done, quiesce]() mutable {
                       old->close(quiesce);
                       old.reset();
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
    try {
      auto tok = cli->publish("agent/" + c->kaid + "/general-metrics", payload->data(),
                              payload->size(), 1, false);
      cli.reset();
      delivered = tok->wait_for(timings.metricsWait) && tok->get_return_code() == 0;
    } catch (const ::mqtt::exception&) {
      delivered = false;  // refused or completed with an error
    }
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
  std::string k;
  {
    std::lock_guard lk(p.mu);
    k = p.currentKAIDLocked();
  }
  if (k.empty()) return ErrEmptyKAID;

  Impl::Outgoing m{std::move(k), std::move(*payload), rec.Stage, rec.MessageType};
  {
    std::unique_lock lk(p.handOffMu);
    if (p.handOffRunning) {
      if (p.outgoing.size() >= p.timings.maxWaitingHandOff) {
        // Dropped here and now, so the caller hears of it (and may send it again later).
        lk.unlock();
        p.publishFailed.fetch_add(1);
        return ErrTooManyWaiting;
      }
      p.outgoing.push_back(std::move(m));
      lk.unlock();
      p.handOffCv.notify_one();
      return {};
    }
  }
  p.handOff(m);  // stopped: handed over right here, as the client's state decides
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
      try {
        auto msg = ::mqtt::make_message("agent/" + m.kaid + "/message-status", m.payload, 1, false);
        cli->publish(msg, reinterpret_cast<void*>(static_cast<uintptr_t>(watchID)), c->listener);
      } catch (const ::mqtt::exception& e) {
        refused = e.what();  // e.g. too many messages held while the broker is away
      }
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
