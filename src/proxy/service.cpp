#include "proxy/service.h"

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "build_info.h"
#include "common/base/errors.h"
#include "common/http/server.h"
#include "common/logger/logger.h"
#include "common/sentry/client.h"
#include "common/sentry/log_hook.h"
#include "common/base/strfmt.h"
#include "proxy/agent/agent.h"
#include "proxy/api/server.h"
#include "proxy/auth/authenticator.h"
#include "proxy/auth/secret_manager.h"
#include "proxy/config/config.h"
#include "proxy/mqtt/publisher.h"
#include "proxy/systemd/socket_activation.h"
#include "proxy/systemd/notify.h"

namespace kap::proxy {

namespace {

// Memory upkeep: how often the waiting main thread looks at the request count, and how many
// looks without a new request make the service "quiet".
constexpr std::chrono::milliseconds kQuietTick{1000};
constexpr int kQuietTicksBeforeTrim = 2;

using logger::Log;

// A non-blocking pipe whose read end poll() can wait on; both ends close with it.
class SelfPipe {
 public:
  SelfPipe() {
    if (pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) fds_[0] = fds_[1] = -1;
  }
  ~SelfPipe() {
    if (fds_[0] >= 0) close(fds_[0]);
    if (fds_[1] >= 0) close(fds_[1]);
  }
  SelfPipe(const SelfPipe&) = delete;
  SelfPipe& operator=(const SelfPipe&) = delete;
  int readFd() const { return fds_[0]; }
  int writeFd() const { return fds_[1]; }

 private:
  int fds_[2] = {-1, -1};
};

// A one-slot queue that a signal handler or another thread can fill and poll() can wait on.
class Slot {
 public:
  // Async-signal-safe; a full slot drops the value.
  void put(unsigned char v) const {
    if (filled_.exchange(true)) return;
    ssize_t n = write(pipe_.writeFd(), &v, 1);
    (void)n;
  }
  int readFd() const { return pipe_.readFd(); }
  std::optional<unsigned char> take() const {
    unsigned char v = 0;
    if (read(pipe_.readFd(), &v, 1) == 1) return v;
    return std::nullopt;
  }

 private:
  SelfPipe pipe_;
  mutable std::atomic<bool> filled_{false};
};

// A flag that a signal handler raises and poll() can wait on. Unlike a Slot it can be raised
// again once taken; raisings before it is taken count as one.
class Flag {
 public:
  // Async-signal-safe.
  void raise() const {
    if (raised_.exchange(true)) return;
    ssize_t n = write(pipe_.writeFd(), "!", 1);
    (void)n;
  }
  int readFd() const { return pipe_.readFd(); }
  // Lowers the flag and tells whether it was raised. A raising that comes after this call wakes
  // poll() again.
  bool take() const {
    char buf[16];
    while (read(pipe_.readFd(), buf, sizeof buf) > 0) {
    }
    return raised_.exchange(false);
  }

 private:
  SelfPipe pipe_;
  mutable std::atomic<bool> raised_{false};
};

Slot* gSignals = nullptr;
Flag* gHangups = nullptr;

extern "C" void onStopSignal(int sig) {
  if (gSignals != nullptr) gSignals->put(static_cast<unsigned char>(sig));
}

extern "C" void onHangup(int) {
  if (gHangups != nullptr) gHangups->raise();
}

const char* signalName(int sig) {
  switch (sig) {
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    default:
      return "signal";
  }
}

// Log rotation moves the log files away and sends SIGHUP: the files are opened anew at their
// paths, and the line that says so goes to the new files.
void reopenLogFiles() {
  std::vector<Error> errs = logger::Reopen();
  for (const Error& e : errs) Log().errorf("Failed to reopen log file: {}", logSafe(e.text()));
  if (errs.empty()) Log().info("Signal hangup received. Log files reopened.");
}

// Inputs without which an endpoint refuses or fails every request. Each may still appear later
// (the secret and the KAID token are read when they change or per request), so these are
// warnings: the operator learns of them now rather than from the first caller.
void warnMissingInputs(const config::Config& cfg, const auth::SecretManager& secrets,
                       const auth::Authenticator& authenticator) {
  if (!secrets.GetSecrets()) {
    Log().warnf(
        "No usable signing secret in {}: POST /api/v1/token and POST /api/v1/rpc fail until one "
        "is written there",
        logSafe(cfg.JWTSecretPath));
  }
  if (!authenticator.HasKAIDToken()) {
    Log().warnf(
        "No KAID token in {}: POST /api/v1/token refuses every caller until one is "
        "written there",
        logSafe(cfg.KAIDTokenPath));
  }
  if (!authenticator.HasAPIKey()) {
    Log().warn("KORVANE_PROXY_API_KEY is not set: POST /api/v1/mqtt-publish refuses every caller");
  }
}

std::string hostName(Error& err) {
  char buf[256] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) {
    err = newError(std::string("hostname: ") + std::strerror(errno));
    return {};
  }
  return buf;
}

// Every connection costs a descriptor: take the hard limit rather than the historic soft 1024.
void raiseOpenFileLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
}

}  // namespace

int run() {
  raiseOpenFileLimit();

  // 1. Configuration.
  config::Config cfg = config::LoadConfig();

  // 2. The process logger.
  logger::Configure({.outputs = cfg.LogFilePaths,
                     .level = cfg.GetLogLevel(),
                     .samplingInitial = cfg.LogSamplingInitial,
                     .samplingThereafter = cfg.LogSamplingThereafter});

  // SIGHUP reopens the log files from now on (it would otherwise end the process, which
  // systemd counts as a clean exit). The flag is never freed, like the stop-signal slot.
  Flag& hangups = *new Flag;
  gHangups = &hangups;
  struct sigaction hup {};
  hup.sa_handler = onHangup;
  sigemptyset(&hup.sa_mask);
  hup.sa_flags = SA_RESTART;
  sigaction(SIGHUP, &hup, nullptr);

  // 3.
  Log().infof("starting korvane-agent-proxy version {}", quote(build::kVersion));
  for (const config::SettingWarning& w : cfg.Warnings) Log().warn(w.Message());

  // 4.
  Error hostErr;
  std::string host = hostName(hostErr);
  if (hostErr) Log().errorf("failed to define hostname: {}", hostErr.text());

  // 5. Error reporting, only with a DSN.
  std::shared_ptr<sentry::Client> sentryClient;
  if (!cfg.SentryDSN.empty()) {
    sentry::Options opts;
    opts.dsn = cfg.SentryDSN;
    opts.environment = cfg.SentryEnvironment;
    opts.serverName = host;
    opts.release = build::kVersion;
    opts.attachStacktrace = true;
    auto client = sentry::Init(opts);
    if (!client) {
      Log().errorf("Sentry initialization failed: {}", client.error().text());
    } else {
      sentryClient = *client;
      sentry::LogHookOptions hookOpts{.tagsPath = cfg.SentryTagsPath,
                                      .samplePeriod = cfg.SentrySamplePeriod,
                                      .firstN = cfg.SentryFirstN,
                                      .thereafter = cfg.SentryThereafter};
      if (Error e = sentry::AddSentryHandler(sentryClient, hookOpts)) {
        Log().errorf("Unable to add sentry handler: {}", e.text());
      } else {
        Log().info("Sentry integration initialized successfully");
      }
    }
  }

  // 6.
  auto secrets = auth::NewSecretManager(cfg.JWTSecretPath, cfg.JWTSecretPathOld);
  if (!secrets) {
    logger::Sync();
    Log().fatalf("Failed to create secret manager: {}", secrets.error().text());
  }
  std::shared_ptr<auth::SecretManager> secretManager = *secrets;

  // 7.
  auto authenticator = auth::NewAuthenticator(secretManager, cfg.KAIDTokenPath);
  warnMissingInputs(cfg, *secretManager, *authenticator);

  // 8.
  auto agentClient = agent::NewAgentClient(cfg.SocketPath);

  // 9.
  mqtt::PublisherConfig pubCfg{cfg.KAIDPath, cfg.KAIDTokenPath, cfg.APIBaseURL, cfg.MQTTBrokerURL,
                               cfg.FeatureFlagsPath};
  auto publisher = mqtt::NewPublisher(Log().named("mqtt"), pubCfg);

  // 10.
  auto apiServer = api::NewServer(agentClient, authenticator, publisher);
  http::Limits limits;
  limits.maxBodyBytes = static_cast<uint64_t>(cfg.MaxBodyBytes);
  limits.headerTimeout = cfg.HeaderTimeout;
  limits.bodyTimeout = cfg.BodyTimeout;
  limits.idleTimeout = cfg.IdleTimeout;
  http::Server httpServer(apiServer->Router(), 0, limits);

  // 11.
  Result<http::Listener> listener;
  if (isSocketActivated()) {
    Log().info("Using systemd socket activation");
    listener = getSocketActivationListener();
  } else {
    listener = http::listenTCP(fmt::format("{}:{}", cfg.Host, cfg.Port));
  }
  if (!listener) {
    logger::Sync();
    Log().fatalf("Failed to create listener: {}", listener.error().text());
  }

  // 12.
  Log().infof("Listening on {}", listener->address());

  // 13. The serving thread reports the loop's end through a one-slot queue.
  Slot served;
  Error serveErr;
  std::mutex serveMu;
  std::thread serving([&, l = std::move(*listener)]() mutable {
    Error e = httpServer.serve(std::move(l));
    {
      std::lock_guard<std::mutex> lock(serveMu);
      serveErr = e;
    }
    served.put(1);
  });

  // 14.
  if (Error e = systemd::NotifyReady()) Log().errorf("Failed to notify systemd: {}", e.text());

  // 15. From here on the first SIGINT or SIGTERM starts the graceful shutdown; later ones are
  // dropped by the full slot. The slot is never freed: the handler stays in place to the end, so
  // a signal that comes while the service is exiting, even after this function has returned,
  // still finds it.
  Slot& signals = *new Slot;
  gSignals = &signals;
  struct sigaction sa {};
  sa.sa_handler = onStopSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);

  // 16. While waiting, give memory freed after a burst of requests back to the system once the
  // service has been quiet for a while (the allocator keeps freed pages of its per-thread arenas
  // otherwise). Never during traffic: trimming holds the allocator's locks.
  int status = 0;
  pollfd fds[3] = {
      {signals.readFd(), POLLIN, 0}, {served.readFd(), POLLIN, 0}, {hangups.readFd(), POLLIN, 0}};
  uint64_t seenRequests = httpServer.requestCount();
  uint64_t trimmedAt = UINT64_MAX;  // start-up's own garbage goes too
  int quietTicks = 0;
  while (true) {
    int n = poll(fds, 3, static_cast<int>(kQuietTick.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    if (n == 0) {
      const uint64_t now = httpServer.requestCount();
      quietTicks = now == seenRequests ? quietTicks + 1 : 0;
      seenRequests = now;
      if (quietTicks >= kQuietTicksBeforeTrim && now != trimmedAt) {
        malloc_trim(0);
        trimmedAt = now;
      }
      continue;
    }
    if ((fds[2].revents & POLLIN) && hangups.take()) reopenLogFiles();
    if (fds[0].revents & POLLIN) {
      if (auto sig = signals.take()) {
        Log().infof("Signal {} received. Initiating graceful shutdown.", signalName(*sig));
        break;
      }
    }
    if (fds[1].revents & POLLIN) {
      served.take();
      std::lock_guard<std::mutex> lock(serveMu);
      if (!is(serveErr, http::ErrServerClosed)) {
        Log().errorf("Server error: {}. Initiating graceful shutdown.", serveErr.text());
        status = 1;
      }
      break;
    }
  }

  // 17.
  if (Error e = httpServer.shutdown(std::chrono::seconds(10))) {
    Log().errorf("HTTP server shutdown error: {}", e.text());
    status = 1;
  } else {
    Log().info("HTTP server shut down successfully.");
  }
  serving.join();

  // 18.
  if (status == 1) Log().warnf("Exiting with status code {} due to errors encountered.", status);

  // 19. Release in reverse order.
  publisher->Stop();
  agentClient->Close();
  logger::Sync();
  secretManager->Stop();
  if (sentryClient) {
    sentryClient->Flush(std::chrono::seconds(2));
    // A report still being sent after the flush limit is abandoned here, so that its thread is
    // not still using the TLS library while the process exits.
    sentryClient->Close();
  }

  // 20.
  return status;
}

}  // namespace kap::proxy
