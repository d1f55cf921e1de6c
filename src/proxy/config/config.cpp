/*
 * Builds the configuration from built-in defaults, build-time values and environment variables, in
 * that order, so a later source replaces an earlier one. The apply helpers each read one variable,
 * parse it and either store the result or leave the field alone and append a warning to the Config
 * being filled. Nothing here stops on a bad value; the warnings are left for the caller to show.
 * The HTTP limits are driven by a table that serves both the loading and the help text.
 */
#include "proxy/config/config.h"

#include <charconv>
#include <cstdlib>
#include <iterator>
#include <type_traits>
#include <variant>
#include <vector>

#include "build_info.h"
#include "common/base/strfmt.h"
#include "common/base/text.h"

namespace kap::config {

namespace {

// Keeps a missing variable apart from an empty one. Most settings treat the two alike, but for the
// error-reporting DSN they mean different things.
std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

// Every setting whose value is present but unusable reports through here; the field keeps the
// value it had.
void ignore(Config& c, const char* name, std::string_view value, std::string_view reason,
            std::string_view kept, Secrecy secrecy = Secrecy::Plain) {
  c.Warnings.push_back(ignoredSetting(name, value, reason, kept, secrecy));
}

// An empty variable leaves the default without a warning, so a text setting cannot be blanked this
// way.
void applyText(const char* name, std::string& field) {
  if (auto v = env(name); v && !v->empty()) field = *v;
}

// Why parseInt refused `value`.
std::string_view notAnInteger(std::string_view value) {
  // Tells apart the two ways a number can fail: 99999999999999999999 is all digits and so out of
  // range, while 12x is not an integer. One leading sign is set aside first, as parseInt does.
  std::string_view digits = value;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  return allDigitsASCII(digits) ? "out of range" : "not a decimal integer";
}

// An empty variable counts as unset, as for text settings.
void applyInteger(Config& c, const char* name, int64_t& field) {
  // Checks only that the value fits 64 bits. Negative numbers are stored, so a field with a
  // narrower range needs its own check elsewhere.
  auto v = env(name);
  if (!v || v->empty()) return;
  if (auto n = parseInt(*v)) {
    field = *n;
  } else {
    ignore(c, name, *v, notAnInteger(*v), std::to_string(field));
  }
}

// The sign is tested on the signed 64-bit value before the cast; with an unsigned Int a test after
// it would see -1 as a huge positive number.
template <typename Int>
void applyPositive(Config& c, const char* name, Int& field) {
  auto v = env(name);
  if (!v || v->empty()) return;
  auto n = parseInt(*v);
  if (!n) return ignore(c, name, *v, notAnInteger(*v), std::to_string(field));
  if (*n <= 0) return ignore(c, name, *v, "not greater than zero", std::to_string(field));
  field = static_cast<Int>(*n);
}

// A Go-style duration ("1m30s") above zero, else the default stays and the value is noted.
void applyPositiveDuration(Config& c, const char* name, std::chrono::nanoseconds& field) {
  // The field still holds its old value when a warning is made, so the same variable supplies the
  // "using" part of the message.
  auto v = env(name);
  if (!v || v->empty()) return;
  auto d = parseDuration(*v);
  if (!d) return ignore(c, name, *v, "not a duration", durationText(field));
  if (d->count() <= 0) return ignore(c, name, *v, "not greater than zero", durationText(field));
  field = *d;
}

// The defaults in brackets are plain text, not taken from the fields that hold them: a changed
// default must be changed here too.
constexpr SettingHelp kSettingsHelp[] = {
    {"KORVANE_PROXY_HOST", "listen address when not socket-activated (127.0.0.1)"},
    {"KORVANE_PROXY_PORT", "listen port when not socket-activated (11234)"},
    {"KORVANE_PROXY_LOG_LEVEL", "info, warn or error (info)"},
    {"DEBUG", "true: debug lines with call sites, no sampling"},
    {"KORVANE_PROXY_LOG_FILE_PATHS", "comma-separated log outputs: stdout, stderr, files"},
    {"KORVANE_PROXY_LOG_SAMPLING_INITIAL", "identical lines kept per second (25)"},
    {"KORVANE_PROXY_LOG_SAMPLING_THEREAFTER", "then one line in this many (25)"},
    {"KORVANE_PROXY_SOCKET_PATH", "the agent's Unix socket"},
    {"KORVANE_PROXY_KAID_PATH", "file holding the KAID (/var/velmora/kaid)"},
    {"KORVANE_PROXY_KAID_TOKEN_PATH", "file holding the KAID token (/var/velmora/kaid-token)"},
    {"KORVANE_PROXY_API_KEY", "key callers of /api/v1/mqtt-publish present (none)"},
    {"KORVANE_PROXY_MQTT_URL", "MQTT broker URL (derived from VELMORA_API_URL)"},
    {"VELMORA_API_URL", "the maker's API base URL"},
    {"KORVANE_PROXY_FEATURE_FLAGS_PATH", "feature-flag file (/var/velmora/feature_flags.json)"},
    {"KORVANE_PROXY_SENTRY_DSN", "error reporting; empty turns it off"},
    {"KORVANE_PROXY_SENTRY_ENV", "environment sent with reports (production)"},
    {"KORVANE_PROXY_SENTRY_TAGS_PATH", "JSON object of extra report tags"},
    {"KORVANE_PROXY_SENTRY_SAMPLE_PERIOD", "report sampling window in minutes (10)"},
    {"KORVANE_PROXY_SENTRY_FIRST_N", "reports per window before thinning (100)"},
    {"KORVANE_PROXY_SENTRY_THEREAFTER", "then one report in this many (100)"},
    {"KORVANE_PROXY_AGENT_MAX_CONNECTIONS", "agent connections at once, busy and idle (64)"},
    {"KORVANE_PROXY_AGENT_MAX_PER_USER", "agent connections one token user holds at once (16)"},
};

// The HTTP server's limits a variable sets, read in this order and listed after the settings
// above by --help. A count or a size is a whole number above zero, a wait a duration above zero;
// their defaults are http::Limits's own. A new limit is one field there and one line here.
struct LimitSetting {
  const char* variable;
  std::string_view meaning;  // for --help, with the default
  // The type of the member pointer selects the parser: a uint64_t member is read as a count or
  // size, a nanoseconds member as a duration.
  std::variant<uint64_t http::Limits::*, std::chrono::nanoseconds http::Limits::*> field;
};
// Used twice, by LoadConfig to read the limits and by SettingsHelp to list them, so an entry here
// is enough for both. The defaults in the texts are written by hand.
constexpr LimitSetting kLimitSettings[] = {
    {"KORVANE_PROXY_MAX_BODY_BYTES", "largest request body accepted, in bytes (1048576)",
     &http::Limits::maxBodyBytes},
    {"KORVANE_PROXY_HEADER_TIMEOUT", "time for a whole request head to arrive (60s)",
     &http::Limits::headerTimeout},
    {"KORVANE_PROXY_BODY_TIMEOUT", "longest pause within a request body (60s)",
     &http::Limits::bodyTimeout},
    {"KORVANE_PROXY_IDLE_TIMEOUT", "idle keep-alive connections are closed after (120s)",
     &http::Limits::idleTimeout},
    {"KORVANE_PROXY_WRITE_TIMEOUT", "longest pause of a caller in taking up an answer (60s)",
     &http::Limits::writeTimeout},
    {"KORVANE_PROXY_MAX_CONNECTIONS",
     "client connections open at once; at the budget idle ones are closed first, then the "
     "slowest to send a request head (4096)",
     &http::Limits::maxConnections},
    {"KORVANE_PROXY_PRESSURE_TIMEOUT",
     "head and idle waits above 80% of the connection budget (5s)", &http::Limits::pressureTimeout},
    {"KORVANE_PROXY_MAX_BODY_BUFFER",
     "request-body bytes held at once over all connections; then 503 (67108864)",
     &http::Limits::maxBodyBuffer},
};

void applyLimit(Config& c, const LimitSetting& s) {
  std::visit(
      [&](auto member) {
        auto& field = c.HTTPLimits.*member;
        // Must be decided at compile time: the lambda is instantiated for both member types, and
        // the branch for one does not compile for the other.
        if constexpr (std::is_same_v<std::remove_reference_t<decltype(field)>,
                                     std::chrono::nanoseconds>) {
          applyPositiveDuration(c, s.variable, field);
        } else {
          applyPositive(c, s.variable, field);
        }
      },
      s.field);
}

}  // namespace

std::string SettingWarning::Message() const {
  return fmt::format("ignoring {}={} ({}): using {}", Variable, Shown, Reason, Kept);
}

// For a secret both the refused and the kept value are hidden, since the kept one may be a secret
// as well. The reason is always shown, so a caller must not put any part of the value into it.
SettingWarning ignoredSetting(std::string_view variable, std::string_view value,
                              std::string_view reason, std::string_view kept, Secrecy secrecy) {
  const bool secret = secrecy == Secrecy::Secret;
  return SettingWarning{std::string(variable), secret ? "(hidden)" : quote(value),
                        std::string(reason), secret ? "(hidden)" : logSafe(kept)};
}

std::span<const SettingHelp> SettingsHelp() {
  // Joined once, on the first call, and kept in a static, so the returned span stays valid after
  // the function returns.
  static const std::vector<SettingHelp> all = [] {
    std::vector<SettingHelp> v(std::begin(kSettingsHelp), std::end(kSettingsHelp));
    for (const LimitSetting& l : kLimitSettings) v.push_back({l.variable, l.meaning});
    return v;
  }();
  return all;
}

std::optional<int64_t> parseInt(std::string_view s) {
  if (s.empty()) return std::nullopt;
  bool negative = false;
  // Takes one sign at most: in +-5 the minus is then refused as a non-digit. The sign is removed
  // here because from_chars does not accept a plus.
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
  // The loop above leaves only digits, so a failure here means that the magnitude does not fit 64
  // bits.
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), mag);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  constexpr uint64_t kMaxPos = static_cast<uint64_t>(INT64_MAX);
  if (negative) {
    if (mag > kMaxPos + 1) return std::nullopt;
    // The magnitude 9223372036854775808 has no positive int64_t counterpart to negate, so
    // INT64_MIN is returned directly.
    return mag == kMaxPos + 1 ? INT64_MIN : -static_cast<int64_t>(mag);
  }
  if (mag > kMaxPos) return std::nullopt;
  return static_cast<int64_t>(mag);
}

// Adds up number and unit pairs as unsigned nanoseconds and applies the sign at the end. For 1m30s
// the first round gives 60000000000, the second 30000000000, together 90 seconds. There is no
// required order of units, and one may occur twice.
std::optional<std::chrono::nanoseconds> parseDuration(std::string_view s) {
  struct Unit {
    std::string_view name;
    uint64_t ns;
  };
  // The two non-ASCII entries are the micro sign and the Greek letter mu, which look alike but are
  // different characters.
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
  // Zero is the one number allowed without a unit, with or without a sign; 5 alone is refused
  // further down for its empty unit name.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return std::nullopt;
  uint64_t total = 0;
  while (!s.empty()) {
    if (s.front() != '.' && !isDigit(s.front())) return std::nullopt;
    uint64_t whole = 0;
    bool hasWhole = false;
    while (!s.empty() && isDigit(s.front())) {
      const uint64_t digit = static_cast<uint64_t>(s.front() - '0');
      // Tested before multiplying, so the new value stays within 2^63 and the 64-bit arithmetic
      // cannot wrap.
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
        // frac and scale grow together, so their ratio stays the fraction read: .25 gives 25 and
        // 100.
        if (!fracFull && frac <= (kLimit - 1 - digit) / 10) {
          frac = frac * 10 + digit;
          scale *= 10;
        } else {
          // Stays set until the end of this number. Otherwise a small digit after a skipped one
          // could be taken in at the wrong place.
          fracFull = true;
        }
        s.remove_prefix(1);
      }
    }
    // A digit is needed on at least one side of the point: 1.s and .5s pass, .s does not.
    if (!hasWhole && !hasFrac) return std::nullopt;
    // The unit runs up to the next digit or point, so a blank becomes part of its name and "1 m"
    // is refused.
    size_t unitLen = 0;
    while (unitLen < s.size() && s[unitLen] != '.' && !isDigit(s[unitLen])) ++unitLen;
    const std::string_view unitName = s.substr(0, unitLen);
    s.remove_prefix(unitLen);
    const Unit* unit = nullptr;
    for (const Unit& u : kUnits) {
      if (u.name == unitName) unit = &u;
    }
    if (unit == nullptr) return std::nullopt;
    // Dividing the limit avoids the overflow that multiplying first could cause.
    if (whole > kLimit / unit->ns) return std::nullopt;
    uint64_t value = whole * unit->ns;
    if (frac > 0) {
      // Fractions of a nanosecond are cut off. In 1.5h frac is 5 and scale 10, which adds 5 times
      // 360000000000, that is 30 minutes.
      value += static_cast<uint64_t>(static_cast<double>(frac) *
                                     (static_cast<double>(unit->ns) / scale));
      if (value > kLimit) return std::nullopt;
    }
    total += value;
    if (total > kLimit) return std::nullopt;
  }
  if (negative) {
    // A magnitude of exactly 2^63 is valid only with a minus sign; the positive range ends one
    // below it, as the next test enforces.
    return std::chrono::nanoseconds(total == kLimit ? INT64_MIN : -static_cast<int64_t>(total));
  }
  if (total > kLimit - 1) return std::nullopt;
  return std::chrono::nanoseconds(static_cast<int64_t>(total));
}

// The comparison is exact, so WARN or debug reads as info. LoadConfig has put a warning on record
// for such values.
logger::Level Config::GetLogLevel() const {
  if (LogLevel == "warn") return logger::Level::Warn;
  if (LogLevel == "error") return logger::Level::Error;
  return logger::Level::Info;
}

Config LoadConfig() {
  Config c;
  // These two defaults come from the build and must be set before the variables are read, which
  // may replace them.
  c.SentryDSN = build::kSentryDSN;
  c.APIBaseURL = build::kAPIBaseURL;

  applyText("KORVANE_PROXY_HOST", c.Host);
  applyInteger(c, "KORVANE_PROXY_PORT", c.Port);
  if (auto v = env("KORVANE_PROXY_LOG_LEVEL"); v && !v->empty()) {
    // Kept verbatim: GetLogLevel reads anything but warn and error as info.
    c.LogLevel = *v;
    if (*v != "info" && *v != "warn" && *v != "error") {
      // The text is stored all the same; the message names info because that is what GetLogLevel
      // makes of it. The value debug gets its own reason, which points to the variable that does
      // turn debug lines on.
      ignore(c, "KORVANE_PROXY_LOG_LEVEL", *v,
             *v == "debug" ? "debug lines come only with DEBUG=true" : "not info, warn or error",
             "info");
    }
  }
  applyText("KORVANE_PROXY_SOCKET_PATH", c.SocketPath);
  if (auto v = env("KORVANE_PROXY_LOG_FILE_PATHS"); v && !v->empty()) {
    // Blanks around the commas are the operator's layout, not part of the names.
    c.LogFilePaths.clear();
    // The list replaces the default outputs. Empty pieces are kept, so "stdout, /x," gives stdout,
    // /x and an empty name. For the last piece comma is npos, and substr cuts the oversized length
    // to what is left.
    size_t start = 0;
    while (true) {
      size_t comma = v->find(',', start);
      c.LogFilePaths.emplace_back(
          trimASCIISpace(std::string_view(*v).substr(start, comma - start)));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }
  // Present-but-empty turns error reporting off; only a missing variable keeps the built-in DSN.
  if (auto v = env("KORVANE_PROXY_SENTRY_DSN")) c.SentryDSN = *v;
  applyText("KORVANE_PROXY_SENTRY_TAGS_PATH", c.SentryTagsPath);
  applyText("KORVANE_PROXY_SENTRY_ENV", c.SentryEnvironment);
  if (auto v = env("KORVANE_PROXY_SENTRY_SAMPLE_PERIOD"); v && !v->empty()) {
    const char* name = "KORVANE_PROXY_SENTRY_SAMPLE_PERIOD";
    // Expressed in minutes, the unit of the variable, so the warning shows a number that could be
    // typed back in.
    const std::string kept = std::to_string(
        std::chrono::duration_cast<std::chrono::minutes>(c.SentrySamplePeriod).count());
    // Whole minutes; a value too large to express in nanoseconds is ignored like any other
    // unusable one.
    auto n = parseInt(*v);
    if (!n) {
      ignore(c, name, *v, notAnInteger(*v), kept);
    } else if (*n <= 0) {
      ignore(c, name, *v, "not greater than zero", kept);
    } else if (*n > INT64_MAX / 60'000'000'000LL) {
      // A minute is 60000000000 ns, so 153722867 minutes is the largest count that fits; 153722868
      // would overflow in the conversion below.
      ignore(c, name, *v, "too large", kept);
    } else {
      c.SentrySamplePeriod = std::chrono::minutes(*n);
    }
  }
  applyPositive(c, "KORVANE_PROXY_SENTRY_FIRST_N", c.SentryFirstN);
  applyPositive(c, "KORVANE_PROXY_SENTRY_THEREAFTER", c.SentryThereafter);
  applyPositive(c, "KORVANE_PROXY_LOG_SAMPLING_INITIAL", c.LogSamplingInitial);
  applyPositive(c, "KORVANE_PROXY_LOG_SAMPLING_THEREAFTER", c.LogSamplingThereafter);
  applyText("KORVANE_PROXY_KAID_PATH", c.KAIDPath);
  applyText("KORVANE_PROXY_KAID_TOKEN_PATH", c.KAIDTokenPath);
  applyText("VELMORA_API_URL", c.APIBaseURL);
  applyText("KORVANE_PROXY_MQTT_URL", c.MQTTBrokerURL);
  applyText("KORVANE_PROXY_FEATURE_FLAGS_PATH", c.FeatureFlagsPath);
  // Runs through the table in its order, so warnings about limits appear in that order too.
  for (const LimitSetting& l : kLimitSettings) applyLimit(c, l);
  applyPositive(c, "KORVANE_PROXY_AGENT_MAX_CONNECTIONS", c.AgentMaxConnections);
  applyPositive(c, "KORVANE_PROXY_AGENT_MAX_PER_USER", c.AgentMaxPerUser);
  return c;
}

}  // namespace kap::config
