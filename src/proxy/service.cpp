#include "proxy/service.h"

#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "build_info.h"
#include "common/base/errors.h"
#include "common/base/strfmt.h"
#include "common/base/text.h"
#include "common/http/server.h"
#include "common/logger/logger.h"
#include "common/sentry/client.h"
#include "common/sentry/hub.h"
#include "common/sentry/log_hook.h"
#include "proxy/agent/agent.h"
#include "proxy/api/server.h"
#include "proxy/auth/authenticator.h"
#include "proxy/auth/secret_manager.h"
#include "proxy/check/secret_strength.h"
#include "proxy/config/config.h"
#include "proxy/lifecycle.h"
#include "proxy/mqtt/publisher.h"
#include "proxy/status.h"
#include "proxy/systemd/notify.h"
#include "proxy/systemd/socket_activation.h"

namespace kap::proxy {

namespace {

using logger::Log;

// How long a stop waits for the requests in progress before it cuts them off.
constexpr auto kShutdownTimeout = std::chrono::seconds(10);
// How long the error reports still queued at exit are given to go out.
constexpr auto kReportFlushTimeout = std::chrono::seconds(2);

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
  if (auto pair = secrets.GetSecrets(); !pair) {
    Log().warnf(
        "No usable signing secret in {}: POST /api/v1/token and POST /api/v1/rpc fail until one "
        "is written there",
        logSafe(cfg.JWTSecretPath));
  } else if (std::string weak = check::WeakSecrets(*pair); !weak.empty()) {
    Log().warnf("Weak signing secret: {}; use at least {} random bytes", weak,
                check::kStrongSecretBytes);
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
    err = newError("hostname: " + errnoText(errno, ErrnoStyle::System));
    return {};
  }
  return buf;
}

// Descriptors beyond the connections: the listener, the log files, the file watches, the broker
// and error-report connections.
constexpr rlim_t kSpareDescriptors = 256;

// Every connection costs a descriptor: the budgets say how many the service may hold, and the
// limit is raised (never lowered) to that, within the hard limit. A limit below it is said once.
void raiseOpenFileLimit(uint64_t clientConnections, uint64_t agentConnections) {
  const rlim_t need = clientConnections + agentConnections + kSpareDescriptors;
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return;
  if (lim.rlim_cur < need) {
    lim.rlim_cur = std::min(need, lim.rlim_max);
    if (setrlimit(RLIMIT_NOFILE, &lim) != 0 && getrlimit(RLIMIT_NOFILE, &lim) != 0) return;
  }
  if (lim.rlim_cur < need) {
    Log().warnf(
        "open-file limit {} is below the {} the connection budgets need ({} client + {} agent "
        "connections + {}): raise LimitNOFILE= or lower KORVANE_PROXY_MAX_CONNECTIONS",
        lim.rlim_cur, need, clientConnections, agentConnections, kSpareDescriptors);
  }
}

// Error reporting, only with a DSN: the client, and the hook that makes Log report its errors
// through it. Null when there is no DSN or the client could not start; a hook that cannot be
// added leaves the client in place, so the final flush still runs.
std::shared_ptr<sentry::Client> startErrorReporting(const config::Config& cfg,
                                                    const std::string& host) {
  if (cfg.SentryDSN.empty()) return nullptr;
  sentry::Options opts;
  opts.dsn = cfg.SentryDSN;
  opts.environment = cfg.SentryEnvironment;
  opts.serverName = host;
  opts.release = build::kVersion;
  opts.attachStacktrace = true;
  auto client = sentry::Init(opts);
  if (!client) {
    Log().errorf("Sentry initialization failed: {}", client.error().text());
    return nullptr;
  }
  sentry::LogHookOptions hookOpts{.tagsPath = cfg.SentryTagsPath,
                                  .samplePeriod = cfg.SentrySamplePeriod,
                                  .firstN = cfg.SentryFirstN,
                                  .thereafter = cfg.SentryThereafter};
  if (Error e = sentry::AddSentryHandler(*client, hookOpts)) {
    Log().errorf("Unable to add sentry handler: {}", e.text());
  } else {
    Log().info("Sentry integration initialized successfully");
  }
  return *client;
}

// The inherited socket under systemd socket activation, else a TCP listener at Host:Port. A
// listener that cannot be had ends the process.
http::Listener openListener(const config::Config& cfg) {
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
  return std::move(*listener);
}

// What start-up makes and shutdown releases. The members are declared in the order of creation,
// so that whatever shutdown leaves is destroyed in reverse.
struct Components {
  std::shared_ptr<sentry::Client> sentryClient;  // null without error reporting
  std::shared_ptr<auth::SecretManager> secretManager;
  std::shared_ptr<auth::Authenticator> authenticator;
  std::shared_ptr<agent::AgentClient> agentClient;
  std::shared_ptr<mqtt::Publisher> publisher;
  std::shared_ptr<api::Server> apiServer;
  std::unique_ptr<http::Server> httpServer;
  http::Listener listener;
  Flag* hangups = nullptr;
};

// Reads the configuration, sets up logging and error reporting, makes every long-lived object
// once and in a fixed order, and opens the listener. A secret manager or a listener that cannot
// be had ends the process with status 1.
Components startUp() {
  Components parts;
  config::Config cfg = config::LoadConfig();

  logger::Configure({.outputs = cfg.LogFilePaths,
                     .level = cfg.GetLogLevel(),
                     .samplingInitial = cfg.LogSamplingInitial,
                     .samplingThereafter = cfg.LogSamplingThereafter});
  // SIGHUP reopens the log files from now on.
  parts.hangups = &installHangupFlag();

  Log().infof("starting korvane-agent-proxy version {}", quote(build::kVersion));
  for (const config::SettingWarning& w : cfg.Warnings) Log().warn(w.Message());
  raiseOpenFileLimit(cfg.HTTPLimits.maxConnections, static_cast<uint64_t>(cfg.AgentMaxConnections));

  Error hostErr;
  std::string host = hostName(hostErr);
  if (hostErr) Log().errorf("failed to define hostname: {}", hostErr.text());

  parts.sentryClient = startErrorReporting(cfg, host);

  auto secrets = auth::NewSecretManager(cfg.JWTSecretPath, cfg.JWTSecretPathOld);
  if (!secrets) {
    logger::Sync();
    Log().fatalf("Failed to create secret manager: {}", secrets.error().text());
  }
  parts.secretManager = *secrets;

  parts.authenticator = auth::NewAuthenticator(parts.secretManager, cfg.KAIDTokenPath);
  warnMissingInputs(cfg, *parts.secretManager, *parts.authenticator);

  // No connection is opened here: the pool opens them on demand.
  parts.agentClient = agent::NewAgentClient(
      cfg.SocketPath, {.maxConnections = static_cast<size_t>(cfg.AgentMaxConnections),
                       .maxPerUser = static_cast<size_t>(cfg.AgentMaxPerUser)});

  mqtt::PublisherConfig pubCfg{cfg.KAIDPath, cfg.KAIDTokenPath, cfg.APIBaseURL, cfg.MQTTBrokerURL,
                               cfg.FeatureFlagsPath};
  parts.publisher = mqtt::NewPublisher(Log().named("mqtt"), pubCfg);

  parts.apiServer = api::NewServer(parts.agentClient, parts.authenticator, parts.publisher);
  parts.httpServer = std::make_unique<http::Server>(parts.apiServer->Router(), 0, cfg.HTTPLimits,
                                                    parts.apiServer->Admission());

  parts.listener = openListener(cfg);
  Log().infof("Listening on {}", parts.listener.address());
  return parts;
}

// The thread that runs the HTTP server's serving loop. The loop's end is reported through a
// one-slot queue, so the thread never blocks when it ends, also when nobody waits for it any more.
class ServingThread {
 public:
  ServingThread(http::Server& server, http::Listener listener)
      : thread_([this, &server, l = std::move(listener)]() mutable {
          Error e = server.serve(std::move(l));
          {
            std::lock_guard<std::mutex> lock(mu_);
            err_ = e;
          }
          ended_.put(1);
        }) {}

  // Readable once the serving loop has ended.
  int endedFd() const { return ended_.readFd(); }
  // The error the serving loop ended with; call once endedFd() is readable.
  Error takeResult() {
    ended_.take();
    std::lock_guard<std::mutex> lock(mu_);
    return err_;
  }
  void join() { thread_.join(); }

 private:
  Slot ended_;
  std::mutex mu_;
  Error err_;
  std::thread thread_;  // last: it starts once the members it uses exist
};

// Reports readiness, catches the stop signals and waits for the first of them or for the end
// of the serving loop, reopening the log files on SIGHUP, trimming memory in quiet spells and
// writing the summary of refused credentials on the one-second tick meanwhile. Returns 1 when the
// serving loop failed, else 0.
int serveUntilStop(Components& parts, ServingThread& serving) {
  if (Error e = systemd::NotifyReady()) Log().errorf("Failed to notify systemd: {}", e.text());
  StatusLine status(parts.agentClient, parts.publisher, parts.secretManager);
  status.refresh();

  // Until here the stop signals keep their default effect, ending the process at once.
  Slot& signals = installStopSignals();

  http::Server& httpServer = *parts.httpServer;
  pollfd fds[3] = {{signals.readFd(), POLLIN, 0},
                   {serving.endedFd(), POLLIN, 0},
                   {parts.hangups->readFd(), POLLIN, 0}};
  QuietTrim trim(httpServer.requestCount());
  while (true) {
    int n = poll(fds, 3, static_cast<int>(QuietTrim::kTick.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return 0;
    status.refresh();
    if (n == 0) {
      trim.onQuietTick(httpServer.requestCount());
      parts.authenticator->Refusals().Tick(std::chrono::steady_clock::now());
      continue;
    }
    if ((fds[2].revents & POLLIN) && parts.hangups->take()) reopenLogFiles();
    if (fds[0].revents & POLLIN) {
      if (auto sig = signals.take()) {
        status.stopping();
        Log().infof("Signal {} received. Initiating graceful shutdown.", signalName(*sig));
        return 0;
      }
    }
    if (fds[1].revents & POLLIN) {
      Error err = serving.takeResult();
      status.stopping();
      if (is(err, http::ErrServerClosed)) return 0;
      Log().errorf("Server error: {}. Initiating graceful shutdown.", err.text());
      return 1;
    }
  }
}

// Shuts the HTTP server down gracefully within kShutdownTimeout, then releases the long-lived
// objects in reverse order of creation. Returns the exit status: `status`, or 1 when the shutdown
// failed.
int shutDown(Components& parts, ServingThread& serving, int status) {
  if (Error e = parts.httpServer->shutdown(kShutdownTimeout)) {
    Log().errorf("HTTP server shutdown error: {}", e.text());
    status = 1;
  } else {
    Log().info("HTTP server shut down successfully.");
  }
  serving.join();
  // The refusals since the last summary line are not lost with the process.
  parts.authenticator->Refusals().Flush(std::chrono::steady_clock::now());

  if (status == 1) Log().warnf("Exiting with status code {} due to errors encountered.", status);

  parts.publisher->Stop();
  parts.agentClient->Close();
  logger::Sync();
  parts.secretManager->Stop();
  if (parts.sentryClient) {
    parts.sentryClient->Flush(kReportFlushTimeout);
    // A report still being sent after the flush limit is abandoned here, so that its thread is
    // not still using the TLS library while the process exits.
    parts.sentryClient->Close();
  }
  return status;
}

}  // namespace

int run() {
  Components parts = startUp();
  // Requests are answered from here on.
  ServingThread serving(*parts.httpServer, std::move(parts.listener));
  int status = serveUntilStop(parts, serving);
  return shutDown(parts, serving, status);
}

}  // namespace kap::proxy
