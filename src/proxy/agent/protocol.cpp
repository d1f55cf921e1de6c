#include "proxy/agent/protocol.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace kap::agent {

const Error ErrMarshalRequest = newError("failed to marshal request");
const Error ErrUnmarshalResponse = newError("failed to unmarshal response");

namespace {

// NaN and infinities have no JSON form; find one before anything is written.
bool hasNonFinite(const json::Value& v) {
  if (v.isNumber()) return !std::isfinite(v.asDouble());
  if (v.isArray()) {
    for (const auto& e : v.asArray())
      if (hasNonFinite(e)) return true;
  } else if (v.isObject()) {
    for (const auto& [k, e] : v.asObject())
      if (hasNonFinite(e)) return true;
  }
  return false;
}

// Room for a usual request line, made once instead of growing while it is written.
constexpr size_t kUsualRequestBytes = 256;

}  // namespace

Result<std::string> encodeRequest(const RPCRequest& req) {
  for (const auto& [k, v] : req.Params) {
    if (hasNonFinite(v)) {
      return fail(
          wrapText(ErrMarshalRequest, newError("json: unsupported value in parameter " + k)));
    }
  }
  // The last member of a repeated key counts, as when the params are read back as a map.
  std::vector<size_t> order;
  order.reserve(req.Params.size());
  for (size_t i = 0; i < req.Params.size(); ++i) order.push_back(i);
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return req.Params[a].first < req.Params[b].first; });
  json::Writer w;
  w.reserve(kUsualRequestBytes);
  w.beginObject();
  w.key("command");
  w.beginArray();
  for (const auto& word : req.Command) w.string(word);
  w.endArray();
  w.key("params");
  w.beginObject();
  for (size_t n = 0; n < order.size(); ++n) {
    const auto& [k, v] = req.Params[order[n]];
    if (n + 1 < order.size() && req.Params[order[n + 1]].first == k) continue;  // a later one wins
    w.key(k);
    w.value(v);
  }
  w.endObject();
  w.endObject();
  return w.take();
}

Result<std::optional<json::Object>> decodeReply(std::string_view line) {
  auto v = json::parseWhole(line);
  if (!v) {
    // Our own wording for trailing bytes: the reader's names the character.
    if (is(v.error(), json::ErrAfterTopLevelValue)) {
      return fail(
          wrapText(ErrUnmarshalResponse, newError("invalid character after top-level value")));
    }
    return fail(wrapText(ErrUnmarshalResponse, v.error()));
  }
  if (v->isNull()) return std::optional<json::Object>();
  if (!v->isObject()) {
    return fail(wrapText(ErrUnmarshalResponse,
                         newError("cannot decode " + std::string(v->kind()) + " into an object")));
  }
  return std::optional<json::Object>(std::move(v->asObject()));
}

}  // namespace kap::agent
