// JSON for the whole service: one value model, one reader with the service's decoding rules,
// one writer with its output rules. Callers include this one header; each part has its own
// (value.h, reader.h, record_reader.h, writer.h), so this one has no source.
//
//   auto v = json::parseRecord(body);           // Result<Value>
//   json::RecordReader r(*v);
//   r.field("username", rec.Username);
//
//   json::Writer w; w.beginObject(); w.key("status"); w.string("ok"); w.endObject();
//   std::string out = w.take();
#pragma once

#include "common/json/reader.h"         // IWYU pragma: export
#include "common/json/record_reader.h"  // IWYU pragma: export
#include "common/json/value.h"          // IWYU pragma: export
#include "common/json/writer.h"         // IWYU pragma: export
