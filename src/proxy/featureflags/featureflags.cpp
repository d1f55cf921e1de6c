/*
 * Each question goes from file text to a decoded JSON value, whose shape then picks the test:
 * membership in a list of names, or the truth of an object's member.
 */
#include "proxy/featureflags/featureflags.h"

#include <string>

#include "common/base/files.h"

namespace kap::featureflags {
namespace {

bool listHolds(const json::Array& list, std::string_view name) {
  for (const json::Value& v : list) {
    if (v.isString() && v.asString() == name) return true;
  }
  return false;
}

}  // namespace

bool truthy(const json::Value& value) {
  if (value.isBool()) return value.asBool();
  if (value.isNumber()) return value.asDouble() != 0;
  if (value.isString()) return !value.asString().empty();
  return false;
}

bool flagSet(const json::Value& value, std::string_view name) {
  if (value.isArray()) return listHolds(value.asArray(), name);
  if (value.isObject()) {
    const json::Object& obj = value.asObject();
    // An array under "flags" settles the answer alone: for {"flags": ["a"], "b": true}, asking
    // about "b" gives false. When "flags" is missing or not an array, the object's own member
    // called `name` decides.
    if (const json::Value* flags = json::find(obj, "flags"); flags && flags->isArray()) {
      return listHolds(flags->asArray(), name);
    }
    const json::Value* member = json::find(obj, name);
    return member != nullptr && truthy(*member);
  }
  return false;
}

bool Enabled(std::string_view path, std::string_view name) {
  // Non-blocking, so that a FIFO put in the file's place cannot hold the caller.
  Result<std::string> content = readWholeFile(std::string(path), {.nonBlocking = true});
  if (!content) return false;
  Result<json::Value> value = json::parseWhole(*content);
  if (!value) return false;
  return flagSet(*value, name);
}

}  // namespace kap::featureflags
