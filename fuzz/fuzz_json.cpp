// Fuzz target for the JSON reader and writer and the text helpers: whatever the reader accepts
// must be written as JSON that reads back to the same value, and the log-safe and quoted forms
// of any bytes must never carry a raw control character.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/strfmt.h"
#include "common/json/json.h"

namespace {

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "fuzz_json: %s\n", what);
    std::abort();
  }
}

// Bytes below 0x20, and DEL too when `withDel` (JSON may carry DEL as it is; log text may not).
bool hasRawControl(std::string_view s, bool withDel = true) {
  for (char c : s) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || (withDel && b == 0x7f)) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  using namespace kap;

  const std::string safe = logSafe(text);
  check(!hasRawControl(safe), "logSafe left a control character");
  const std::string quoted = quote(text);
  check(!hasRawControl(quoted), "quote left a control character");
  check(quoted.size() >= 2 && quoted.front() == '"' && quoted.back() == '"',
        "quote lost its quotes");

  size_t consumed = 0;
  auto first = json::parseFirst(text, &consumed);
  if (!first) return 0;
  check(consumed <= size, "consumed past the end");

  // Only the first value counts: reading just its bytes gives the same value.
  const std::string once = json::write(*first);
  auto prefix = json::parseFirst(text.substr(0, consumed));
  check(prefix.has_value(), "the first value alone does not parse");
  check(json::write(*prefix) == once, "the first value alone reads differently");

  // What is written reads back to the same value, and writing it again is stable.
  size_t consumedAgain = 0;
  auto again = json::parseFirst(once, &consumedAgain);
  check(again.has_value(), "written JSON does not parse");
  check(consumedAgain == once.size(), "written JSON has bytes after its value");
  check(json::write(*again) == once, "re-read value writes differently");
  check(!hasRawControl(once, false), "written JSON holds a raw control character");

  // The record reader must cope with any decoded value.
  json::RecordReader r(*first);
  std::string s;
  double d = 0;
  uint64_t u = 0;
  bool b = false;
  std::vector<std::string> list;
  json::Object obj;
  r.field("username", s);
  r.field("timestamp", d);
  r.field("reporter_increment", u);
  r.field("flag", b);
  r.field("command", list);
  r.field("params", obj);
  if (first->isObject()) {
    for (const auto& [k, v] : first->asObject()) (void)json::equalFold(k, "site_search");
  }
  return 0;
}
