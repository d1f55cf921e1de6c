// Whole HTTP requests through the router, its guards and the handlers: the bytes are parsed by
// the server's own request parser, then dispatched with a stand-in agent and publisher. The
// placeholders @TOKEN@ and @KAID@ in the input are replaced by a valid access token and the KAID
// token, so the fuzzer reaches the command policy and the handlers behind the guards.
#include <unistd.h>

#include <boost/beast/http/error.hpp>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "common/http/context.h"
#include "common/http/http.h"
#include "common/http/parser.h"
#include "common/logger/logger.h"
#include "proxy/agent/agent.h"
#include "proxy/api/server.h"
#include "proxy/auth/authenticator.h"
#include "proxy/auth/secret_manager.h"
#include "proxy/mqtt/publisher.h"
#include "tests/support/response_recorder.h"
#include "tests/support/run_handler.h"

namespace {

using namespace kap;
namespace asio = boost::asio;
namespace beast = boost::beast;

class EchoAgent : public agent::AgentInterface {
 public:
  asio::awaitable<Result<std::optional<json::Object>>> ExecuteCommand(
      http::ContextPtr, std::vector<std::string> command, json::Object params) override {
    json::Object reply;
    json::Array words;
    for (auto& w : command) words.emplace_back(std::move(w));
    reply.emplace_back("command", json::Value(std::move(words)));
    reply.emplace_back("params", json::Value(std::move(params)));
    co_return reply;
  }
};

class NullPublisher : public mqtt::Publisher {
 public:
  Error Publish(const mqtt::StatusRecord&) override { return {}; }
  void Stop() override {}
};

struct Fixture {
  std::shared_ptr<auth::SecretManager> secrets;
  std::shared_ptr<auth::Authenticator> auth;
  std::shared_ptr<api::Server> server;
  http::Handler router;
  http::Admission admission;
  std::string token;
  std::string kaidToken = "fuzz-kaid-token";
};

Fixture& fixture() {
  static Fixture* f = [] {
    logger::setLog(logger::CreateLogger(false, {"/dev/null"}, logger::Level::Error, 0, 0));
    auto dir =
        std::filesystem::temp_directory_path() / ("kap-fuzz-router-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "jwt-secret") << "fuzz-secret-0123456789abcdef\n";
    std::ofstream(dir / "kaid-token") << "fuzz-kaid-token\n";
    auto* fx = new Fixture;
    auto sm =
        auth::NewSecretManager((dir / "jwt-secret").string(), (dir / "jwt-secret.old").string());
    if (!sm) std::abort();
    fx->secrets = *sm;
    setenv("KORVANE_PROXY_API_KEY", "fuzz-api-key", 1);
    fx->auth = auth::NewAuthenticator(fx->secrets, (dir / "kaid-token").string());
    auto tok = fx->auth->GenerateToken("alice", "/home/alice/public_html");
    if (!tok) std::abort();
    fx->token = *tok;
    fx->server = api::NewServer(std::make_shared<EchoAgent>(), fx->auth,
                                std::shared_ptr<mqtt::Publisher>(new NullPublisher));
    fx->router = fx->server->Router();
    fx->admission = fx->server->Admission();
    return fx;
  }();
  return *f;
}

void replaceAll(std::string& s, std::string_view from, std::string_view to) {
  for (size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size()) {
    s.replace(pos, from.size(), to);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Fixture& fx = fixture();
  std::string input(reinterpret_cast<const char*>(data), size);
  replaceAll(input, "@TOKEN@", fx.token);
  replaceAll(input, "@KAID@", fx.kaidToken);

  // The server's own parser, with the input's length as the body limit (a longer body could never
  // complete). As in the server, a head it refuses goes no further; the admission judges the head
  // before the body (a refused request's body is parsed but dropped); and a body that breaks off
  // (the input ends, or a chunk is malformed) is handed on as far as it came.
  http::Request req;
  http::RequestParser parser(req, input.size());
  beast::error_code ec;
  auto buf = asio::buffer(input);
  auto feed = [&](bool headOnly) {
    while (buf.size() > 0 && !(headOnly ? parser.is_header_done() : parser.is_done())) {
      const size_t used = parser.put(buf, ec);
      buf += used;
      if (ec || used == 0) break;
    }
  };
  feed(/*headOnly=*/true);
  if (!parser.headAccepted || ec) return 0;

  std::string_view path = req.target;
  if (auto q = path.find('?'); q != std::string_view::npos) path = path.substr(0, q);
  req.path = path.empty() ? "/" : std::string(path);
  req.ctx = http::Context::make();
  const bool admitted = fx.admission(req);
  if (!admitted) {
    req.bodyUnread = true;
    parser.discardBody();
  }
  feed(/*headOnly=*/false);
  if (ec == beast::http::error::body_limit) return 0;
  // A dropped body leaves nothing behind.
  if (!admitted && !req.body.empty()) std::abort();

  kap::testing::ResponseRecorder w;
  kap::testing::runHandler(fx.router, req, w);

  // A request whose body was judged not worth reading is refused, never served.
  if (!admitted && w.status() < 400) std::abort();
  // Every request gets exactly one answer with a valid status.
  if (w.status() < 200 || w.status() > 599) std::abort();
  // No answer ever carries the signing secret or echoes the KAID token.
  if (w.body.find("fuzz-secret-0123456789abcdef") != std::string::npos) std::abort();
  if (w.body.find(fx.kaidToken) != std::string::npos) std::abort();
  return 0;
}
