// Decodes arbitrary bytes with the publish endpoint's own status-record decoder, encodes the
// record as the broker payload and checks that the payload is stable: decoding and re-encoding it
// gives the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "proxy/api/handlers.h"
#include "proxy/mqtt/payload.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using kap::api::decodeStatusRecord;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto rec = decodeStatusRecord(text);
  if (!rec) return 0;
  auto payload = kap::mqtt::MarshalStatusRecord(*rec);
  if (!payload) return 0;  // a decoded body never holds a non-finite time stamp
  // Escaping can make our payload longer than the endpoint's body limit; within it, it must decode.
  if (payload->size() > kap::api::kMaxStatusRecordBytes) return 0;
  auto again = decodeStatusRecord(*payload);
  if (!again) std::abort();
  auto second = kap::mqtt::MarshalStatusRecord(*again);
  if (!second || *second != *payload) std::abort();
  return 0;
}
