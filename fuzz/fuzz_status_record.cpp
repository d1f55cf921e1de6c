// Decodes arbitrary bytes as a status record the way the publish endpoint does, encodes it as the
// broker payload and checks that the payload is stable JSON: decoding and re-encoding it gives the
// same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/json/json.h"
#include "proxy/mqtt/payload.h"

namespace {

bool decode(std::string_view text, kap::mqtt::StatusRecord& rec) {
  auto v = kap::json::parseFirst(text);
  if (!v) return false;
  kap::json::RecordReader r(*v);
  r.field("timestamp", rec.Timestamp);
  r.field("reporter_id", rec.ReporterID);
  r.field("reporter_increment", rec.ReporterIncrement);
  r.field("message_reporter_id", rec.MessageReporterID);
  r.field("message_reporter_increment", rec.MessageReporterIncrement);
  r.field("message_type", rec.MessageType);
  r.field("stage", rec.Stage);
  r.field("kaid", rec.KAID);
  return r.ok();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  kap::mqtt::StatusRecord rec;
  if (!decode(text, rec)) return 0;
  auto payload = kap::mqtt::MarshalStatusRecord(rec);
  if (!payload) return 0;  // a decoded body never holds a non-finite time stamp
  kap::mqtt::StatusRecord again;
  if (!decode(*payload, again)) std::abort();  // our own payload must decode
  auto second = kap::mqtt::MarshalStatusRecord(again);
  if (!second || *second != *payload) std::abort();
  return 0;
}
