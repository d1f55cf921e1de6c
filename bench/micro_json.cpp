// Micro benchmarks of the JSON path every request takes: reading an agent reply, writing it back
// with sorted keys, and decoding an RPC request body into its record.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "common/base/strfmt.h"
#include "common/json/json.h"

namespace {

using namespace kap;

// An agent reply of the usual shape: a result word, a list of findings and a few counters.
std::string agentReply(int items) {
  std::string s = R"({"result":"success","messages":[],"data":{"max_count":)" +
                  std::to_string(items) + R"(,"items":[)";
  // Items differ only in their numbers: for items = 2 the ids are 1000 and 1001, the plugin
  // directories p0 and p1, the sizes 0 and 4096. The comma goes before every item but the first,
  // which keeps the array valid JSON, also when it is empty.
  for (int i = 0; i < items; ++i) {
    if (i) s += ',';
    // One item mixes integers, a fraction, a null, a nested object and a string with markup, so
    // the parser and writer meet several value kinds. The size is an int product; the largest
    // argument used here, 500, reaches 499 * 4096 = 2043904.
    s +=
        R"({"id":)" + std::to_string(1000 + i) +
        R"(,"file":"/home/alice/public_html/wp-content/plugins/p)" + std::to_string(i) +
        R"(/index.php","type":"SMW-SA-05057-php.bkdr.wshll","created":1717171717.25,)"
        R"("size":)" +
        std::to_string(4096 * i) +
        R"(,"hash":"9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08",)"
        R"("status":"infected","cleaned_at":null,"extra":{"owner":"alice","uid":1001,"html":"<b>x</b>"}})";
  }
  // The timestamp is written with an exponent, a number form the items do not have.
  s += R"(]},"version":"7.4.1","timestamp":1.717171717e9})";
  s += '\n';
  return s;
}

// The reply is built outside the loop. v dies at the end of each iteration, so freeing the parsed
// tree is timed along with building it.
void BM_ParseAgentReply(benchmark::State& state) {
  const std::string reply = agentReply(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto v = json::parseFirst(reply);
    benchmark::DoNotOptimize(v);
  }
  // Iterations times the reply's length lets the library report bytes per second, which makes the
  // three sizes comparable.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * reply.size()));
}
// Each argument is an item count, read back through state.range(0).
BENCHMARK(BM_ParseAgentReply)->Arg(1)->Arg(20)->Arg(500);

// Parsing happens once, before the loop, so the time covers writing and the output string's
// allocation and release.
void BM_WriteAgentReply(benchmark::State& state) {
  const std::string reply = agentReply(static_cast<int>(state.range(0)));
  const json::Value v = *json::parseFirst(reply);
  for (auto _ : state) {
    std::string out = json::write(v);
    benchmark::DoNotOptimize(out);
  }
  // The rate counts the input reply's bytes, not those of out, so it has the same base as the
  // parse benchmark.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * reply.size()));
}
BENCHMARK(BM_WriteAgentReply)->Arg(1)->Arg(20)->Arg(500);

void BM_ParseAndWriteAgentReply(benchmark::State& state) {
  const std::string reply = agentReply(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto v = json::parseFirst(reply);
    std::string out = json::write(*v);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * reply.size()));
}
BENCHMARK(BM_ParseAndWriteAgentReply)->Arg(1)->Arg(20)->Arg(500);

// The body is parsed anew in each iteration and the targets start empty, so the time includes
// parsing, both field reads and their allocations.
void BM_DecodeRpcRequest(benchmark::State& state) {
  const std::string body =
      R"({"command":["malware","malicious","list"],"params":{"limit":50,"offset":0,)"
      R"("order_by":"scan_date-","by_status":["found","cleanup_started"],"ids":[1,2,3]}})";
  for (auto _ : state) {
    auto v = json::parseFirst(body);
    json::RecordReader r(*v);
    std::vector<std::string> command;
    json::Object params;
    r.field("command", command);
    r.field("params", params);
    benchmark::DoNotOptimize(params);
  }
}
BENCHMARK(BM_DecodeRpcRequest);

// The path holds only ASCII letters, digits and common path punctuation, with no spaces or control
// characters.
void BM_LogSafePlainPath(benchmark::State& state) {
  const std::string path = "/home/alice/public_html/wp-content/uploads/2024/05/image-1024x768.jpg";
  for (auto _ : state) {
    std::string s = logSafe(path);
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_LogSafePlainPath);

}  // namespace

BENCHMARK_MAIN();
