/*
 * Judges a broker URL by its text alone, without resolving or connecting. The checks run from left
 * to right over views into the argument: forbidden bytes, scheme, path, then host and port. The
 * first fault found is returned as a phrase for a message, and an empty string means no fault.
 */
#include "proxy/check/broker_url.h"

#include <fmt/format.h>

#include "common/base/strfmt.h"
#include "common/base/text.h"

namespace kap::check {

std::string BrokerURLFault(std::string_view url) {
  for (char c : url) {
    // The cast matters where char is signed: bytes from 0x80 on would be negative and count as
    // control characters.
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return "a blank or control character";
  }
  const size_t sep = url.find("://");
  if (sep == std::string_view::npos) return "no scheme (such as ssl://)";
  const std::string scheme = lowerASCII(url.substr(0, sep));
  const bool web = scheme == "ws" || scheme == "wss";
  if (scheme != "ssl" && scheme != "mqtts" && scheme != "tcp" && scheme != "mqtt" && !web) {
    return fmt::format("unknown scheme {} (ssl, mqtts, tcp, mqtt, ws or wss)", quote(scheme));
  }
  std::string_view rest = url.substr(sep + 3);
  const size_t slash = rest.find('/');
  const std::string_view authority = rest.substr(0, slash);
  if (slash != std::string_view::npos && !web && slash + 1 < rest.size()) {
    return "a path, which only ws and wss take";
  }
  std::string_view host = authority, port;
  if (authority.starts_with('[')) {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return "an IPv6 address without its closing bracket";
    host = authority.substr(1, close - 1);
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return "text after the IPv6 address";
      port = after.substr(1);
      if (port.empty()) return "an empty port";
    }
  } else if (const size_t colon = authority.find(':'); colon != std::string_view::npos) {
    if (authority.find(':', colon + 1) != std::string_view::npos) {
      return "an IPv6 address without brackets";
    }
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
    if (port.empty()) return "an empty port";
  }
  if (host.empty()) return "no host";
  if (!port.empty()) {
    // The length test comes before std::stoi, which throws on values too big for an int; 00080
    // passes as 80, 000080 does not.
    if (!allDigitsASCII(port) || port.size() > 5 || std::stoi(std::string(port)) < 1 ||
        std::stoi(std::string(port)) > 65535) {
      return fmt::format("port {} is not a number from 1 to 65535", quote(port));
    }
  }
  return {};
}

}  // namespace kap::check
