// Payload bytes, metrics payload and broker URL choice: no network involved.
#include "proxy/mqtt/payload.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace {

using kap::mqtt::BrokerURL;
using kap::mqtt::BuildMetricsPayload;
using kap::mqtt::MarshalStatusRecord;
using kap::mqtt::PublisherConfig;
using kap::mqtt::StatusRecord;

// Pins three conversions by comparing their whole output with literal text: a status record to
// JSON, three counters to a metrics array, and a publisher configuration to a broker address. The
// tables pair inputs with the expected string, and each loop labels a failure with the row it came
// from. Comparison is on bytes, not on parsed JSON, so member order, spacing, escaping and number
// format all count as part of the result.
struct PayloadCase {
  const char* what;
  // Rows fill this by position, so reordering the members of StatusRecord would silently shift
  // values or stop the table compiling.
  StatusRecord rec;
  std::string want;
};

TEST(StatusPayload, ExactBytes) {
  // Number rows catch formatting slips: 1e-7 must not gain a padded exponent (1e-07), 1e21 needs
  // its plus sign, and 18446744073709551615 (2^64 - 1) would change if it passed through a double
  // or a signed integer.
  const PayloadCase cases[] = {
      {"all empty: every member present",
       {},
       R"({"timestamp":0,"reporter_id":"","reporter_increment":0,"message_reporter_id":"",)"
       R"("message_reporter_increment":0,"message_type":"","stage":"","kaid":""})"},
      {"typical record, members in fixed order",
       {1717171717.123, "rep-1", 42, "msg-rep", 7, "email", "delivered", "kaid-x"},
       R"({"timestamp":1717171717.123,"reporter_id":"rep-1","reporter_increment":42,)"
       R"("message_reporter_id":"msg-rep","message_reporter_increment":7,)"
       R"("message_type":"email","stage":"delivered","kaid":"kaid-x"})"},
      {"whole time stamp has no fraction; full unsigned range",
       {1700000000, "", 18446744073709551615ull, "", 1, "", "", ""},
       R"({"timestamp":1700000000,"reporter_id":"","reporter_increment":18446744073709551615,)"
       R"("message_reporter_id":"","message_reporter_increment":1,"message_type":"","stage":"",)"
       R"("kaid":""})"},
      {"a tiny time stamp uses an exponent",
       {1e-7, "", 0, "", 0, "", "", ""},
       R"({"timestamp":1e-7,"reporter_id":"","reporter_increment":0,"message_reporter_id":"",)"
       R"("message_reporter_increment":0,"message_type":"","stage":"","kaid":""})"},
      {"1e21 switches to exponent form",
       {1e21, "", 0, "", 0, "", "", ""},
       R"({"timestamp":1e+21,"reporter_id":"","reporter_increment":0,"message_reporter_id":"",)"
       R"("message_reporter_increment":0,"message_type":"","stage":"","kaid":""})"},
      {"escapes: quotes, backslash, control, html characters, line separators; UTF-8 kept",
       {0.5, "a\"b\\c", 0, "<tag>&", 0, "line\nbreak\t\x01", "\xE2\x80\xA8\xE2\x80\xA9", "é✓"},
       R"({"timestamp":0.5,"reporter_id":"a\"b\\c","reporter_increment":0,)"
       R"("message_reporter_id":"\u003ctag\u003e\u0026","message_reporter_increment":0,)"
       R"("message_type":"line\nbreak\t\u0001","stage":"\u2028\u2029","kaid":"é✓"})"},
  };
  for (const auto& c : cases) {
    auto got = MarshalStatusRecord(c.rec);
    // Must stop the test here, since the next line dereferences the result.
    ASSERT_TRUE(got.has_value()) << c.what;
    EXPECT_EQ(*got, c.want) << c.what;
  }
}

TEST(StatusPayload, NonFiniteTimeStampIsAMarshalError) {
  // JSON has no notation for NaN or either infinity, so all three must be refused.
  for (double ts : {std::nan(""), std::numeric_limits<double>::infinity(),
                    -std::numeric_limits<double>::infinity()}) {
    StatusRecord rec;
    // The other members keep their defaults, leaving the time stamp as the only possible cause of
    // the error.
    rec.Timestamp = ts;
    auto got = MarshalStatusRecord(rec);
    ASSERT_FALSE(got.has_value()) << ts;
    // Only the prefix is compared; the text after it is left open.
    EXPECT_TRUE(got.error().text().starts_with("marshal error: json: unsupported value: "))
        << got.error().text();
    // The text check would also pass if the cause had been flattened into a string; this one needs
    // a linked inner error.
    EXPECT_TRUE(got.error().unwrap()) << "the encoder's error stays reachable";
  }
}

TEST(MetricsPayload, ThreeEntriesInFixedOrderOrNothing) {
  // No value when all counts are zero; one non-zero count brings back all three entries, zeros
  // included.
  EXPECT_FALSE(BuildMetricsPayload(0, 0, 0).has_value());
  EXPECT_EQ(BuildMetricsPayload(2, 0, 1).value(),
            R"([{"name":"proxy.mqtt.publish_success","value":2},)"
            R"({"name":"proxy.mqtt.publish_failed","value":0},)"
            R"({"name":"proxy.mqtt.waiter_cap_skipped","value":1}])");
  // A negative count is still something to report: a "sum above zero" test would wrongly drop 0,
  // -3, 0.
  EXPECT_EQ(BuildMetricsPayload(0, -3, 0).value(),
            R"([{"name":"proxy.mqtt.publish_success","value":0},)"
            R"({"name":"proxy.mqtt.publish_failed","value":-3},)"
            R"({"name":"proxy.mqtt.waiter_cap_skipped","value":0}])");
}

TEST(Broker, URLChoice) {
  struct Case {
    std::string api, broker, want;
  };
  // Only the host survives from the API URL: scheme, user info, port, path, query and fragment go,
  // while letter case and IPv6 brackets stay. A bad port spoils the whole parse, so even a
  // readable host falls back to localhost.
  const Case cases[] = {
      {"https://api.example.com", "", "ssl://api.example.com:8883"},
      {"https://api.example.com:8443/v1/base?x=1#f", "", "ssl://api.example.com:8883"},
      {"http://user:pw@api.example.com:80/", "", "ssl://api.example.com:8883"},
      {"HTTPS://API.Example.COM", "", "ssl://API.Example.COM:8883"},
      {"https://10.1.2.3:9000", "", "ssl://10.1.2.3:8883"},
      {"https://[2001:db8::1]:443/x", "", "ssl://[2001:db8::1]:8883"},
      {"", "", "ssl://localhost:8883"},
      {"api.example.com", "", "ssl://localhost:8883"},      // a bare host parses as a path
      {"api.example.com:443", "", "ssl://localhost:8883"},  // no "//": no host
      {"https://", "", "ssl://localhost:8883"},
      {"https:///path", "", "ssl://localhost:8883"},
      {"://api.example.com", "", "ssl://localhost:8883"},             // missing scheme
      {"https://api.example.com:port/", "", "ssl://localhost:8883"},  // bad port
      {"https://api example.com/", "", "ssl://localhost:8883"},
      {"https://api.example.com\n/", "", "ssl://localhost:8883"},
      {"https://[::1/", "", "ssl://localhost:8883"},
      // An explicit broker wins, verbatim, whatever the API URL holds.
      {"https://api.example.com", "tcp://127.0.0.1:1883", "tcp://127.0.0.1:1883"},
      {"", "ssl://broker:9999", "ssl://broker:9999"},
      {"not a url", "anything at all", "anything at all"},
  };
  for (const auto& c : cases) {
    // Fresh for each row, so no address carries over from the previous one.
    PublisherConfig cfg;
    cfg.APIBaseURL = c.api;
    cfg.BrokerURL = c.broker;
    EXPECT_EQ(BrokerURL(cfg), c.want) << "api=" << c.api << " broker=" << c.broker;
  }
}

}  // namespace
