// Ping watchdog, first half: the MQTT library has no ping time-out of its own, but its packet
// trace shows each PINGREQ leave and each PINGRESP arrive. The tracker reads that trace and
// passes each ping packet to the client it belongs to (KAIDClient::pingSent, pingAnswered),
// which watches for the answer.
//
//   PingTracker::instance().add("proxy-" + kaid, handle);   // before connecting
//   PingTracker::instance().remove(handle);                  // before the handle goes
#pragma once

#include <MQTTAsync.h>

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kap::mqtt {

class KAIDClient;

// One ping packet in a line of the library's packet trace, which reads
// "<date> <time> <socket> <client id> -> PINGREQ (<rc>)" when a ping goes out and
// "<date> <time> <socket> <client id> <- PINGRESP" when its answer comes in.
struct PingLine {
  std::string_view client;
  bool request = false;  // PINGREQ; else PINGRESP
};

// The ping packet a trace line shows, if any.
std::optional<PingLine> parsePingLine(std::string_view s);

// The MQTT library has no ping time-out of its own: a PINGREQ left unanswered is noticed only by
// a later keep-alive check, about one and a half keep-alive intervals after the ping, and records
// sent meanwhile wait.
// Its packet trace, though, shows each ping leave and each answer arrive. This tracker reads
// that trace (the library's one trace callback, for the whole process) and passes the ping
// packets on to the client they belong to, which watches for the answer (KAIDClient::pingSent).
class PingTracker {
 public:
  static PingTracker& instance() {
    static PingTracker* const self = new PingTracker();  // the library may trace at exit
    return *self;
  }
  // Routes the ping lines of client `id` to `h` until `remove`. The newest registration of an
  // id wins.
  void add(std::string id, KAIDClient* h) {
    std::call_once(installed_, [] {
      MQTTAsync_setTraceLevel(MQTTASYNC_TRACE_PROTOCOL);
      MQTTAsync_setTraceCallback(&PingTracker::onTrace);
    });
    std::lock_guard lk(mu_);
    clients_.emplace_back(std::move(id), h);
  }
  // After this returns, no ping line reaches `h` any more.
  void remove(KAIDClient* h) {
    std::lock_guard lk(mu_);
    std::erase_if(clients_, [h](const auto& c) { return c.second == h; });
  }

 private:
  // Runs on the library's threads, possibly under its locks: it must not call the library and
  // only takes short locks of its own (this one, then the dispatcher's).
  static void onTrace(enum MQTTASYNC_TRACE_LEVELS, char* message);
  void seen(const PingLine& line);

  std::once_flag installed_;
  std::mutex mu_;
  std::vector<std::pair<std::string, KAIDClient*>> clients_;
};

}  // namespace kap::mqtt
