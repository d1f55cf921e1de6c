/*
 * Checks how LoadConfig turns environment variables into a Config: which defaults apply, which
 * values are accepted, and which rejected ones leave a warning. The fixture clears the listed
 * variables around each case, and its load() sets some, reads the configuration and clears them
 * again, so results do not depend on the caller's environment for those variables. Tables then
 * feed one value at a time and compare the field or the warning text. parseDuration,
 * ignoredSetting and SettingsHelp are tested directly, without touching the environment.
 */
#include "proxy/config/config.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

#include "build_info.h"

namespace kap::config {
namespace {

// This list has two uses: the fixture clears these variables, and the SettingsHelp test requires
// each one to be documented exactly once. A setting left out of both lists would leak from the
// shell into the defaults test and from one load() into the next.
const char* const kVars[] = {"KORVANE_PROXY_HOST",
                             "KORVANE_PROXY_PORT",
                             "KORVANE_PROXY_LOG_LEVEL",
                             "KORVANE_PROXY_SOCKET_PATH",
                             "KORVANE_PROXY_LOG_FILE_PATHS",
                             "KORVANE_PROXY_SENTRY_DSN",
                             "KORVANE_PROXY_SENTRY_TAGS_PATH",
                             "KORVANE_PROXY_SENTRY_ENV",
                             "KORVANE_PROXY_SENTRY_SAMPLE_PERIOD",
                             "KORVANE_PROXY_SENTRY_FIRST_N",
                             "KORVANE_PROXY_SENTRY_THEREAFTER",
                             "KORVANE_PROXY_LOG_SAMPLING_INITIAL",
                             "KORVANE_PROXY_LOG_SAMPLING_THEREAFTER",
                             "KORVANE_PROXY_KAID_PATH",
                             "KORVANE_PROXY_KAID_TOKEN_PATH",
                             "VELMORA_API_URL",
                             "KORVANE_PROXY_MQTT_URL",
                             "KORVANE_PROXY_FEATURE_FLAGS_PATH"};
// Cleared by the fixture like kVars, but not looked up by the SettingsHelp test.
const char* const kServerLimitVars[] = {
    "KORVANE_PROXY_MAX_BODY_BYTES",    "KORVANE_PROXY_HEADER_TIMEOUT",
    "KORVANE_PROXY_BODY_TIMEOUT",      "KORVANE_PROXY_IDLE_TIMEOUT",
    "KORVANE_PROXY_WRITE_TIMEOUT",     "KORVANE_PROXY_AGENT_MAX_CONNECTIONS",
    "KORVANE_PROXY_AGENT_MAX_PER_USER"};

// The environment belongs to the whole process, so values left by one case would change the next.
// Clearing both before and after a case also shields tests that do not use this fixture.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : kVars) unsetenv(v);
    for (const char* v : kServerLimitVars) unsetenv(v);
  }
  void TearDown() override { SetUp(); }
  // Takes a snapshot of the configuration for exactly the given variables. A name that is in
  // neither list stays set after the call, because SetUp clears only the listed ones. An empty
  // string sets the variable to empty, which is not the same as leaving it out of the map.
  Config load(const std::map<std::string, std::string>& vars) {
    for (const auto& [k, v] : vars) setenv(k.c_str(), v.c_str(), 1);
    Config c = LoadConfig();
    // Clears at once rather than at teardown, because many cases call load() several times and
    // each call must start from an empty environment.
    SetUp();
    return c;
  }
};

TEST_F(ConfigTest, EmptyEnvironmentGivesDefaults) {
  Config c = LoadConfig();
  EXPECT_EQ(c.Host, "127.0.0.1");
  EXPECT_EQ(c.Port, 11234);
  EXPECT_EQ(c.LogLevel, "info");
  EXPECT_EQ(c.JWTSecretPath, "/etc/korvane-agent-proxy/jwt-secret");
  EXPECT_EQ(c.JWTSecretPathOld, "/etc/korvane-agent-proxy/jwt-secret.old");
  EXPECT_EQ(c.SocketPath, "/var/run/dastrelagent/non_root_simple_rpc.sock");
  EXPECT_EQ(c.LogFilePaths,
            (std::vector<std::string>{"stdout", "/var/log/korvane-agent-proxy.log"}));
  // Compared with the build constant, not a literal, because the value comes from the build.
  EXPECT_EQ(c.SentryDSN, build::kSentryDSN);
  EXPECT_EQ(c.SentryTagsPath, "/var/velmora/.sentry_tags");
  EXPECT_EQ(c.SentryEnvironment, "production");
  EXPECT_EQ(c.SentrySamplePeriod, std::chrono::minutes(10));
  EXPECT_EQ(c.SentryFirstN, 100);
  EXPECT_EQ(c.SentryThereafter, 100);
  EXPECT_EQ(c.LogSamplingInitial, 25);
  EXPECT_EQ(c.LogSamplingThereafter, 25);
  EXPECT_EQ(c.KAIDPath, "/var/velmora/kaid");
  EXPECT_EQ(c.KAIDTokenPath, "/var/velmora/kaid-token");
  EXPECT_EQ(c.APIBaseURL, build::kAPIBaseURL);
  EXPECT_EQ(c.MQTTBrokerURL, "");
  EXPECT_EQ(c.FeatureFlagsPath, "/var/velmora/feature_flags.json");
  EXPECT_EQ(c.HTTPLimits.maxBodyBytes, 1u << 20);
  EXPECT_EQ(c.HTTPLimits.headerTimeout, std::chrono::seconds(60));
  EXPECT_EQ(c.HTTPLimits.bodyTimeout, std::chrono::seconds(60));
  EXPECT_EQ(c.HTTPLimits.idleTimeout, std::chrono::seconds(120));
  EXPECT_EQ(c.HTTPLimits.writeTimeout, std::chrono::seconds(60));
}

TEST_F(ConfigTest, BuiltInValuesHaveTheRequiredForms) {
  std::string dsn = build::kSentryDSN;
  EXPECT_EQ(dsn.size(), 71u);
  EXPECT_EQ(dsn.rfind("https://", 0), 0u);
  EXPECT_EQ(dsn.find('@'), 8u + 32u);
  EXPECT_EQ(std::string(build::kAPIBaseURL).rfind("https://", 0), 0u);
}

// The whole value must be a decimal integer that fits in 64 bits, with an optional sign and no
// blanks. There is no check for a usable port number here: -1 and 70000 are kept as given.
// 9223372036854775808 is one more than INT64_MAX and so falls back to 11234, while INT64_MIN is
// still accepted.
TEST_F(ConfigTest, PortParsing) {
  struct Case {
    const char* value;
    int64_t want;
  } cases[] = {
      {"", 11234},
      {"abc", 11234},
      {"1.5", 11234},
      {" 8080", 11234},
      {"8080 ", 11234},
      {"+", 11234},
      {"0", 0},
      {"-1", -1},
      {"+8080", 8080},
      {"70000", 70000},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", 11234},
      {"-9223372036854775808", INT64_MIN},
      {"0x10", 11234},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(load({{"KORVANE_PROXY_PORT", tc.value}}).Port, tc.want) << "value=" << tc.value;
  }
}

TEST_F(ConfigTest, PositiveOnlySettings) {
  const char* vars[] = {"KORVANE_PROXY_SENTRY_FIRST_N", "KORVANE_PROXY_SENTRY_THEREAFTER",
                        "KORVANE_PROXY_LOG_SAMPLING_INITIAL",
                        "KORVANE_PROXY_LOG_SAMPLING_THEREAFTER"};
  // Selects a field by index, in the same order as vars and defaults, so the three lists must be
  // changed together. It returns a copy, since the Config passed in is a temporary.
  auto field = [](const Config& c, int i) {
    const int64_t* f[] = {&c.SentryFirstN, &c.SentryThereafter, &c.LogSamplingInitial,
                          &c.LogSamplingThereafter};
    return *f[i];
  };
  const int64_t defaults[] = {100, 100, 25, 25};
  for (int i = 0; i < 4; ++i) {
    // Zero is an ordinary number for the port but not here: these settings accept only values
    // above zero.
    EXPECT_EQ(field(load({{vars[i], "0"}}), i), defaults[i]) << vars[i];
    EXPECT_EQ(field(load({{vars[i], "-5"}}), i), defaults[i]) << vars[i];
    EXPECT_EQ(field(load({{vars[i], "x"}}), i), defaults[i]) << vars[i];
    EXPECT_EQ(field(load({{vars[i], "7"}}), i), 7) << vars[i];
  }
}

TEST_F(ConfigTest, SamplePeriodInWholeMinutes) {
  EXPECT_EQ(load({{"KORVANE_PROXY_SENTRY_SAMPLE_PERIOD", "3"}}).SentrySamplePeriod,
            std::chrono::minutes(3));
  EXPECT_EQ(load({{"KORVANE_PROXY_SENTRY_SAMPLE_PERIOD", "0"}}).SentrySamplePeriod,
            std::chrono::minutes(10));
  // The setting counts whole minutes, so a fraction is rejected rather than rounded to 1 or 2.
  EXPECT_EQ(load({{"KORVANE_PROXY_SENTRY_SAMPLE_PERIOD", "1.5"}}).SentrySamplePeriod,
            std::chrono::minutes(10));
  // Too large to hold as a duration: ignored rather than wrapped around.
  EXPECT_EQ(
      load({{"KORVANE_PROXY_SENTRY_SAMPLE_PERIOD", "9223372036854775807"}}).SentrySamplePeriod,
      std::chrono::minutes(10));
}

TEST(ParseDuration, ReadsTheUsualDurationForms) {
  using std::chrono::nanoseconds;
  // An empty optional means the text must be rejected. A unit is required except for a bare "0",
  // and a sign may stand only at the front, so "1s-2s" fails. Parts add up: "2h45m0.5s" is 7200 +
  // 2700 + 0.5 = 9900.5 seconds. The limit is INT64_MAX nanoseconds, a little under 2562048 hours,
  // which is why "2562048h" is out of range.
  struct Case {
    const char* text;
    std::optional<int64_t> ns;
  } cases[] = {
      {"0", 0},
      {"60s", 60'000'000'000},
      {"1m30s", 90'000'000'000},
      {"500ms", 500'000'000},
      {"1.5h", 5'400'000'000'000},
      {".5s", 500'000'000},
      {"1.s", 1'000'000'000},
      {"2h45m0.5s", 9'900'500'000'000},
      {"+3us", 3'000},
      {"3\u00b5s", 3'000},  // micro sign
      {"3\u03bcs", 3'000},  // Greek mu
      {"7ns", 7},
      {"-1s", -1'000'000'000},
      {"9223372036854775807ns", INT64_MAX},
      {"1.0000000000000000000000001s", 1'000'000'000},  // fraction digits past 64 bits are dropped
      // Malformed or out of range.
      {"", std::nullopt},
      {"60", std::nullopt},
      {"s", std::nullopt},
      {".s", std::nullopt},
      {"1d", std::nullopt},
      {"1S", std::nullopt},
      {" 1s", std::nullopt},
      {"1s ", std::nullopt},
      {"1 s", std::nullopt},
      {"1s-2s", std::nullopt},
      {"+", std::nullopt},
      {"0x10s", std::nullopt},
      {"9223372036854775808ns", std::nullopt},
      {"2562048h", std::nullopt},
      {"99999999999999999999s", std::nullopt},
  };
  for (const auto& tc : cases) {
    auto d = parseDuration(tc.text);
    if (!tc.ns) {
      // The message reads d->count() only if the check fails, and then d does hold a value.
      EXPECT_FALSE(d) << tc.text << " gave " << d->count();
      continue;
    }
    // Must be an ASSERT, because the next line dereferences d.
    ASSERT_TRUE(d) << tc.text;
    EXPECT_EQ(*d, nanoseconds(*tc.ns)) << tc.text;
  }
}

TEST_F(ConfigTest, ServerLimitsTakeOnlyUsableValues) {
  using namespace std::chrono_literals;
  // Each limit gets a value different from its default, so a variable wired to the wrong field
  // would show up.
  Config c = load({{"KORVANE_PROXY_MAX_BODY_BYTES", "4096"},
                   {"KORVANE_PROXY_HEADER_TIMEOUT", "1s"},
                   {"KORVANE_PROXY_BODY_TIMEOUT", "1m30s"},
                   {"KORVANE_PROXY_IDLE_TIMEOUT", "500ms"},
                   {"KORVANE_PROXY_WRITE_TIMEOUT", "2m"}});
  EXPECT_EQ(c.HTTPLimits.maxBodyBytes, 4096u);
  EXPECT_EQ(c.HTTPLimits.headerTimeout, 1s);
  EXPECT_EQ(c.HTTPLimits.bodyTimeout, 90s);
  EXPECT_EQ(c.HTTPLimits.idleTimeout, 500ms);
  EXPECT_EQ(c.HTTPLimits.writeTimeout, 120s);

  // Zero, negative, unit-less or malformed values keep the defaults.
  for (const char* bad : {"0", "-1", "10", "1e6", "1MiB", " 1s", "abc", ""}) {
    // The same text goes to a byte count and to four durations, but "10" is a valid byte count and
    // lacks a unit only as a duration. The body limit is therefore not checked in this loop and
    // has its own list below.
    Config d = load({{"KORVANE_PROXY_MAX_BODY_BYTES", bad},
                     {"KORVANE_PROXY_HEADER_TIMEOUT", bad},
                     {"KORVANE_PROXY_BODY_TIMEOUT", bad},
                     {"KORVANE_PROXY_IDLE_TIMEOUT", bad},
                     {"KORVANE_PROXY_WRITE_TIMEOUT", bad}});
    EXPECT_EQ(d.HTTPLimits.headerTimeout, 60s) << bad;
    EXPECT_EQ(d.HTTPLimits.bodyTimeout, 60s) << bad;
    EXPECT_EQ(d.HTTPLimits.idleTimeout, 120s) << bad;
    EXPECT_EQ(d.HTTPLimits.writeTimeout, 60s) << bad;
  }
  // Here "1s" takes the place of "10": a unit is as wrong for a byte count as its absence is for a
  // timeout.
  for (const char* bad : {"0", "-1", "1s", "1e6", "1MiB", " 10", ""}) {
    EXPECT_EQ(load({{"KORVANE_PROXY_MAX_BODY_BYTES", bad}}).HTTPLimits.maxBodyBytes, 1u << 20)
        << bad;
  }
  // These parse as durations, so they reach the check for a value above zero.
  for (const char* bad : {"0s", "-1s", "0ms"}) {
    EXPECT_EQ(load({{"KORVANE_PROXY_HEADER_TIMEOUT", bad}}).HTTPLimits.headerTimeout, 60s) << bad;
  }

  Config agent = load(
      {{"KORVANE_PROXY_AGENT_MAX_CONNECTIONS", "8"}, {"KORVANE_PROXY_AGENT_MAX_PER_USER", "2"}});
  EXPECT_EQ(agent.AgentMaxConnections, 8);
  EXPECT_EQ(agent.AgentMaxPerUser, 2);
  for (const char* bad : {"0", "-1", "1s", " 10", ""}) {
    Config d = load(
        {{"KORVANE_PROXY_AGENT_MAX_CONNECTIONS", bad}, {"KORVANE_PROXY_AGENT_MAX_PER_USER", bad}});
    // The defaults of 64 and 16 are pinned here and not in the test of the empty environment.
    EXPECT_EQ(d.AgentMaxConnections, 64) << bad;
    EXPECT_EQ(d.AgentMaxPerUser, 16) << bad;
  }
}

// For this setting an empty value is a choice and replaces the built-in DSN; only an absent
// variable keeps it. The other text settings treat empty like absent, as the Host check in
// TextSettingsReplaceVerbatimWhenNotEmpty shows.
TEST_F(ConfigTest, SentryDSNTellsEmptyFromMissing) {
  EXPECT_EQ(load({{"KORVANE_PROXY_SENTRY_DSN", ""}}).SentryDSN, "");
  EXPECT_EQ(load({{"KORVANE_PROXY_SENTRY_DSN", "http://k@127.0.0.1:9/1"}}).SentryDSN,
            "http://k@127.0.0.1:9/1");
  EXPECT_EQ(load({}).SentryDSN, build::kSentryDSN);
}

// The value is split at commas first and each piece trimmed afterwards, so "a, ,b" gives "a", ""
// and "b", and blanks inside a path remain. Only a value that is empty as a whole brings back the
// default list.
TEST_F(ConfigTest, LogFilePathsSplitAndTrimmedKeepEmptyPieces) {
  using V = std::vector<std::string>;
  struct Case {
    const char* value;
    V want;
  } cases[] = {
      {"stdout", V{"stdout"}},
      {"stdout, /tmp/a.log", V{"stdout", "/tmp/a.log"}},
      {" stdout ,\t/tmp/a b.log \r", V{"stdout", "/tmp/a b.log"}},
      {"stdout,", V{"stdout", ""}},
      {"a, ,b", V{"a", "", "b"}},
      {"a,,b", V{"a", "", "b"}},
      {"", V{"stdout", "/var/log/korvane-agent-proxy.log"}},
  };
  for (const auto& tc : cases) {
    Config c = load({{"KORVANE_PROXY_LOG_FILE_PATHS", tc.value}});
    EXPECT_EQ(c.LogFilePaths, tc.want) << "value=" << tc.value;
    // Empty pieces are kept without a warning.
    EXPECT_TRUE(c.Warnings.empty()) << "value=" << tc.value;
  }
}

TEST_F(ConfigTest, UnusableSettingsKeepTheirDefaultAndAreNoted) {
  // want is the full message: the variable, the escaped value, the reason and the value used
  // instead. Two reasons are close but differ: "out of range" means the number does not fit in 64
  // bits, while "too large" means it does, but that many minutes cannot be held as a duration. The
  // sample period is shown as its plain count of minutes, 10.
  struct Case {
    const char* var;
    const char* value;
    const char* want;
  } cases[] = {
      {"KORVANE_PROXY_PORT", "abc",
       "ignoring KORVANE_PROXY_PORT=\"abc\" (not a decimal integer): using 11234"},
      {"KORVANE_PROXY_PORT", " 8080",
       "ignoring KORVANE_PROXY_PORT=\" 8080\" (not a decimal integer): using 11234"},
      {"KORVANE_PROXY_PORT", "99999999999999999999",
       "ignoring KORVANE_PROXY_PORT=\"99999999999999999999\" (out of range): using 11234"},
      {"KORVANE_PROXY_LOG_LEVEL", "DEBUG",
       "ignoring KORVANE_PROXY_LOG_LEVEL=\"DEBUG\" (not info, warn or error): using info"},
      {"KORVANE_PROXY_LOG_LEVEL", "debug",
       "ignoring KORVANE_PROXY_LOG_LEVEL=\"debug\" (debug lines come only with DEBUG=true): "
       "using info"},
      {"KORVANE_PROXY_SENTRY_FIRST_N", "0",
       "ignoring KORVANE_PROXY_SENTRY_FIRST_N=\"0\" (not greater than zero): using 100"},
      {"KORVANE_PROXY_SENTRY_THEREAFTER", "-5",
       "ignoring KORVANE_PROXY_SENTRY_THEREAFTER=\"-5\" (not greater than zero): using 100"},
      {"KORVANE_PROXY_LOG_SAMPLING_INITIAL", "x",
       "ignoring KORVANE_PROXY_LOG_SAMPLING_INITIAL=\"x\" (not a decimal integer): using 25"},
      {"KORVANE_PROXY_LOG_SAMPLING_THEREAFTER", "2e3",
       "ignoring KORVANE_PROXY_LOG_SAMPLING_THEREAFTER=\"2e3\" (not a decimal integer): using "
       "25"},
      {"KORVANE_PROXY_SENTRY_SAMPLE_PERIOD", "1.5",
       "ignoring KORVANE_PROXY_SENTRY_SAMPLE_PERIOD=\"1.5\" (not a decimal integer): using 10"},
      {"KORVANE_PROXY_SENTRY_SAMPLE_PERIOD", "0",
       "ignoring KORVANE_PROXY_SENTRY_SAMPLE_PERIOD=\"0\" (not greater than zero): using 10"},
      {"KORVANE_PROXY_SENTRY_SAMPLE_PERIOD", "9223372036854775807",
       "ignoring KORVANE_PROXY_SENTRY_SAMPLE_PERIOD=\"9223372036854775807\" (too large): using "
       "10"},
      // Line breaks and other control bytes cannot forge a second log line.
      {"KORVANE_PROXY_PORT", "1\nFATAL\tx\x01",
       "ignoring KORVANE_PROXY_PORT=\"1\\nFATAL\\tx\\x01\" (not a decimal integer): using 11234"},
  };
  // Read once with nothing set, so the checks below follow the real defaults instead of repeating
  // them.
  const Config defaults = load({});
  for (const auto& tc : cases) {
    Config c = load({{tc.var, tc.value}});
    // Each case sets one variable and must give one warning; the ASSERT also guards the access to
    // Warnings[0].
    ASSERT_EQ(c.Warnings.size(), 1u) << tc.var << "=" << tc.value;
    EXPECT_EQ(c.Warnings[0].Message(), tc.want);
    EXPECT_EQ(c.Warnings[0].Variable, tc.var);
    // All these fields are compared in every case, whichever variable was set, so a bad value must
    // neither take effect nor disturb another setting.
    EXPECT_EQ(c.Port, defaults.Port);
    EXPECT_EQ(c.GetLogLevel(), defaults.GetLogLevel());
    EXPECT_EQ(c.SentryFirstN, defaults.SentryFirstN);
    EXPECT_EQ(c.SentryThereafter, defaults.SentryThereafter);
    EXPECT_EQ(c.LogSamplingInitial, defaults.LogSamplingInitial);
    EXPECT_EQ(c.LogSamplingThereafter, defaults.LogSamplingThereafter);
    EXPECT_EQ(c.SentrySamplePeriod, defaults.SentrySamplePeriod);
  }
}

// A warning is for a value that was given and could not be used. An empty value counts as not
// given, and a port of -1 is a valid integer, so neither is noted.
TEST_F(ConfigTest, UsableEmptyOrFreeFormSettingsAreNotNoted) {
  const std::map<std::string, std::string> cases[] = {
      {},
      {{"KORVANE_PROXY_PORT", "0"}, {"KORVANE_PROXY_LOG_LEVEL", "warn"}},
      // Parses: where it cannot be used, listening says so.
      {{"KORVANE_PROXY_PORT", "-1"}, {"KORVANE_PROXY_LOG_LEVEL", "error"}},
      {{"KORVANE_PROXY_PORT", ""},
       {"KORVANE_PROXY_LOG_LEVEL", ""},
       {"KORVANE_PROXY_SENTRY_FIRST_N", ""},
       {"KORVANE_PROXY_SENTRY_SAMPLE_PERIOD", ""}},
      {{"KORVANE_PROXY_HOST", " ::1 "},
       {"KORVANE_PROXY_SENTRY_DSN", ""},
       {"KORVANE_PROXY_SENTRY_SAMPLE_PERIOD", "3"},
       {"KORVANE_PROXY_LOG_SAMPLING_INITIAL", "+7"}},
  };
  for (const auto& vars : cases) {
    Config c = load(vars);
    // front() runs only when the check fails, so it is never called on an empty list.
    EXPECT_TRUE(c.Warnings.empty()) << c.Warnings.front().Message();
  }
}

TEST_F(ConfigTest, WarningsComeInTheOrderOfReading) {
  // The map hands its variables to setenv sorted by name, with LOG_LEVEL before PORT. The expected
  // list starts with PORT, so the order must come from LoadConfig and not from the way the
  // variables were set.
  Config c = load({{"KORVANE_PROXY_SENTRY_THEREAFTER", "no"},
                   {"KORVANE_PROXY_PORT", "no"},
                   {"KORVANE_PROXY_LOG_LEVEL", "loud"}});
  std::vector<std::string> vars;
  for (const auto& w : c.Warnings) vars.push_back(w.Variable);
  EXPECT_EQ(vars, (std::vector<std::string>{"KORVANE_PROXY_PORT", "KORVANE_PROXY_LOG_LEVEL",
                                            "KORVANE_PROXY_SENTRY_THEREAFTER"}));
}

TEST(SettingWarning, SecretValuesAreNeverShown) {
  const std::string secret = "https://0123456789abcdef@sentry.test.invalid/42";
  // The secret is passed both as the rejected value and as the fallback, because the message
  // prints both and must hide each of them.
  SettingWarning w =
      ignoredSetting("KORVANE_PROXY_SENTRY_DSN", secret, "not a DSN", secret, Secrecy::Secret);
  EXPECT_EQ(w.Message(), "ignoring KORVANE_PROXY_SENTRY_DSN=(hidden) (not a DSN): using (hidden)");
  EXPECT_EQ(w.Message().find("0123456789abcdef"), std::string::npos);

  SettingWarning plain = ignoredSetting("KORVANE_PROXY_X", "a\"b", "bad", "7", Secrecy::Plain);
  // In plain form the rejected value is quoted and escaped, while the fallback appears as it is.
  EXPECT_EQ(plain.Message(), "ignoring KORVANE_PROXY_X=\"a\\\"b\" (bad): using 7");
}

TEST(SettingsHelp, NamesEverySettingOnce) {
  std::map<std::string, int> seen;
  for (const auto& s : SettingsHelp()) {
    ++seen[std::string(s.Variable)];
    EXPECT_FALSE(s.Meaning.empty()) << s.Variable;
  }
  // A name missing from the help reads as 0 through operator[] and a repeated one as 2 or more, so
  // comparing with 1 catches both.
  for (const char* v : kVars) EXPECT_EQ(seen[v], 1) << v;
  // These two are not in kVars, so they are checked by name.
  EXPECT_EQ(seen["KORVANE_PROXY_API_KEY"], 1);
  EXPECT_EQ(seen["DEBUG"], 1);
}

TEST_F(ConfigTest, TextSettingsReplaceVerbatimWhenNotEmpty) {
  Config c = load({{"KORVANE_PROXY_HOST", " ::1 "},
                   {"KORVANE_PROXY_SOCKET_PATH", "/tmp/agent.sock"},
                   {"KORVANE_PROXY_SENTRY_ENV", "staging"},
                   {"KORVANE_PROXY_KAID_PATH", "/tmp/kaid"},
                   {"KORVANE_PROXY_KAID_TOKEN_PATH", "/tmp/tok"},
                   {"VELMORA_API_URL", "https://api.test.invalid"},
                   {"KORVANE_PROXY_MQTT_URL", "ssl://127.0.0.1:8883"},
                   {"KORVANE_PROXY_FEATURE_FLAGS_PATH", "/tmp/flags.json"},
                   {"KORVANE_PROXY_SENTRY_TAGS_PATH", "/tmp/tags"}});
  // Blanks around the host are kept: text settings are not trimmed, unlike the pieces of the log
  // path list.
  EXPECT_EQ(c.Host, " ::1 ");
  EXPECT_EQ(c.SocketPath, "/tmp/agent.sock");
  EXPECT_EQ(c.SentryEnvironment, "staging");
  EXPECT_EQ(c.KAIDPath, "/tmp/kaid");
  EXPECT_EQ(c.KAIDTokenPath, "/tmp/tok");
  EXPECT_EQ(c.APIBaseURL, "https://api.test.invalid");
  EXPECT_EQ(c.MQTTBrokerURL, "ssl://127.0.0.1:8883");
  EXPECT_EQ(c.FeatureFlagsPath, "/tmp/flags.json");
  EXPECT_EQ(c.SentryTagsPath, "/tmp/tags");
  EXPECT_EQ(load({{"KORVANE_PROXY_HOST", ""}}).Host, "127.0.0.1");
}

// Names match in lower case only, and everything else falls back to Info. That includes "debug",
// which this variable cannot switch on.
TEST_F(ConfigTest, LogLevelTable) {
  struct Case {
    const char* value;
    logger::Level want;
  } cases[] = {
      {"info", logger::Level::Info},   {"warn", logger::Level::Warn},
      {"error", logger::Level::Error}, {"debug", logger::Level::Info},
      {"DEBUG", logger::Level::Info},  {"INFO", logger::Level::Info},
      {"WARN", logger::Level::Info},   {"verbose", logger::Level::Info},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(load({{"KORVANE_PROXY_LOG_LEVEL", tc.value}}).GetLogLevel(), tc.want) << tc.value;
  }
}

}  // namespace
}  // namespace kap::config
