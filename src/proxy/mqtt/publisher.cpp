#include "proxy/mqtt/publisher.h"

#include <MQTTAsync.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <thread>
#include <utility>
#include <vector>

#include "common/base/strfmt.h"
#include "proxy/featureflags/featureflags.h"
#include "proxy/mqtt/async_client.h"
#include "proxy/mqtt/credential_file.h"
#include "proxy/mqtt/dispatcher.h"
#include "proxy/mqtt/hand_off_queue.h"
#include "proxy/mqtt/kaid_client.h"
#include "proxy/mqtt/ping_tracker.h"

namespace kap::mqtt {
namespace {

using std::chrono::milliseconds;

constexpr std::string_view kMetricsFlag = "message_loss_observability";

const Error ErrEmptyKAID = newError("empty KAID, cannot publish");
// A record refused because too many wait for the client's hand-off thread.
const Error ErrTooManyWaiting = newError("too many messages waiting for the MQTT client");

}  // namespace

struct Publisher::Impl {
  Impl(std::shared_ptr<logger::Logger> l, PublisherConfig c, PublisherTimings t)
      : cfg(std::move(c)),
        timings(t),
        log(std::move(l)),
        waiterSem(std::max(t.waiterSlots, 0)),
        dispatcher(std::make_shared<Dispatcher>()) {}
  ~Impl();

  std::shared_ptr<KAIDClient> ensureClientLocked(const std::string& k);
  std::string currentKAIDLocked();
  void disconnectInBackground(std::shared_ptr<KAIDClient> old);
  // Runs `task` on a thread of its own; the publisher waits for it when it is destroyed.
  void runInBackground(std::function<void()> task);
  bool publishQueuedNotConnected(const std::weak_ptr<KAIDClient>& h);
  void onWaitDone(const Outcome& o, const std::string& stage, const std::string& type,
                  const std::weak_ptr<KAIDClient>& h);
  void reportMetricsLoop();
  void emitMetrics();
  void stopMetricsLoop();

  const PublisherConfig cfg;
  const PublisherTimings timings;
  const std::shared_ptr<logger::Logger> log;

  std::mutex mu;  // guards kaid, client
  std::string kaid;
  std::shared_ptr<KAIDClient> client;  // client->kaid is the clientKAID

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

  // Hands a record to the client of its KAID, making that client when it is new.
  void handOff(Outgoing& m);
  void stopHandOff() { handOffQueue.stop(); }
  // Its lock is taken after `mu` when both are held (Publish), never before it.
  HandOffQueue handOffQueue{
      timings.maxWaitingHandOff, [this](Outgoing& m) { handOff(m); },
      [this](size_t dropped) {
        publishFailed.fetch_add(static_cast<int64_t>(dropped));
        log->warnf("MQTT publish dropped at shutdown: {} messages were still waiting", dropped);
      }};
};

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
  std::string k = readCredentialFile(cfg.KAIDPath);
  if (!k.empty()) kaid = std::move(k);
  return kaid;
}

std::shared_ptr<KAIDClient> Publisher::Impl::ensureClientLocked(const std::string& k) {
  if (client && client->kaid == k) return client;
  std::shared_ptr<KAIDClient> old = std::move(client);
  client =
      std::make_shared<KAIDClient>(dispatcher, log, k, BrokerURL(cfg), cfg.KAIDTokenPath, timings);
  // Runs on the dispatcher thread, which ends before this object goes, and on background tasks,
  // which this object waits for.
  client->runInBackground = [this](std::function<void()> task) {
    runInBackground(std::move(task));
  };
  client->start();
  if (old) {
    log->infof("MQTT kaid rotated to {}, reconnecting under new credentials", quote(k));
    disconnectInBackground(std::move(old));
  }
  return client;
}

void Publisher::Impl::disconnectInBackground(std::shared_ptr<KAIDClient> old) {
  milliseconds quiesce = timings.rotateQuiesce;
  runInBackground([old = std::move(old), quiesce]() mutable {
    old->close(quiesce);
    old.reset();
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

bool Publisher::Impl::publishQueuedNotConnected(const std::weak_ptr<KAIDClient>& h) {
  std::lock_guard lk(mu);
  auto c = h.lock();
  if (!c || c != client) return false;
  return !c->connectionOpen();
}

void Publisher::Impl::onWaitDone(const Outcome& o, const std::string& stage,
                                 const std::string& type, const std::weak_ptr<KAIDClient>& h) {
  if (!o.timedOut) {
    if (o.error.empty()) {
      publishSuccess.fetch_add(1);
    } else {
      publishFailed.fetch_add(1);
      log->warnf("MQTT publish failed stage={} type={}: {}", logText(stage), logText(type),
                 o.error);
    }
  } else if (publishQueuedNotConnected(h)) {
    log->infof("MQTT publish queued, broker not connected yet stage={} type={}", logText(stage),
               logText(type));
  } else {
    publishFailed.fetch_add(1);
    log->warnf("MQTT publish timeout stage={} type={}", logText(stage), logText(type));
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
  std::shared_ptr<KAIDClient> c;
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
  std::optional<Outgoing> now;
  {
    // The KAID is read and the record queued under one hold of `mu`, so records reach the
    // hand-off thread in the order of their KAID reads: a record read under an older KAID can
    // never follow one read under the newer KAID and bring the old client back.
    std::unique_lock kaidLock(p.mu);
    std::string k = p.currentKAIDLocked();
    if (k.empty()) return ErrEmptyKAID;
    Outgoing m{std::move(k), std::move(*payload), rec.Stage, rec.MessageType};
    switch (p.handOffQueue.offer(m)) {
      case HandOffQueue::Offer::Queued:
        return {};
      case HandOffQueue::Offer::Full:
        // Dropped here and now, so the caller hears of it (and may send it again later).
        kaidLock.unlock();
        p.publishFailed.fetch_add(1);
        return ErrTooManyWaiting;
      case HandOffQueue::Offer::Stopped:
        break;
    }
    now.emplace(std::move(m));
  }
  p.handOff(*now);  // stopped: handed over right here, as the client's state decides
  return {};
}

void Publisher::Impl::handOff(Outgoing& m) {
  Impl& p = *this;
  // Take a waiter slot before handing the message over, so that the completion can never
  // arrive before its watch exists.
  bool slot = p.waiterSem.try_acquire();
  std::shared_ptr<KAIDClient> c;
  uint64_t watchID = 0;
  std::optional<std::string> refused;
  {
    std::lock_guard lk(p.mu);
    c = p.ensureClientLocked(m.kaid);
    std::weak_ptr<KAIDClient> weak = c;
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
    p.log->warnf("MQTT publish failed stage={} type={}: {}", logText(m.stage), logText(m.type),
                 *refused);
  } else {
    p.waiterCapSkipped.fetch_add(1);
    p.log->warnf("MQTT publish waiter cap reached, skipping wait stage={} type={}",
                 logText(m.stage), logText(m.type));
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
  std::shared_ptr<KAIDClient> c;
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
  std::shared_ptr<KAIDClient> c;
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
  impl->kaid = readCredentialFile(impl->cfg.KAIDPath);
  impl->metricsThread = std::thread([p = impl.get()] { p->reportMetricsLoop(); });
  impl->handOffQueue.start();
  return std::shared_ptr<Publisher>(new Publisher(std::move(impl)));
}

std::shared_ptr<Publisher> NewPublisher(std::shared_ptr<logger::Logger> log, PublisherConfig cfg) {
  return NewPublisher(std::move(log), std::move(cfg), PublisherTimings{});
}

}  // namespace kap::mqtt
