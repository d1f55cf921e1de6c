// Whether an MQTT broker URL has a form the MQTT client can connect to.
//
//   BrokerURLFault("ssl://broker.example:8883")   // ""
//   BrokerURLFault("broker.example:8883")         // "no scheme (such as ssl://)"
#pragma once

#include <string>
#include <string_view>

namespace kap::check {

// Why `url` cannot name a broker, or empty when it can: a scheme the client speaks (ssl, mqtts,
// tcp, mqtt, ws, wss) followed by "://", a host (an IPv6 address in brackets), an optional port
// from 1 to 65535 and, for ws and wss only, a path.
std::string BrokerURLFault(std::string_view url);

}  // namespace kap::check
