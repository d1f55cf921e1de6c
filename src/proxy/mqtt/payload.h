// Status publishing without the network: the publisher's settings, the message-status record
// and the bytes the broker receives (status and metrics payloads), and the broker URL rule.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/base/errors.h"

namespace kap::mqtt {

struct PublisherConfig {
  std::string KAIDPath;          // file holding the KAID
  std::string KAIDTokenPath;     // file holding the KAID's token, the MQTT password
  std::string APIBaseURL;        // its host names the default broker
  std::string BrokerURL;         // explicit broker URL; empty: derived from APIBaseURL
  std::string FeatureFlagsPath;  // feature-flag file
};

// One message-status record, passed through to the broker unchanged.
struct StatusRecord {
  double Timestamp = 0;
  std::string ReporterID;
  uint64_t ReporterIncrement = 0;
  std::string MessageReporterID;
  uint64_t MessageReporterIncrement = 0;
  std::string MessageType;
  std::string Stage;
  std::string KAID;
};

// The broker URL for a configuration: BrokerURL when set, else "ssl://<host of APIBaseURL>:8883",
// else "ssl://localhost:8883".
std::string BrokerURL(const PublisherConfig& cfg);

// The JSON payload of a status record: the eight members in fixed order, always present.
// Fails ("marshal error: ...") only for a time stamp that is not a finite number.
Result<std::string> MarshalStatusRecord(const StatusRecord& rec);

// The metrics payload for three counts; std::nullopt when all are zero (nothing to send).
std::optional<std::string> BuildMetricsPayload(int64_t success, int64_t failed, int64_t skipped);

}  // namespace kap::mqtt
