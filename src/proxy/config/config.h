// The service's configuration: one record read once from the environment at start-up.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/http/limits.h"
#include "common/logger/logger.h"

namespace kap::config {

// A setting that was present but could not be used, so its default stayed in force. Start-up
// logs each one once the logger exists (reading the configuration comes before it).
struct SettingWarning {
  std::string Variable;
  std::string Shown;   // the value as the log may show it: quoted and escaped, or masked
  std::string Reason;  // why it was not used, e.g. "not a decimal integer"
  std::string Kept;    // the value in force instead, shown the same way
  // ignoring KORVANE_PROXY_PORT="abc" (not a decimal integer): using 11234
  std::string Message() const;
};

// Whether a setting's value may appear in the log.
enum class Secrecy { Plain, Secret };

// The warning for `variable`: a plain value is quoted with escapes, a secret one (and the value
// kept for it) is never shown.
SettingWarning ignoredSetting(std::string_view variable, std::string_view value,
                              std::string_view reason, std::string_view kept,
                              Secrecy secrecy = Secrecy::Plain);

struct Config {
  std::string Host = "127.0.0.1";
  int64_t Port = 11234;
  std::string LogLevel = "info";
  std::string JWTSecretPath = "/etc/korvane-agent-proxy/jwt-secret";
  std::string JWTSecretPathOld = "/etc/korvane-agent-proxy/jwt-secret.old";
  std::string SocketPath = "/var/run/dastrelagent/non_root_simple_rpc.sock";
  std::vector<std::string> LogFilePaths = {"stdout", "/var/log/korvane-agent-proxy.log"};
  std::string SentryDSN;  // the built-in DSN unless the variable is present
  std::string SentryTagsPath = "/var/velmora/.sentry_tags";
  std::string SentryEnvironment = "production";
  std::chrono::nanoseconds SentrySamplePeriod = std::chrono::minutes(10);
  int64_t SentryFirstN = 100;
  int64_t SentryThereafter = 100;
  int64_t LogSamplingInitial = 25;
  int64_t LogSamplingThereafter = 25;
  std::string KAIDPath = "/var/velmora/kaid";
  std::string KAIDTokenPath = "/var/velmora/kaid-token";
  std::string APIBaseURL;  // the built-in base URL unless set
  std::string MQTTBrokerURL;
  std::string FeatureFlagsPath = "/var/velmora/feature_flags.json";
  // What one caller's connection may cost the HTTP server; the defaults are the server's own.
  http::Limits HTTPLimits;
  // What the agent is asked to hold at once: connections in all (busy and idle), and those one
  // token user holds.
  int64_t AgentMaxConnections = 64;
  int64_t AgentMaxPerUser = 16;

  // The settings that were present but unusable, in the order they were read.
  std::vector<SettingWarning> Warnings;

  // The logger level for LogLevel: "warn" and "error" map to their levels, everything else
  // (including "debug" and upper-case words) to info. Debug logging comes only from DEBUG.
  logger::Level GetLogLevel() const;
};

// Reads the environment. Never fails: a missing, empty or unusable value keeps the default, and
// an unusable one is noted in Warnings.
Config LoadConfig();

// The variables the service reads, with a few words on each, for --help.
struct SettingHelp {
  std::string_view Variable;
  std::string_view Meaning;
};
std::span<const SettingHelp> SettingsHelp();

// A signed 64-bit decimal with an optional sign and nothing else, or nothing.
std::optional<int64_t> parseInt(std::string_view s);

// A duration written as "300ms", "1.5h" or "2h45m": an optional sign, then one or more decimal
// numbers, each with an optional fraction and a unit (ns, us, µs, ms, s, m, h); "0" alone is
// zero. Nothing when malformed or beyond the nanosecond range.
std::optional<std::chrono::nanoseconds> parseDuration(std::string_view s);

}  // namespace kap::config
