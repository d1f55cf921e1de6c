// Status publishing: relays message-status records to the MQTT broker (TLS) under the machine's
// KAID, watches their delivery in the background and reports the delivery counters.
//
//   auto pub = kap::mqtt::NewPublisher(kap::logger::Log().named("mqtt"), cfg);
//   if (kap::Error err = pub->Publish(record)) { ... }   // never waits for the network
//   pub->Stop();                                          // at shutdown; safe twice
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/base/errors.h"
#include "common/logger/logger.h"
#include "proxy/mqtt/payload.h"

namespace kap::mqtt {

// The delivery counters (see Publisher::counters).
struct PublisherCounters {
  int64_t publishSuccess = 0;
  int64_t publishFailed = 0;
  int64_t waiterCapSkipped = 0;
};

// Intervals and limits of the publisher. The defaults are the production values; tests shorten
// them so that a retry or a metrics tick happens within seconds.
struct PublisherTimings {
  std::chrono::milliseconds metricsInterval = std::chrono::minutes(5);
  std::chrono::milliseconds publishWait = std::chrono::seconds(5);    // per-message delivery wait
  std::chrono::milliseconds metricsWait = std::chrono::seconds(5);    // metrics acknowledgement
  std::chrono::milliseconds connectWatch = std::chrono::seconds(10);  // connect watcher
  // Wait between connection attempts, for the first connection and after a loss alike.
  std::chrono::seconds connectRetry = std::chrono::seconds(30);
  // Keep-alive interval of the MQTT connection, and how long a PINGREQ may stay unanswered
  // before the connection is taken for lost and made again.
  std::chrono::seconds keepAlive = std::chrono::seconds(30);
  std::chrono::milliseconds pingTimeout = std::chrono::seconds(10);
  std::chrono::milliseconds rotateQuiesce = std::chrono::milliseconds(250);
  std::chrono::milliseconds stopQuiesce = std::chrono::milliseconds(1000);
  int waiterSlots = 256;
  // Messages a client holds while the broker is away; beyond this a publish is refused and
  // counted as failed.
  int maxBufferedMessages = 100000;
  // Records waiting for the thread that hands them to the client (the client's own publish call
  // slows down as its backlog grows); beyond this a publish is refused and counted as failed.
  size_t maxWaitingHandOff = 10000;
};

class Publisher {
 public:
  virtual ~Publisher();
  Publisher(const Publisher&) = delete;
  Publisher& operator=(const Publisher&) = delete;

  // Encodes the record and hands it to the MQTT client of the current KAID. An empty error
  // means the client took the message; delivery is watched and counted in the background.
  // Errors: "marshal error: ...", "empty KAID, cannot publish" and, when more records wait for
  // the client than `maxWaitingHandOff` allows, "too many messages waiting for the MQTT client"
  // (that record is dropped and counted as failed). Safe for concurrent use.
  virtual Error Publish(const StatusRecord& rec);
  // Ends the metrics loop, makes a last metrics emission, then disconnects the current client
  // (waiting up to the stop quiesce time). Later calls only disconnect again.
  virtual void Stop();

  // Current counter values (read only; the metrics emission resets them).
  PublisherCounters counters() const;
  // The "connected" state of the current client: true from its creation until it is
  // disconnected, also while a connection is being retried. False when there is no client.
  bool clientConnected() const;
  // True while the current client's network connection to the broker is actually up.
  bool clientConnectionOpen() const;
  // The KAID the current client serves; empty while there is none.
  std::string clientKAID() const;

  struct Impl;

 protected:
  // For stand-ins in other modules' tests: a publisher with no behaviour of its own.
  Publisher();

 private:
  friend std::shared_ptr<Publisher> NewPublisher(std::shared_ptr<logger::Logger>, PublisherConfig,
                                                 PublisherTimings);
  explicit Publisher(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

// Creates the publisher and starts its metrics loop. No client and no network activity yet.
std::shared_ptr<Publisher> NewPublisher(std::shared_ptr<logger::Logger> log, PublisherConfig cfg,
                                        PublisherTimings timings);
std::shared_ptr<Publisher> NewPublisher(std::shared_ptr<logger::Logger> log, PublisherConfig cfg);

}  // namespace kap::mqtt
