// What the endpoint handlers decode on their own, exposed for tests and fuzzing. The handlers
// themselves are members of the API Server (server.h).
//
//   auto rec = decodeStatusRecord(R"({"kaid":"k-1","stage":"scan"})");
//   if (!rec) ...  // not a record, or it does not end within kMaxStatusRecordBytes
#pragma once

#include <cstddef>
#include <string_view>

#include "common/base/errors.h"
#include "proxy/mqtt/payload.h"

namespace kap::api {

// The largest MQTT-publish body that is looked at; the record must end within it.
inline constexpr size_t kMaxStatusRecordBytes = 4096;

// Decodes a status record from the first kMaxStatusRecordBytes of `body`.
// Errors when the body is not a record or the record does not end within the limit.
Result<mqtt::StatusRecord> decodeStatusRecord(std::string_view body);

}  // namespace kap::api
