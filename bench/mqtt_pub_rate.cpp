// Yardstick for the publish endpoint: one MQTT client publishing straight to the broker, with the
// settings the service's publisher uses (MQTT 3.1.1, TLS 1.2 or later with the broker's CA and
// host name checked, KAID and token as credentials, QoS 1, no persistence, up to 100 000 messages
// held by the client). At most WINDOW QoS-1 messages await their acknowledgement at any time;
// publishing stops after SECONDS or MAX_MESSAGES, whichever comes first, then the outstanding
// acknowledgements are awaited (10 s at most; those still missing count as errors).
//   mqtt-pub-rate URL CA_FILE USER PASSWORD_FILE TOPIC PAYLOAD SECONDS [WINDOW] [MAX_MESSAGES]
// The password is read from a file so that it does not show in the process list.
// Prints: messages_per_second p50_us p99_us errors messages payload_bytes
// (latency: from handing a message to the client to its acknowledgement by the broker).
#include <MQTTAsync.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using Clock = std::chrono::steady_clock;

namespace {

// "MQTT error [code]: meaning" for a return code of the client library or of the broker's CONNACK.
std::string mqttError(int rc) {
  static const char* const connack[] = {"",
                                        "unacceptable protocol version",
                                        "identifier rejected",
                                        "server unavailable",
                                        "bad user name or password",
                                        "not authorized"};
  std::string s = "MQTT error [" + std::to_string(rc) + "]";
  if (rc > 0 && rc <= 5) {
    s += std::string(": connection refused: ") + connack[rc];
  } else if (rc >= MQTTASYNC_MAX_BUFFERED && rc <= MQTTASYNC_SUCCESS) {
    // Only the library's own codes: for others it formats into a static buffer.
    if (const char* meaning = MQTTAsync_strerror(rc)) s += std::string(": ") + meaning;
  }
  return s;
}

// Tracks the messages awaiting acknowledgement: each holds one of WINDOW slots with its start time.
class Window {
 public:
  explicit Window(size_t size) : start_(size), contexts_(size) {
    for (size_t i = size; i > 0; --i) free_.push_back(i - 1);
    for (size_t i = 0; i < size; ++i) contexts_[i] = Context{this, i};
    latencies_.reserve(1 << 20);
  }

  // Blocks until a slot is free or `until` passes; SIZE_MAX on time-out.
  size_t take(Clock::time_point until) {
    std::unique_lock lk(mu_);
    if (!cv_.wait_until(lk, until, [&] { return !free_.empty(); })) return SIZE_MAX;
    size_t slot = free_.back();
    free_.pop_back();
    start_[slot] = Clock::now();
    return slot;
  }

  // A message that never reached the client: an error when the client refused it, none when
  // time ran out before it was handed over.
  void giveBack(size_t slot, const char* refusal) {
    std::lock_guard lk(mu_);
    if (refusal) {
      ++errors_;
      if (firstError_.empty()) firstError_ = std::string("refused: ") + refusal;
    }
    release(slot);
  }

  // Waits until every slot is back or `until` passes; true when all are back.
  bool drain(Clock::time_point until) {
    std::unique_lock lk(mu_);
    return cv_.wait_until(lk, until, [&] { return free_.size() == start_.size(); });
  }

  // The publish options of a slot: its completion comes back to this window.
  MQTTAsync_responseOptions options(size_t slot) {
    MQTTAsync_responseOptions ro = MQTTAsync_responseOptions_initializer;
    ro.onSuccess = onSuccess;
    ro.onFailure = onFailure;
    ro.context = &contexts_[slot];
    return ro;
  }

  std::vector<double> latencies() {
    std::lock_guard lk(mu_);
    return latencies_;
  }
  // Failed and refused messages, plus those still awaiting their acknowledgement.
  long errors() {
    std::lock_guard lk(mu_);
    return errors_ + static_cast<long>(start_.size() - free_.size());
  }
  std::string firstError() {
    std::lock_guard lk(mu_);
    return firstError_;
  }
  Clock::time_point lastAck() {
    std::lock_guard lk(mu_);
    return lastAck_;
  }

 private:
  struct Context {
    Window* window;
    size_t slot;
  };
  static void onSuccess(void* context, MQTTAsync_successData*) {
    auto* c = static_cast<Context*>(context);
    c->window->done(c->slot, true);
  }
  static void onFailure(void* context, MQTTAsync_failureData* data) {
    auto* c = static_cast<Context*>(context);
    {
      std::lock_guard lk(c->window->mu_);
      if (c->window->firstError_.empty())
        c->window->firstError_ =
            "delivery failed, code " + std::to_string(data ? data->code : MQTTASYNC_FAILURE);
    }
    c->window->done(c->slot, false);
  }
  void done(size_t slot, bool ok) {
    auto now = Clock::now();
    std::lock_guard lk(mu_);
    if (ok) {
      latencies_.push_back(std::chrono::duration<double, std::micro>(now - start_[slot]).count());
      lastAck_ = now;
    } else {
      ++errors_;
    }
    release(slot);
  }
  void release(size_t slot) {
    free_.push_back(slot);
    cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Clock::time_point> start_;
  std::vector<Context> contexts_;  // fixed once made: the client holds pointers into it
  std::vector<size_t> free_;
  std::vector<double> latencies_;
  long errors_ = 0;
  std::string firstError_;
  Clock::time_point lastAck_{};
};

// The outcome of the connection attempt.
class ConnectResult {
 public:
  static void onSuccess(void* context, MQTTAsync_successData*) {
    static_cast<ConnectResult*>(context)->set("");
  }
  static void onFailure(void* context, MQTTAsync_failureData* data) {
    std::string err = mqttError(data ? data->code : MQTTASYNC_FAILURE);
    if (data && data->message) err += std::string(" (") + data->message + ")";
    static_cast<ConnectResult*>(context)->set(err);
  }
  // False when no outcome arrived by `until`; else true, with `error` empty on success.
  bool wait(Clock::time_point until, std::string& error) {
    std::unique_lock lk(mu_);
    if (!cv_.wait_until(lk, until, [&] { return done_; })) return false;
    error = error_;
    return true;
  }

 private:
  void set(std::string err) {
    {
      std::lock_guard lk(mu_);
      if (done_) return;
      done_ = true;
      error_ = std::move(err);
    }
    cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::string error_;
};

// Owns the client handle: destroyed before the window and the connect result it reports to.
struct ClientGuard {
  MQTTAsync handle = nullptr;
  ~ClientGuard() {
    if (handle) MQTTAsync_destroy(&handle);
  }
};

std::string readTrimmed(const char* path) {
  std::ifstream in(path);
  std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 8) {
    std::fprintf(
        stderr,
        "usage: %s URL CA_FILE USER PASSWORD_FILE TOPIC PAYLOAD SECONDS [WINDOW] [MAX_MESSAGES]\n",
        argv[0]);
    return 2;
  }
  const std::string url = argv[1], caFile = argv[2], user = argv[3], topic = argv[5],
                    payload = argv[6];
  const std::string password = readTrimmed(argv[4]);
  const double seconds = std::atof(argv[7]);
  const size_t window = argc > 8 ? std::max(1L, std::atol(argv[8])) : 256;
  const long maxMessages = argc > 9 ? std::atol(argv[9]) : 10'000'000;

  // Outlive the client, whose late completions still reach them.
  Window win(window);
  ConnectResult connected;
  ClientGuard cli;
  // The service's client options: it may hold up to 100 000 messages (the library's default of
  // 100 also bounds messages queued while connected, which a window of 256 would exceed).
  MQTTAsync_createOptions co = MQTTAsync_createOptions_initializer;
  co.MQTTVersion = MQTTVERSION_3_1_1;
  co.sendWhileDisconnected = 1;
  co.allowDisconnectedSendAtAnyTime = 1;
  co.maxBufferedMessages = 100000;
  // Its own client id: one shared with the service would make the broker drop the service.
  const std::string clientID = "bench-direct-" + std::to_string(getpid());
  int rc = MQTTAsync_createWithOptions(&cli.handle, url.c_str(), clientID.c_str(),
                                       MQTTCLIENT_PERSISTENCE_NONE, nullptr, &co);
  if (rc != MQTTASYNC_SUCCESS) {
    cli.handle = nullptr;
    std::fprintf(stderr, "mqtt-pub-rate: create: %s\n", mqttError(rc).c_str());
    return 1;
  }
  MQTTAsync_SSLOptions ssl = MQTTAsync_SSLOptions_initializer;
  ssl.trustStore = caFile.c_str();
  ssl.enableServerCertAuth = 1;
  ssl.verify = 1;
  ssl.sslVersion = MQTT_SSL_VERSION_TLS_1_2;
  MQTTAsync_connectOptions opts = MQTTAsync_connectOptions_initializer;
  opts.MQTTVersion = MQTTVERSION_3_1_1;
  opts.cleansession = 1;
  opts.keepAliveInterval = 30;
  opts.connectTimeout = 10;
  opts.username = user.c_str();
  opts.binarypwd.data = password.data();
  opts.binarypwd.len = static_cast<int>(password.size());
  opts.ssl = &ssl;
  opts.onSuccess = ConnectResult::onSuccess;
  opts.onFailure = ConnectResult::onFailure;
  opts.context = &connected;
  rc = MQTTAsync_connect(cli.handle, &opts);
  std::string connectError;
  if (rc != MQTTASYNC_SUCCESS) {
    std::fprintf(stderr, "mqtt-pub-rate: connect: %s\n", mqttError(rc).c_str());
    return 1;
  }
  if (!connected.wait(Clock::now() + std::chrono::seconds(15), connectError)) {
    std::fprintf(stderr, "mqtt-pub-rate: no connection to %s within 15 s\n", url.c_str());
    return 1;
  }
  if (!connectError.empty()) {
    std::fprintf(stderr, "mqtt-pub-rate: connect: %s\n", connectError.c_str());
    return 1;
  }
  if (payload.size() > static_cast<size_t>(INT_MAX)) {
    std::fprintf(stderr, "mqtt-pub-rate: payload too large\n");
    return 1;
  }

  const auto started = Clock::now();
  const auto end =
      started + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  long sent = 0;
  while (sent < maxMessages) {
    size_t slot = win.take(end);
    if (slot == SIZE_MAX) break;
    if (Clock::now() >= end) {
      win.giveBack(slot, nullptr);
      break;
    }
    // The library copies topic and payload; both stay unchanged until the end anyway.
    MQTTAsync_message msg = MQTTAsync_message_initializer;
    msg.payload = const_cast<char*>(payload.data());
    msg.payloadlen = static_cast<int>(payload.size());
    msg.qos = 1;
    msg.retained = 0;
    MQTTAsync_responseOptions ro = win.options(slot);
    rc = MQTTAsync_sendMessage(cli.handle, topic.c_str(), &msg, &ro);
    if (rc == MQTTASYNC_SUCCESS) {
      ++sent;
    } else {
      win.giveBack(slot, mqttError(rc).c_str());  // e.g. the connection is gone
    }
  }
  win.drain(Clock::now() + std::chrono::seconds(10));
  auto lat = win.latencies();
  long errors = win.errors();
  if (errors)
    std::fprintf(stderr, "mqtt-pub-rate: %ld errors, first: %s\n", errors,
                 win.firstError().c_str());
  double elapsed =
      std::chrono::duration<double>((lat.empty() ? Clock::now() : win.lastAck()) - started).count();
  MQTTAsync_disconnectOptions disc = MQTTAsync_disconnectOptions_initializer;
  if (MQTTAsync_disconnect(cli.handle, &disc) == MQTTASYNC_SUCCESS) {
    const auto until = Clock::now() + std::chrono::seconds(5);
    while (MQTTAsync_isConnected(cli.handle) && Clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

  std::sort(lat.begin(), lat.end());
  auto pct = [&](double p) {
    return lat.empty() ? 0.0 : lat[std::min(lat.size() - 1, static_cast<size_t>(p * lat.size()))];
  };
  std::printf("%.1f %.1f %.1f %ld %zu %zu\n", elapsed > 0 ? lat.size() / elapsed : 0.0, pct(0.50),
              pct(0.99), errors, lat.size(), payload.size());
  return 0;
}
