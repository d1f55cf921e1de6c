// The publisher against a real Mosquitto over TLS on a loopback port (tests/fixtures/broker),
// trusted through SSL_CERT_FILE and a throwaway CA. Intervals are shortened so that every
// test ends within seconds.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/logger/logger.h"
#include "proxy/mqtt/publisher.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kap::mqtt::PublisherConfig;
using kap::mqtt::PublisherTimings;
using kap::mqtt::StatusRecord;
using kap::testing::writeFile;

namespace {

int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

std::string readAll(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Polls `pred` until it holds or `limit` passes; the result is the last answer.
bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = 8s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return pred();
}

// A mosquitto_sub child on the test broker with its own account; collects what arrives. It runs
// in its own process: MQTT clients in one process share the library's I/O threads, which would
// slow the publisher's connection under test.
struct Received {
  std::string topic;
  int qos = -1;
  bool retained = true;
  std::string payload;
};

class Subscriber {
 public:
  Subscriber(int port, const std::string& ca, const std::string& topic, const fs::path& brokerLog) {
    id_ = "watcher-" + std::to_string(::getpid()) + "-" + std::to_string(++count_);
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], STDOUT_FILENO);
    std::string portText = std::to_string(port);
    std::vector<std::string> args = {
        "mosquitto_sub", "-h", "localhost",      "-p", portText, "--cafile", ca,  "-u",
        "watcher",       "-P", "watcher-secret", "-i", id_,      "-q",       "1", "-t",
        topic,           "-F", "%t %q %r %x"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (::posix_spawnp(&pid_, "mosquitto_sub", &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    fd_ = fds[0];
    ready_ = eventually(
        [&] { return readAll(brokerLog).find("Sending SUBACK to " + id_) != std::string::npos; });
  }
  ~Subscriber() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    if (fd_ >= 0) ::close(fd_);
  }
  bool ready() const { return ready_; }
  // The next message, or nothing after `limit`.
  std::optional<Received> next(std::chrono::milliseconds limit = 10s) {
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (size_t nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return parse(line);
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0 || fd_ < 0) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[4096];
      ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }

 private:
  static Received parse(const std::string& line) {
    Received r;
    std::istringstream in(line);
    std::string hex;
    int retained = 1;
    in >> r.topic >> r.qos >> retained >> hex;
    r.retained = retained != 0;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
      r.payload.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return r;
  }
  static inline int count_ = 0;
  std::string id_;
  pid_t pid_ = -1;
  int fd_ = -1;
  bool ready_ = false;
  std::string buf_;
};

StatusRecord sampleRecord(std::string stage = "delivered") {
  StatusRecord r;
  r.Timestamp = 1717171717.25;
  r.ReporterID = "reporter <1>";
  r.ReporterIncrement = 3;
  r.MessageReporterID = "mr-9";
  r.MessageReporterIncrement = 18446744073709551615ull;
  r.MessageType = "email";
  r.Stage = std::move(stage);
  r.KAID = "not-the-file-kaid";
  return r;
}

class PublisherBroker : public ::testing::Test {
 protected:
  void SetUp() override {
    brokerDir_ = dir_ / "broker";
    port_ = freePort();
    cfg_.KAIDPath = (dir_ / "kaid").string();
    cfg_.KAIDTokenPath = (dir_ / "kaid-token").string();
    cfg_.FeatureFlagsPath = (dir_ / "flags.json").string();
    cfg_.BrokerURL = "ssl://localhost:" + std::to_string(port_);
    // A success is counted only when the broker acknowledges within the wait, and a connection
    // made while a sanitizer build shares the machine with other work can take seconds. Tests
    // of the wait's expiry shorten it for themselves.
    timings_.publishWait = 6s;
    timings_.metricsWait = 2s;
    timings_.connectWatch = 1s;
    timings_.connectRetry = 1s;
    timings_.metricsInterval = 1h;
    log_ = kap::logger::CreateLogger(false, {(dir_ / "log").string()}, kap::logger::Level::Info,
                                     100000, 1);
    brokerEnv_ = "BROKER_USERS='kaid-a:token-a kaid-b:token-b watcher:watcher-secret' ";
  }
  void TearDown() override {
    if (pub_) pub_->Stop();
    pub_.reset();
    sh("stop");
  }

  int sh(const std::string& cmd, const std::string& env = "") {
    std::string line =
        brokerEnv_ + env + " bash " KAP_SOURCE_DIR "/tests/fixtures/broker/broker.sh " + cmd + " " +
        brokerDir_.string() + (cmd == "start" ? " " + std::to_string(port_) : "") + " 2>/dev/null";
    return std::system(line.c_str());
  }
  // The CA exists before the broker runs, so clients made earlier already trust it.
  void makeCerts(const std::string& env = "") {
    ASSERT_EQ(sh("certs", env), 0);
    ::setenv("SSL_CERT_FILE", (brokerDir_ / "ca.crt").c_str(), 1);
  }
  void startBroker(const std::string& env = "") {
    makeCerts(env);
    ASSERT_EQ(sh("start", "BROKER_LOG_TYPES=all " + env), 0);
  }
  void newPublisher() { pub_ = kap::mqtt::NewPublisher(log_, cfg_, timings_); }
  std::string log() { return readAll(dir_ / "log"); }
  std::string brokerLog() { return readAll(brokerDir_ / "mosquitto.log"); }
  bool logHas(const std::string& s, std::chrono::milliseconds limit = 8s) {
    return eventually([&] { return log().find(s) != std::string::npos; }, limit);
  }
  std::string ca() { return (brokerDir_ / "ca.crt").string(); }

  kap::testing::TempDir tmp_;
  fs::path dir_{tmp_.path()};
  fs::path brokerDir_;
  int port_ = 0;
  std::string brokerEnv_;
  PublisherConfig cfg_;
  PublisherTimings timings_;
  std::shared_ptr<kap::logger::Logger> log_;
  std::shared_ptr<kap::mqtt::Publisher> pub_;
};

TEST_F(PublisherBroker, DeliversTheExactPayloadOnTheKAIDTopic) {
  startBroker();
  writeFile(dir_ / "kaid", "kaid-a\n");
  writeFile(dir_ / "kaid-token", "  token-a\n");
  Subscriber sub(port_, ca(), "agent/#", brokerDir_ / "mosquitto.log");
  ASSERT_TRUE(sub.ready()) << brokerLog();
  newPublisher();

  StatusRecord rec = sampleRecord();
  ASSERT_FALSE(pub_->Publish(rec));
  auto m = sub.next();
  ASSERT_TRUE(m) << log() << brokerLog();
  EXPECT_EQ(m->topic, "agent/kaid-a/message-status");
  EXPECT_EQ(m->payload, kap::mqtt::MarshalStatusRecord(rec).value());
  EXPECT_EQ(m->qos, 1);
  EXPECT_FALSE(m->retained);

  EXPECT_TRUE(eventually([&] { return pub_->counters().publishSuccess == 1; }));
  EXPECT_EQ(pub_->counters().publishFailed, 0);
  EXPECT_EQ(pub_->clientKAID(), "kaid-a");
  EXPECT_TRUE(pub_->clientConnected());
  EXPECT_TRUE(pub_->clientConnectionOpen());
  EXPECT_TRUE(logHas("MQTT connected to ssl://localhost:" + std::to_string(port_)));
  // The client identity and account the broker saw.
  EXPECT_NE(brokerLog().find("as proxy-kaid-a"), std::string::npos) << brokerLog();
  EXPECT_NE(brokerLog().find("u'kaid-a'"), std::string::npos) << brokerLog();
  EXPECT_EQ(log().find("token-a"), std::string::npos) << "the password never reaches the log";
}

TEST_F(PublisherBroker, NoKAIDMeansNoClientUntilTheFileAppears) {
  startBroker();
  writeFile(dir_ / "kaid-token", "token-a");
  newPublisher();

  kap::Error err = pub_->Publish(sampleRecord());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "empty KAID, cannot publish");
  EXPECT_EQ(pub_->clientKAID(), "");
  EXPECT_FALSE(pub_->clientConnected());
  auto c = pub_->counters();
  EXPECT_EQ(c.publishSuccess + c.publishFailed + c.waiterCapSkipped, 0);

  writeFile(dir_ / "kaid", "kaid-a");  // appears after start-up: no restart needed
  Subscriber sub(port_, ca(), "agent/kaid-a/message-status", brokerDir_ / "mosquitto.log");
  ASSERT_TRUE(sub.ready()) << brokerLog();
  ASSERT_FALSE(pub_->Publish(sampleRecord()));
  EXPECT_TRUE(sub.next()) << log();
  EXPECT_EQ(pub_->clientKAID(), "kaid-a");
}

TEST_F(PublisherBroker, HeldWhileTheBrokerIsDownAndDeliveredOnceItStarts) {
  makeCerts();
  writeFile(dir_ / "kaid", "kaid-a");
  writeFile(dir_ / "kaid-token", "token-a");
  timings_.publishWait = 1500ms;
  newPublisher();

  ASSERT_FALSE(pub_->Publish(sampleRecord("queued-stage")));
  // The waiter finds the client retrying with no open connection: queued, not failed.
  EXPECT_TRUE(logHas("MQTT publish queued, broker not connected yet stage=queued-stage type=email"))
      << log();
  EXPECT_TRUE(logHas("MQTT not connected yet after 10s, still retrying")) << log();
  EXPECT_TRUE(pub_->clientConnected()) << "retrying still counts as connected";
  EXPECT_FALSE(pub_->clientConnectionOpen());
  auto c = pub_->counters();
  EXPECT_EQ(c.publishSuccess + c.publishFailed + c.waiterCapSkipped, 0);

  startBroker();
  ASSERT_TRUE(eventually([&] { return pub_->clientConnectionOpen(); }, 15s)) << log();
  std::string payload = kap::mqtt::MarshalStatusRecord(sampleRecord("queued-stage")).value();
  std::string received =
      "Received PUBLISH from proxy-kaid-a (d0, q1, r0, m1, "
      "'agent/kaid-a/message-status', ... (" +
      std::to_string(payload.size()) + " bytes))";
  EXPECT_TRUE(eventually([&] { return brokerLog().find(received) != std::string::npos; }))
      << brokerLog();
}

TEST_F(PublisherBroker, PasswordIsReadAgainAtEveryAttempt) {
  startBroker();
  writeFile(dir_ / "kaid", "kaid-a");
  writeFile(dir_ / "kaid-token", "wrong-token");
  Subscriber sub(port_, ca(), "agent/kaid-a/message-status", brokerDir_ / "mosquitto.log");
  ASSERT_TRUE(sub.ready()) << brokerLog();
  newPublisher();

  StatusRecord rec = sampleRecord();
  ASSERT_FALSE(pub_->Publish(rec));
  EXPECT_TRUE(eventually([&] { return brokerLog().find("not authorised") != std::string::npos; }))
      << brokerLog();
  EXPECT_FALSE(sub.next(300ms));

  writeFile(dir_ / "kaid-token", "token-a\n");  // no KAID change: the same client, next attempt
  auto m = sub.next(15s);
  ASSERT_TRUE(m) << log() << brokerLog();
  EXPECT_EQ(m->payload, kap::mqtt::MarshalStatusRecord(rec).value());
  EXPECT_EQ(log().find("kaid rotated"), std::string::npos);
}

// After a lost connection the client reconnects by itself, with the token as the file holds it
// then, and a record published while the broker was away arrives after the reconnection.
TEST_F(PublisherBroker, ReconnectionAfterALossReadsTheTokenAgainAndDeliversWhatWasHeld) {
  startBroker();
  writeFile(dir_ / "kaid", "kaid-a");
  writeFile(dir_ / "kaid-token", "token-a");
  newPublisher();
  ASSERT_FALSE(pub_->Publish(sampleRecord("before")));
  ASSERT_TRUE(eventually([&] { return pub_->counters().publishSuccess == 1; })) << log();

  sh("stop");
  ASSERT_TRUE(logHas("MQTT connection lost: ")) << log();
  EXPECT_TRUE(pub_->clientConnected());
  EXPECT_FALSE(pub_->clientConnectionOpen());
  // The token changed meanwhile: only the new one lets the client back in.
  brokerEnv_ = "BROKER_USERS='kaid-a:token-a2 watcher:watcher-secret' ";
  writeFile(dir_ / "kaid-token", "token-a2\n");
  ASSERT_FALSE(pub_->Publish(sampleRecord("held-while-away")));
  startBroker();

  std::string held = kap::mqtt::MarshalStatusRecord(sampleRecord("held-while-away")).value();
  std::string received =
      "'agent/kaid-a/message-status', ... (" + std::to_string(held.size()) + " bytes))";
  EXPECT_TRUE(eventually([&] { return brokerLog().find(received) != std::string::npos; }, 15s))
      << log() << brokerLog();
  EXPECT_TRUE(pub_->clientConnectionOpen());
  EXPECT_TRUE(logHas("MQTT reconnecting (kaid=kaid-a)")) << log();
  std::string out = log();
  size_t first = out.find("MQTT connected to ");
  ASSERT_NE(first, std::string::npos);
  EXPECT_NE(out.find("MQTT connected to ", first + 1), std::string::npos) << out;
  EXPECT_EQ(out.find("token-a"), std::string::npos) << "the password never reaches the log";
  EXPECT_EQ(pub_->counters().publishFailed, 0);
}

// The stand-in of tests/fixtures/broker/pingless.py in front of the test broker: it withholds the
// broker's PINGRESPs on the first connection made through it and passes everything else.
class PinglessProxy {
 public:
  PinglessProxy(const fs::path& brokerDir, int brokerPort) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], STDOUT_FILENO);
    std::vector<std::string> args = {"/usr/bin/python3",
                                     KAP_SOURCE_DIR "/tests/fixtures/broker/pingless.py",
                                     brokerDir.string(), std::to_string(brokerPort)};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (::posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    // The first line it prints is its port.
    std::string line;
    pollfd p{fds[0], POLLIN, 0};
    while (line.find('\n') == std::string::npos && ::poll(&p, 1, 10000) > 0) {
      char chunk[64];
      ssize_t n = ::read(fds[0], chunk, sizeof chunk);
      if (n <= 0) break;
      line.append(chunk, static_cast<size_t>(n));
    }
    ::close(fds[0]);
    port_ = std::atoi(line.c_str());
  }
  ~PinglessProxy() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  int port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

// A PINGREQ that stays unanswered for the ping time-out ends the connection, well before the
// library's own keep-alive check would (some 1.5 keep-alive intervals after the ping); a new one
// is made at once and carries what is published next.
TEST_F(PublisherBroker, UnansweredPingDropsTheConnectionAndConnectsAgain) {
  startBroker();
  PinglessProxy proxy(brokerDir_, port_);
  ASSERT_GT(proxy.port(), 0);
  cfg_.BrokerURL = "ssl://localhost:" + std::to_string(proxy.port());
  timings_.keepAlive = 3s;
  timings_.pingTimeout = 1s;
  writeFile(dir_ / "kaid", "kaid-a");
  writeFile(dir_ / "kaid-token", "token-a");
  newPublisher();
  ASSERT_FALSE(pub_->Publish(sampleRecord("before")));
  ASSERT_TRUE(eventually([&] { return pub_->counters().publishSuccess == 1; })) << log();

  // The first ping goes out after 3 s of quiet and is given 1 s.
  ASSERT_TRUE(logHas("WARN\tMQTT connection lost: PINGRESP not received within 1s", 10s)) << log();
  EXPECT_TRUE(logHas("MQTT reconnecting (kaid=kaid-a)")) << log();
  EXPECT_TRUE(eventually([&] {
    std::string out = log();
    size_t lost = out.find("MQTT connection lost");
    return lost != std::string::npos && out.find("MQTT connected to ", lost) != std::string::npos;
  })) << log();
  EXPECT_TRUE(pub_->clientConnected());

  ASSERT_FALSE(pub_->Publish(sampleRecord("after")));
  EXPECT_TRUE(eventually([&] { return pub_->counters().publishSuccess == 2; })) << log();
  // The new connection's pings are answered: no second loss in a few keep-alive intervals.
  std::this_thread::sleep_for(7s);
  std::string out = log();
  size_t first = out.find("MQTT connection lost");
  EXPECT_EQ(out.find("MQTT connection lost", first + 1), std::string::npos) << out;
  EXPECT_TRUE(pub_->clientConnectionOpen());
  EXPECT_EQ(pub_->counters().publishFailed, 0);
}

TEST_F(PublisherBroker, KAIDRotationMovesToANewClientAndTopic) {
  startBroker();
  writeFile(dir_ / "kaid", "kaid-a");
  writeFile(dir_ / "kaid-token", "token-a");
  Subscriber sub(port_, ca(), "agent/+/message-status", brokerDir_ / "mosquitto.log");
  ASSERT_TRUE(sub.ready()) << brokerLog();
  newPublisher();

  ASSERT_FALSE(pub_->Publish(sampleRecord()));
  auto first = sub.next();
  ASSERT_TRUE(first) << log();
  EXPECT_EQ(first->topic, "agent/kaid-a/message-status");

  // Emptied or removed: the last KAID stays in force and no client is replaced.
  writeFile(dir_ / "kaid", "\n");
  ASSERT_FALSE(pub_->Publish(sampleRecord()));
  fs::remove(dir_ / "kaid");
  ASSERT_FALSE(pub_->Publish(sampleRecord()));
  for (int i = 0; i < 2; ++i) {
    auto m = sub.next();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->topic, "agent/kaid-a/message-status");
  }
  EXPECT_EQ(log().find("kaid rotated"), std::string::npos);

  writeFile(dir_ / "kaid", "kaid-b\n");
  writeFile(dir_ / "kaid-token", "token-b");
  ASSERT_FALSE(pub_->Publish(sampleRecord()));
  auto second = sub.next();
  ASSERT_TRUE(second) << log() << brokerLog();
  EXPECT_EQ(second->topic, "agent/kaid-b/message-status");
  EXPECT_EQ(pub_->clientKAID(), "kaid-b");
  EXPECT_TRUE(logHas("MQTT kaid rotated to \"kaid-b\", reconnecting under new credentials"));
  EXPECT_TRUE(eventually([&] {
    return brokerLog().find("Client proxy-kaid-a disconnected") != std::string::npos;
  })) << brokerLog();
  EXPECT_NE(brokerLog().find("as proxy-kaid-b"), std::string::npos);
  EXPECT_TRUE(eventually([&] { return pub_->counters().publishSuccess == 4; })) << log();
}

TEST_F(PublisherBroker, MetricsFollowTheFlagAndCarryDifferences) {
  startBroker();
  writeFile(dir_ / "kaid", "kaid-a");
  writeFile(dir_ / "kaid-token", "token-a");
  writeFile(dir_ / "flags.json", R"({"flags": ["message_loss_observability"]})");
  Subscriber sub(port_, ca(), "agent/kaid-a/general-metrics", brokerDir_ / "mosquitto.log");
  ASSERT_TRUE(sub.ready()) << brokerLog();
  timings_.metricsInterval = 600ms;
  newPublisher();

  ASSERT_FALSE(pub_->Publish(sampleRecord()));
  auto m = sub.next(10s);
  ASSERT_TRUE(m) << log();
  EXPECT_EQ(m->payload, kap::mqtt::BuildMetricsPayload(1, 0, 0).value());
  EXPECT_EQ(m->qos, 1);
  EXPECT_FALSE(m->retained);
  // Nothing since the last report: no metrics message.
  EXPECT_FALSE(sub.next(1500ms));

  // Flag off: the counts are dropped at the tick, not kept for later.
  writeFile(dir_ / "flags.json", "{}");
  ASSERT_FALSE(pub_->Publish(sampleRecord()));
  ASSERT_TRUE(eventually([&] { return pub_->counters().publishSuccess == 1; }));
  EXPECT_TRUE(eventually([&] { return pub_->counters().publishSuccess == 0; }));
  writeFile(dir_ / "flags.json", R"({"message_loss_observability": 1})");
  EXPECT_FALSE(sub.next(1500ms));
}

TEST_F(PublisherBroker, StopMakesTheLastEmissionThenDisconnectsAndIsSafeTwice) {
  startBroker();
  writeFile(dir_ / "kaid", "kaid-a");
  writeFile(dir_ / "kaid-token", "token-a");
  writeFile(dir_ / "flags.json", R"(["message_loss_observability"])");
  Subscriber sub(port_, ca(), "agent/kaid-a/general-metrics", brokerDir_ / "mosquitto.log");
  ASSERT_TRUE(sub.ready()) << brokerLog();
  newPublisher();  // the interval is an hour: only Stop emits

  ASSERT_FALSE(pub_->Publish(sampleRecord()));
  ASSERT_FALSE(pub_->Publish(sampleRecord()));
  ASSERT_TRUE(eventually([&] { return pub_->counters().publishSuccess == 2; })) << log();

  pub_->Stop();
  auto m = sub.next(5s);
  ASSERT_TRUE(m) << log();
  EXPECT_EQ(m->payload, kap::mqtt::BuildMetricsPayload(2, 0, 0).value());
  EXPECT_FALSE(pub_->clientConnected());
  EXPECT_TRUE(eventually([&] {
    return brokerLog().find("Client proxy-kaid-a disconnected") != std::string::npos;
  })) << brokerLog();
  pub_->Stop();  // only asks the (already closed) client again

  // A publish after Stop reuses the closed client and is counted as failed.
  ASSERT_FALSE(pub_->Publish(sampleRecord("late")));
  EXPECT_TRUE(eventually([&] { return pub_->counters().publishFailed == 1; })) << log();
  EXPECT_TRUE(logHas("MQTT publish failed stage=late type=email: "));
}

TEST_F(PublisherBroker, StopBeforeAnyPublishSendsNothing) {
  startBroker();
  writeFile(dir_ / "kaid", "kaid-a");
  writeFile(dir_ / "flags.json", R"(["message_loss_observability"])");
  Subscriber sub(port_, ca(), "agent/#", brokerDir_ / "mosquitto.log");
  ASSERT_TRUE(sub.ready()) << brokerLog();
  newPublisher();
  pub_->Stop();
  pub_->Stop();
  EXPECT_FALSE(sub.next(500ms));
  EXPECT_EQ(pub_->clientKAID(), "");
  EXPECT_EQ(brokerLog().find("proxy-kaid-a"), std::string::npos);
}

TEST_F(PublisherBroker, BrokerCertificateForAnotherHostIsRefused) {
  startBroker("BROKER_CERT_HOSTS=DNS:wrong.example.invalid");
  writeFile(dir_ / "kaid", "kaid-a");
  writeFile(dir_ / "kaid-token", "token-a");
  timings_.publishWait = 1500ms;
  newPublisher();
  ASSERT_FALSE(pub_->Publish(sampleRecord("tls")));
  EXPECT_TRUE(logHas("MQTT publish queued, broker not connected yet stage=tls type=email"))
      << log();
  EXPECT_FALSE(pub_->clientConnectionOpen());
  EXPECT_EQ(brokerLog().find("as proxy-kaid-a"), std::string::npos) << brokerLog();
}

TEST_F(PublisherBroker, WaiterCapAndHeldMessageLimitAreCountedAndLogged) {
  makeCerts();  // no broker: every message stays with the client
  writeFile(dir_ / "kaid", "kaid-a");
  timings_.publishWait = 1500ms;
  timings_.waiterSlots = 2;
  timings_.maxBufferedMessages = 3;
  newPublisher();

  for (int i = 0; i < 3; ++i) ASSERT_FALSE(pub_->Publish(sampleRecord("s" + std::to_string(i))));
  EXPECT_TRUE(eventually([&] { return pub_->counters().waiterCapSkipped == 1; }));
  EXPECT_TRUE(logHas("MQTT publish waiter cap reached, skipping wait stage=s2 type=email"));

  // The client holds three; the fourth is refused, counted as failed and logged.
  ASSERT_FALSE(pub_->Publish(sampleRecord("over")));
  EXPECT_TRUE(eventually([&] { return pub_->counters().publishFailed == 1; }));
  EXPECT_TRUE(logHas("MQTT publish failed stage=over type=email: ")) << log();
  // The two watched ones time out as queued and change no counter.
  EXPECT_TRUE(logHas("MQTT publish queued, broker not connected yet stage=s1 type=email"));
  EXPECT_EQ(pub_->counters().publishSuccess, 0);
  EXPECT_EQ(pub_->counters().publishFailed, 1);
}

TEST_F(PublisherBroker, RecordsBeyondTheHandOffLimitAreRefusedAtOnce) {
  // The hand-off thread keeps the client's slow publish call off the callers' threads; what
  // cannot wait for it is refused right away and counted, and the caller is told.
  makeCerts();
  writeFile(dir_ / "kaid", "kaid-a");
  timings_.maxWaitingHandOff = 0;
  newPublisher();
  kap::Error err = pub_->Publish(sampleRecord("full"));
  EXPECT_EQ(err.text(), "too many messages waiting for the MQTT client");
  EXPECT_EQ(pub_->counters().publishFailed, 1);
  EXPECT_EQ(pub_->clientKAID(), "");  // nothing reached a client
}

// A retry of the connection with an empty or missing token file once crashed the process inside
// the client library; the retry must simply go out without a password.
TEST_F(PublisherBroker, RetryWithoutTokenFileKeepsRunning) {
  makeCerts();  // no broker listening: the client keeps retrying
  writeFile(dir_ / "kaid", "kaid-a");
  std::filesystem::remove(dir_ / "kaid-token");
  timings_.connectRetry = std::chrono::seconds(1);
  newPublisher();
  ASSERT_FALSE(pub_->Publish(sampleRecord("no-token")));
  // Long enough for several attempts, each of which runs the credentials callback.
  std::this_thread::sleep_for(std::chrono::seconds(4));
  EXPECT_TRUE(pub_->clientConnected());
  EXPECT_FALSE(pub_->clientConnectionOpen());
  pub_->Stop();
}

// Until the first connection succeeds the client tries again at the same interval every time,
// without backing off: a broker or token that turns up later is used within one interval.
TEST_F(PublisherBroker, FirstConnectionIsRetriedAtAnEvenInterval) {
  makeCerts();
  // In place of the broker: a listener that counts connection attempts and drops each one.
  int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(lfd, 0);
  int one = 1;
  ::setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port_));
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(lfd, 16), 0);
  std::atomic<int> attempts{0};
  std::atomic<bool> done{false};
  std::thread acceptor([&] {
    while (!done) {
      pollfd p{lfd, POLLIN, 0};
      if (::poll(&p, 1, 100) == 1) {
        int c = ::accept(lfd, nullptr, nullptr);
        if (c >= 0) {
          ++attempts;
          ::close(c);
        }
      }
    }
  });

  writeFile(dir_ / "kaid", "kaid-a");
  writeFile(dir_ / "kaid-token", "token-a");
  timings_.connectRetry = 1s;
  newPublisher();
  ASSERT_FALSE(pub_->Publish(sampleRecord("retry-cadence")));
  // Each failed attempt takes the library about two seconds on top of the one-second interval,
  // so attempts come every three seconds or so: four in the first ten and a half. A wait that
  // doubles after each failure (1, 2, 4 s, each plus those two seconds) makes three.
  std::this_thread::sleep_for(10500ms);
  const int seen = attempts.load();
  done = true;
  acceptor.join();
  ::close(lfd);
  EXPECT_GE(seen, 4) << log();
  EXPECT_FALSE(pub_->clientConnectionOpen());
}

TEST_F(PublisherBroker, UnusableBrokerURLFailsPublishesAndIsLogged) {
  cfg_.BrokerURL = "nonsense://127.0.0.1:1";
  writeFile(dir_ / "kaid", "kaid-a");
  newPublisher();
  ASSERT_FALSE(pub_->Publish(sampleRecord("bad-url")));
  EXPECT_TRUE(logHas("MQTT connect attempt returned an error, still retrying: ")) << log();
  EXPECT_TRUE(eventually([&] { return pub_->counters().publishFailed == 1; }));
  EXPECT_TRUE(logHas("MQTT publish failed stage=bad-url type=email: "));
  EXPECT_FALSE(pub_->clientConnected());
}

// The KAID file's content is trimmed of Unicode blanks at both ends; bytes that are not
// well-formed UTF-8 are never blanks. No broker is needed: the client names the KAID it serves
// as soon as a record is handed to it.
TEST_F(PublisherBroker, KAIDFileIsTrimmedOfUnicodeBlanksOnly) {
  struct Case {
    const char* content;
    const char* kaid;
  };
  const Case cases[] = {
      {"kaid-a\n", "kaid-a"},
      {"\t\v\f kaid-a \r\n", "kaid-a"},
      {"kaid a", "kaid a"},
      {"\xC2\xA0\xC2\x85kaid-a\xE3\x80\x80", "kaid-a"},          // U+00A0 U+0085 U+3000
      {"\xE1\x9A\x80kaid-a\xE2\x80\x8A\xE2\x80\xAF", "kaid-a"},  // U+1680 U+200A U+202F
      {"\xE2\x80\xA8\xE2\x80\xA9kaid-a\xE2\x81\x9F", "kaid-a"},  // U+2028 U+2029 U+205F
      {"\xE2\x80\x8Bkaid-a", "\xE2\x80\x8Bkaid-a"},              // U+200B is no blank
      {"\xE2\x80kaid-a", "\xE2\x80kaid-a"},                      // cut short: kept
      {"kaid-a\xE2\x80 ", "kaid-a\xE2\x80"},
      {"\x80kaid-a\xC2", "\x80kaid-a\xC2"},
  };
  cfg_.BrokerURL = "ssl://127.0.0.1:1";
  for (const Case& c : cases) {
    writeFile(dir_ / "kaid", c.content);
    newPublisher();
    ASSERT_FALSE(pub_->Publish(sampleRecord()));
    EXPECT_TRUE(eventually([&] { return pub_->clientKAID() == c.kaid; }, 3s))
        << "file content: " << c.content << ", client KAID: " << pub_->clientKAID();
    pub_->Stop();
    pub_.reset();
  }
}

}  // namespace
