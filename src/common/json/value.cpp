/*
 * Names a value's kind and gives a member list map behaviour through linear scans.
 */
#include "common/json/value.h"

#include <utility>

namespace kap::json {

std::string_view Value::kind() const {
  // Must keep the order of Storage's alternatives, since index() picks the word.
  static constexpr std::string_view kKinds[] = {"null",   "bool",  "number",
                                                "string", "array", "object"};
  return kKinds[v_.index()];
}

const Value* find(const Object& o, std::string_view key) {
  for (auto it = o.rbegin(); it != o.rend(); ++it) {
    if (it->first == key) return &it->second;
  }
  return nullptr;
}

void set(Object& o, std::string_view key, Value value) {
  std::erase_if(o, [&](const auto& m) { return m.first == key; });
  // A replaced key moves to the end: setting a in {a, b} leaves {b, a}.
  o.emplace_back(std::string(key), std::move(value));
}

}  // namespace kap::json
