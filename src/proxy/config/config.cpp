#include "proxy/config/config.h"

#include <charconv>
#include <cstdlib>

#include "build_info.h"

namespace kap::config {

namespace {

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

void applyText(const char* name, std::string& field) {
  if (auto v = env(name); v && !v->empty()) field = *v;
}

void applyPositive(const char* name, int64_t& field) {
  if (auto v = env(name)) {
    if (auto n = parseInt(*v); n && *n > 0) field = *n;
  }
}

}  // namespace

std::optional<int64_t> parseInt(std::string_view s) {
  if (s.empty()) return std::nullopt;
  bool negative = false;
  if (s.front() == '+' || s.front() == '-') {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // Parse the magnitude as unsigned so that the most negative value fits.
  uint64_t mag = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), mag);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  constexpr uint64_t maxPos = static_cast<uint64_t>(INT64_MAX);
  if (negative) {
    if (mag > maxPos + 1) return std::nullopt;
    return mag == maxPos + 1 ? INT64_MIN : -static_cast<int64_t>(mag);
  }
  if (mag > maxPos) return std::nullopt;
  return static_cast<int64_t>(mag);
}

logger::Level Config::GetLogLevel() const {
  if (LogLevel == "warn") return logger::Level::Warn;
  if (LogLevel == "error") return logger::Level::Error;
  return logger::Level::Info;
}

Config LoadConfig() {
  Config c;
  c.SentryDSN = build::kSentryDSN;
  c.APIBaseURL = build::kAPIBaseURL;

  applyText("KORVANE_PROXY_HOST", c.Host);
  if (auto v = env("KORVANE_PROXY_PORT")) {
    if (auto n = parseInt(*v)) c.Port = *n;
  }
  applyText("KORVANE_PROXY_LOG_LEVEL", c.LogLevel);
  applyText("KORVANE_PROXY_SOCKET_PATH", c.SocketPath);
  if (auto v = env("KORVANE_PROXY_LOG_FILE_PATHS"); v && !v->empty()) {
    c.LogFilePaths.clear();
    size_t start = 0;
    while (true) {
      size_t comma = v->find(',', start);
      c.LogFilePaths.push_back(v->substr(start, comma - start));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }
  // Present-but-empty turns error reporting off; only a missing variable keeps the built-in DSN.
  if (auto v = env("KORVANE_PROXY_SENTRY_DSN")) c.SentryDSN = *v;
  applyText("KORVANE_PROXY_SENTRY_TAGS_PATH", c.SentryTagsPath);
  applyText("KORVANE_PROXY_SENTRY_ENV", c.SentryEnvironment);
  if (auto v = env("KORVANE_PROXY_SENTRY_SAMPLE_PERIOD")) {
    // Whole minutes; a value too large to express in nanoseconds is ignored like any other
    // unusable one.
    if (auto n = parseInt(*v); n && *n > 0 && *n <= INT64_MAX / 60'000'000'000LL) {
      c.SentrySamplePeriod = std::chrono::minutes(*n);
    }
  }
  applyPositive("KORVANE_PROXY_SENTRY_FIRST_N", c.SentryFirstN);
  applyPositive("KORVANE_PROXY_SENTRY_THEREAFTER", c.SentryThereafter);
  applyPositive("KORVANE_PROXY_LOG_SAMPLING_INITIAL", c.LogSamplingInitial);
  applyPositive("KORVANE_PROXY_LOG_SAMPLING_THEREAFTER", c.LogSamplingThereafter);
  applyText("KORVANE_PROXY_KAID_PATH", c.KAIDPath);
  applyText("KORVANE_PROXY_KAID_TOKEN_PATH", c.KAIDTokenPath);
  applyText("VELMORA_API_URL", c.APIBaseURL);
  applyText("KORVANE_PROXY_MQTT_URL", c.MQTTBrokerURL);
  applyText("KORVANE_PROXY_FEATURE_FLAGS_PATH", c.FeatureFlagsPath);
  return c;
}

}  // namespace kap::config
