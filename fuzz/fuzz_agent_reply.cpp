// Arbitrary agent reply lines through the reply decoder, and every decoded reply back out as the
// parameters of a request line, which must stay one line and read back the same.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/json/json.h"
#include "proxy/agent/agent_connection.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kap;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  // The connection hands the decoder the bytes up to and including the first line feed.
  size_t nl = in.find('\n');
  std::string_view line = nl == std::string_view::npos ? in : in.substr(0, nl + 1);

  auto reply = agent::decodeReply(line);
  if (!reply) {
    if (!is(reply.error(), agent::ErrUnmarshalResponse)) std::abort();
    return 0;
  }
  if (!reply->has_value()) return 0;  // null

  auto req = agent::encodeRequest({{"fuzz", "word"}, **reply});
  if (!req) return 0;  // a number JSON cannot write is refused, not written
  if (req->find('\n') != std::string::npos) std::abort();  // would split one request in two
  auto back = agent::decodeReply(*req + "\n");
  if (!back || !back->has_value()) std::abort();
  const json::Value* params = json::find(**back, "params");
  if (params == nullptr || !params->isObject()) std::abort();
  // Writing is stable: what was read back writes to the same text.
  if (json::write(*params) != json::write(json::Value(**reply))) std::abort();
  return 0;
}
