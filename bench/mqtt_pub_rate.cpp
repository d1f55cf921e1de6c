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
#include <mqtt/async_client.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

using Clock = std::chrono::steady_clock;

namespace {

// Tracks the messages awaiting acknowledgement: each holds one of WINDOW slots with its start time.
class Window : public ::mqtt::iaction_listener {
 public:
  explicit Window(size_t size) : start_(size) {
    for (size_t i = size; i > 0; --i) free_.push_back(i - 1);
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

  void on_success(const ::mqtt::token& tok) override { done(tok, true); }
  void on_failure(const ::mqtt::token& tok) override {
    {
      std::lock_guard lk(mu_);
      if (firstError_.empty())
        firstError_ = "delivery failed, code " + std::to_string(tok.get_return_code());
    }
    done(tok, false);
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
  void done(const ::mqtt::token& tok, bool ok) {
    auto now = Clock::now();
    size_t slot = reinterpret_cast<uintptr_t>(tok.get_user_context());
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
  std::vector<size_t> free_;
  std::vector<double> latencies_;
  long errors_ = 0;
  std::string firstError_;
  Clock::time_point lastAck_{};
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

  // Outlives the client, whose late completions still reach it.
  Window win(window);
  // The service's client options: it may hold up to 100 000 messages (the library's default of
  // 100 also bounds messages queued while connected, which a window of 256 would exceed).
  ::mqtt::create_options co(MQTTVERSION_3_1_1);
  co.set_send_while_disconnected(true, true);
  co.set_max_buffered_messages(100000);
  // Its own client id: one shared with the service would make the broker drop the service.
  ::mqtt::async_client cli(url, "bench-direct-" + std::to_string(getpid()), co);
  auto ssl = ::mqtt::ssl_options_builder()
                 .trust_store(caFile)
                 .enable_server_cert_auth(true)
                 .verify(true)
                 .ssl_version(MQTT_SSL_VERSION_TLS_1_2)
                 .finalize();
  auto opts = ::mqtt::connect_options_builder()
                  .mqtt_version(MQTTVERSION_3_1_1)
                  .clean_session(true)
                  .keep_alive_interval(std::chrono::seconds(30))
                  .connect_timeout(std::chrono::seconds(10))
                  .user_name(user)
                  .password(password)
                  .ssl(std::move(ssl))
                  .finalize();
  try {
    if (!cli.connect(opts)->wait_for(std::chrono::seconds(15))) {
      std::fprintf(stderr, "mqtt-pub-rate: no connection to %s within 15 s\n", url.c_str());
      return 1;
    }
  } catch (const ::mqtt::exception& e) {
    std::fprintf(stderr, "mqtt-pub-rate: connect: %s\n", e.what());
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
    try {
      auto msg = ::mqtt::make_message(topic, payload, 1, false);
      cli.publish(msg, reinterpret_cast<void*>(static_cast<uintptr_t>(slot)), win);
      ++sent;
    } catch (const ::mqtt::exception& e) {
      win.giveBack(slot, e.what());  // e.g. the connection is gone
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
  try {
    cli.disconnect()->wait_for(std::chrono::seconds(5));
  } catch (const ::mqtt::exception&) {
  }

  std::sort(lat.begin(), lat.end());
  auto pct = [&](double p) {
    return lat.empty() ? 0.0 : lat[std::min(lat.size() - 1, static_cast<size_t>(p * lat.size()))];
  };
  std::printf("%.1f %.1f %.1f %ld %zu %zu\n", elapsed > 0 ? lat.size() / elapsed : 0.0, pct(0.50),
              pct(0.99), errors, lat.size(), payload.size());
  return 0;
}
