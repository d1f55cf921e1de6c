// The agent client's round trip: CONCURRENCY coroutines on one io_context thread, each running
// AgentClient::ExecuteCommand in a loop (a fresh request context each time, as a request
// handler does) against the agent's Unix socket. Set beside agent-rtt's raw round trip to the same
// agent, it shows what the client itself adds (pool, encoding, reply decoding).
//   agent-client-rtt SOCKET CONCURRENCY SECONDS [REQUEST_LINE]
// REQUEST_LINE is the agent request as JSON: {"command":[...],"params":{...}}.
// Prints: requests_per_second p50_us p99_us errors requests
#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/http/context.h"
#include "common/json/json.h"
#include "proxy/agent/agent.h"

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

struct Shared {
  std::shared_ptr<kap::agent::AgentClient> client;
  std::vector<std::string> command;
  kap::json::Object params;
  Clock::time_point end;
  long errors = 0;
  std::string firstError;
  asio::io_context* io = nullptr;
  int running = 0;
  Clock::time_point finished;
};

asio::awaitable<void> worker(Shared& s, std::vector<double>& lat) {
  while (Clock::now() < s.end) {
    auto t0 = Clock::now();
    auto reply = co_await s.client->ExecuteCommand(kap::http::Context::make(), s.command, s.params);
    auto t1 = Clock::now();
    if (!reply) {
      if (s.errors++ == 0) s.firstError = reply.error().text();
      // An agent that went away would otherwise turn this into a busy loop of failures.
      asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(10));
      co_await t.async_wait(asio::use_awaitable);
      continue;
    }
    lat.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  // The last worker ends the run: the client's shared deadline timer may stay armed up to a
  // minute longer and would keep io.run() going.
  if (--s.running == 0) {
    s.finished = Clock::now();
    s.io->stop();
  }
}

bool parseRequest(const std::string& line, Shared& s) {
  auto v = kap::json::parseFirst(line);
  if (!v || !v->isObject()) return false;
  const kap::json::Value* cmd = kap::json::find(v->asObject(), "command");
  const kap::json::Value* params = kap::json::find(v->asObject(), "params");
  if (!cmd || !cmd->isArray()) return false;
  for (const auto& part : cmd->asArray()) {
    if (!part.isString()) return false;
    s.command.push_back(part.asString());
  }
  if (params && params->isObject()) s.params = params->asObject();
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s SOCKET CONCURRENCY SECONDS [REQUEST_LINE]\n", argv[0]);
    return 2;
  }
  const int conc = std::max(1, std::atoi(argv[2]));
  const double seconds = std::atof(argv[3]);
  std::string line =
      argc > 4
          ? argv[4]
          : R"({"command":["malware","malicious","list"],"params":{"site_search":"/home/alice/public_html","user":"alice"}})";

  asio::io_context io(1);
  Shared s;
  if (!parseRequest(line, s)) {
    std::fprintf(
        stderr, "agent-client-rtt: the request must be {\"command\":[strings],\"params\":{...}}\n");
    return 2;
  }
  s.client = kap::agent::NewAgentClient(argv[1]);
  s.end = Clock::now() +
          std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  s.io = &io;
  s.running = conc;
  std::vector<std::vector<double>> lat(conc);
  for (int i = 0; i < conc; ++i) asio::co_spawn(io, worker(s, lat[i]), asio::detached);
  auto started = Clock::now();
  io.run();
  double elapsed = std::chrono::duration<double>(s.finished - started).count();
  s.client->Close();

  std::vector<double> all;
  for (auto& v : lat) all.insert(all.end(), v.begin(), v.end());
  std::sort(all.begin(), all.end());
  auto pct = [&](double p) {
    return all.empty() ? 0.0 : all[std::min(all.size() - 1, static_cast<size_t>(p * all.size()))];
  };
  if (s.errors)
    std::fprintf(stderr, "agent-client-rtt: %ld errors, first: %s\n", s.errors,
                 s.firstError.c_str());
  std::printf("%.1f %.1f %.1f %ld %zu\n", elapsed > 0 ? all.size() / elapsed : 0.0, pct(0.50),
              pct(0.99), s.errors, all.size());
  return 0;
}
