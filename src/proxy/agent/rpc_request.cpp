/*
 * Renders a request record as text by walking its JSON values: arrays go in square brackets,
 * objects as map[...], with single spaces between items. appendMap and appendValue call each
 * other, so the recursion goes as deep as the values nest. Strings and keys are copied without
 * quotes or escapes, so the text cannot be reliably parsed back.
 */
#include "proxy/agent/rpc_request.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace kap::agent {

namespace {

void appendValue(std::string& out, const json::Value& v);

// Map form: keys in ascending order, the last of repeated keys.
void appendMap(std::string& out, const json::Object& o) {
  std::vector<size_t> order(o.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Stability keeps repeated keys in their input order, so the last of an equal run is the last
  // one given: b:1 a:2 b:3 sorts to a:2 b:1 b:3 and prints as map[a:2 b:3].
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return o[a].first < o[b].first; });
  out += "map[";
  bool first = true;
  for (size_t n = 0; n < order.size(); ++n) {
    const auto& [k, v] = o[order[n]];
    if (n + 1 < order.size() && o[order[n + 1]].first == k) continue;  // a later one wins
    if (!first) out += ' ';
    first = false;
    out += k;
    out += ':';
    appendValue(out, v);
  }
  out += ']';
}

void appendValue(std::string& out, const json::Value& v) {
  if (v.isNull()) {
    out += "<nil>";
  } else if (v.isBool()) {
    out += v.asBool() ? "true" : "false";
  } else if (v.isNumber()) {
    // The default text form keeps the sign of a negative zero, which JSON text drops.
    if (v.asDouble() == 0 && std::signbit(v.asDouble())) {
      out += "-0";
    } else if (!json::appendNumber(out, v.asDouble())) {
      out += "NaN";
    }
  } else if (v.isString()) {
    out += v.asString();
  } else if (v.isArray()) {
    out += '[';
    const auto& a = v.asArray();
    for (size_t i = 0; i < a.size(); ++i) {
      if (i) out += ' ';
      appendValue(out, a[i]);
    }
    out += ']';
  } else {
    appendMap(out, v.asObject());
  }
}

}  // namespace

std::string rpcRequestText(const RPCRequest& r) {
  std::string out = "{[";
  for (size_t i = 0; i < r.Command.size(); ++i) {
    if (i) out += ' ';
    out += r.Command[i];
  }
  out += "] ";
  appendMap(out, r.Params);
  out += '}';
  return out;
}

}  // namespace kap::agent
