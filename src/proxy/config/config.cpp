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

void applyPositiveDuration(const char* name, std::chrono::nanoseconds& field) {
  if (auto v = env(name)) {
    if (auto d = parseDuration(*v); d && d->count() > 0) field = *d;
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

std::optional<std::chrono::nanoseconds> parseDuration(std::string_view s) {
  struct Unit {
    std::string_view name;
    uint64_t ns;
  };
  static constexpr Unit kUnits[] = {
      {"ns", 1},
      {"us", 1'000},
      {"\u00b5s", 1'000},
      {"\u03bcs", 1'000},
      {"ms", 1'000'000},
      {"s", 1'000'000'000ull},
      {"m", 60'000'000'000ull},
      {"h", 3'600'000'000'000ull},
  };
  constexpr uint64_t kLimit = uint64_t{1} << 63;  // the magnitude of the most negative value
  auto isDigit = [](char c) { return c >= '0' && c <= '9'; };

  bool negative = false;
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return std::nullopt;
  uint64_t total = 0;
  while (!s.empty()) {
    if (s.front() != '.' && !isDigit(s.front())) return std::nullopt;
    uint64_t whole = 0;
    bool hasWhole = false;
    while (!s.empty() && isDigit(s.front())) {
      const uint64_t digit = static_cast<uint64_t>(s.front() - '0');
      if (whole > (kLimit - digit) / 10) return std::nullopt;
      whole = whole * 10 + digit;
      hasWhole = true;
      s.remove_prefix(1);
    }
    // Digits of a fraction past what a 64-bit value holds are read and ignored.
    uint64_t frac = 0;
    double scale = 1;
    bool hasFrac = false, fracFull = false;
    if (!s.empty() && s.front() == '.') {
      s.remove_prefix(1);
      while (!s.empty() && isDigit(s.front())) {
        hasFrac = true;
        const uint64_t digit = static_cast<uint64_t>(s.front() - '0');
        if (!fracFull && frac <= (kLimit - 1 - digit) / 10) {
          frac = frac * 10 + digit;
          scale *= 10;
        } else {
          fracFull = true;
        }
        s.remove_prefix(1);
      }
    }
    if (!hasWhole && !hasFrac) return std::nullopt;
    size_t unitLen = 0;
    while (unitLen < s.size() && s[unitLen] != '.' && !isDigit(s[unitLen])) ++unitLen;
    const std::string_view unitName = s.substr(0, unitLen);
    s.remove_prefix(unitLen);
    const Unit* unit = nullptr;
    for (const Unit& u : kUnits) {
      if (u.name == unitName) unit = &u;
    }
    if (unit == nullptr) return std::nullopt;
    if (whole > kLimit / unit->ns) return std::nullopt;
    uint64_t value = whole * unit->ns;
    if (frac > 0) {
      value += static_cast<uint64_t>(static_cast<double>(frac) *
                                     (static_cast<double>(unit->ns) / scale));
      if (value > kLimit) return std::nullopt;
    }
    total += value;
    if (total > kLimit) return std::nullopt;
  }
  if (negative) {
    return std::chrono::nanoseconds(total == kLimit ? INT64_MIN : -static_cast<int64_t>(total));
  }
  if (total > kLimit - 1) return std::nullopt;
  return std::chrono::nanoseconds(static_cast<int64_t>(total));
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
  applyPositive("KORVANE_PROXY_MAX_BODY_BYTES", c.MaxBodyBytes);
  applyPositiveDuration("KORVANE_PROXY_HEADER_TIMEOUT", c.HeaderTimeout);
  applyPositiveDuration("KORVANE_PROXY_BODY_TIMEOUT", c.BodyTimeout);
  applyPositiveDuration("KORVANE_PROXY_IDLE_TIMEOUT", c.IdleTimeout);
  return c;
}

}  // namespace kap::config
