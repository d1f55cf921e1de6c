/*
 * Turns publisher settings into a broker URL and status data into JSON text, with no I/O or shared
 * state. An explicit broker URL is returned unchecked; otherwise the host is cut out of the API
 * address, and an empty host selects the local broker. The payload builders decline differently:
 * one returns an error, the other nothing.
 */
#include "proxy/mqtt/payload.h"

#include <cctype>
#include <cmath>
#include <string_view>
#include <utility>

#include "common/json/json.h"

namespace kap::mqtt {
namespace {

constexpr std::string_view kLocalBroker = "ssl://localhost:8883";

// '%' is not accepted, so a percent-encoded host name is rejected; bracketed IPv6 literals have
// their own check.
bool isHostChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-._~!$&'()*+,;=").find(c) != std::string_view::npos;
}

// The host name of an absolute URL ("scheme://[userinfo@]host[:port][/...]"), empty when the
// text does not parse as a URL or has no host. An IPv6 literal keeps its brackets so that the
// broker URL built from it stays usable.
std::string urlHostName(std::string_view url) {
  for (char c : url) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f || c == ' ') return {};
  }
  size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return {};
  std::string_view scheme = url.substr(0, colon);
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!alpha(scheme[0])) return {};
  for (char c : scheme) {
    if (!alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return {};
  }
  std::string_view rest = url.substr(colon + 1);
  if (!rest.starts_with("//")) return {};  // opaque or relative: no host
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // The last '@' ends the user info, so an earlier one inside it does not cut the host short.
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  std::string_view host = authority, port;
  if (authority.starts_with('[')) {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return {};
    // "[::1]:443" gives host "[::1]", port "443" and inner "::1".
    host = authority.substr(0, close + 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty() && after[0] != ':') return {};
    if (!after.empty()) port = after.substr(1);
    std::string_view inner = host.substr(1, host.size() - 2);
    if (inner.empty()) return {};
    for (char c : inner) {
      if (!(std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.' || c == '%')) {
        return {};
      }
    }
  } else {
    // An IPv6 address without brackets fails here: "::1" splits into host ":" and port "1", and
    // ':' is no host character.
    if (size_t c = authority.rfind(':'); c != std::string_view::npos) {
      host = authority.substr(0, c);
      port = authority.substr(c + 1);
    }
    for (char c : host) {
      if (!isHostChar(c)) return {};
    }
  }
  // The port is checked for digits only and then discarded; an empty one, as in "api.test:",
  // passes.
  for (char c : port) {
    if (c < '0' || c > '9') return {};
  }
  return std::string(host);
}

}  // namespace

std::string BrokerURL(const PublisherConfig& cfg) {
  if (!cfg.BrokerURL.empty()) return cfg.BrokerURL;
  std::string host = urlHostName(cfg.APIBaseURL);
  if (host.empty()) return std::string(kLocalBroker);
  return "ssl://" + host + ":8883";
}

Result<std::string> MarshalStatusRecord(const StatusRecord& rec) {
  // JSON has no form for NaN or the infinities, so they are refused before anything is written.
  if (!std::isfinite(rec.Timestamp)) {
    std::string v = std::isnan(rec.Timestamp) ? "NaN" : (rec.Timestamp > 0 ? "+Inf" : "-Inf");
    Error inner = newError("json: unsupported value: " + v);
    return fail(wrap("marshal error: " + inner.text(), inner));
  }
  json::Writer w;
  w.beginObject();
  w.key("timestamp");
  w.number(rec.Timestamp);
  w.key("reporter_id");
  w.string(rec.ReporterID);
  w.key("reporter_increment");
  w.unsignedInteger(rec.ReporterIncrement);
  w.key("message_reporter_id");
  w.string(rec.MessageReporterID);
  w.key("message_reporter_increment");
  w.unsignedInteger(rec.MessageReporterIncrement);
  w.key("message_type");
  w.string(rec.MessageType);
  w.key("stage");
  w.string(rec.Stage);
  w.key("kaid");
  w.string(rec.KAID);
  w.endObject();
  return w.take();
}

std::optional<std::string> BuildMetricsPayload(int64_t success, int64_t failed, int64_t skipped) {
  // One non-zero count is enough to send all three: (0, 2, 0) gives three entries, zeros included.
  if (success == 0 && failed == 0 && skipped == 0) return std::nullopt;
  const std::pair<const char*, int64_t> metrics[] = {
      {"proxy.mqtt.publish_success", success},
      {"proxy.mqtt.publish_failed", failed},
      {"proxy.mqtt.waiter_cap_skipped", skipped},
  };
  json::Writer w;
  w.beginArray();
  for (const auto& [name, value] : metrics) {
    w.beginObject();
    w.key("name");
    w.string(name);
    w.key("value");
    w.integer(value);
    w.endObject();
  }
  w.endArray();
  return w.take();
}

}  // namespace kap::mqtt
