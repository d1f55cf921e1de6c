#include "proxy/mqtt/ping_tracker.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "proxy/mqtt/kaid_client.h"

namespace kap::mqtt {

std::optional<PingLine> parsePingLine(std::string_view s) {
  // The date, the time and the socket number, each followed by one blank. Anchoring here keeps
  // the text of a published payload, which other lines show, from passing for a ping line.
  for (int field = 0; field < 3; ++field) {
    size_t n = 0;
    while (n < s.size() &&
           (std::isdigit(static_cast<unsigned char>(s[n])) || (field == 1 && s[n] == '.'))) {
      ++n;
    }
    if (n == 0 || n == s.size() || s[n] != ' ') return std::nullopt;
    s.remove_prefix(n + 1);
  }
  constexpr std::string_view kResponse = " <- PINGRESP";
  if (s.ends_with(kResponse)) return PingLine{s.substr(0, s.size() - kResponse.size()), false};
  constexpr std::string_view kRequest = " -> PINGREQ (";
  if (!s.ends_with(')')) return std::nullopt;
  const size_t at = s.rfind(kRequest);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rc = s.substr(at + kRequest.size());
  rc.remove_suffix(1);
  if (rc.starts_with('-')) rc.remove_prefix(1);
  if (rc.empty() || !std::all_of(rc.begin(), rc.end(), [](char c) {
        return std::isdigit(static_cast<unsigned char>(c));
      })) {
    return std::nullopt;
  }
  return PingLine{s.substr(0, at), true};
}

void PingTracker::onTrace(enum MQTTASYNC_TRACE_LEVELS, char* message) {
  if (!message || !std::strstr(message, "PINGRE")) return;  // most lines: one quick scan
  auto line = parsePingLine(message);
  if (line) instance().seen(*line);
}

void PingTracker::seen(const PingLine& line) {
  // Under the lock, so a registered handle cannot go away meanwhile (it removes itself first).
  std::lock_guard lk(mu_);
  for (auto it = clients_.rbegin(); it != clients_.rend(); ++it) {
    if (it->first != line.client) continue;
    if (line.request) {
      it->second->pingSent();
    } else {
      it->second->pingAnswered();
    }
    return;
  }
}

}  // namespace kap::mqtt
