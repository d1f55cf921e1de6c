/*
 * Runs requests straight through the proxy's router, handlers and wrappers and compares status,
 * headers, body and log lines with exact expectations. A fake agent and a fake publisher sit
 * behind the server: a test sets their answer first, runs the request, then inspects what they
 * were handed. Credentials writes real secret and token files, so routed tests pass through the
 * actual guards, while tests that call RPCHandler directly have to put claims into the request
 * context themselves. Tests that check log text create a LogCapture before the first request,
 * since it reads back what was logged while it was alive.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "common/logger/logger.h"
#include "proxy/api/handlers.h"
#include "proxy/api/logging.h"
#include "proxy/api/recovery.h"
#include "proxy/api/server.h"
#include "proxy/auth/claims.h"
#include "tests/support/log_capture.h"
#include "tests/support/response_recorder.h"
#include "tests/support/run_handler.h"

namespace kap::api {

namespace asio = boost::asio;

namespace {

namespace fs = std::filesystem;

// The recorder's final state, moved out of it so that a test can still compare it once the
// recorder is gone.
struct Answer {
  int status = 0;  // 0: nothing written at all
  http::Headers headers;
  std::string body;
};

http::Request makeRequest(std::string method, std::string target, std::string body = {}) {
  http::Request req;
  req.method = std::move(method);
  req.target = std::move(target);
  // Without a '?' find returns npos and substr keeps the whole target; "/boom?x=1" gives "/boom".
  // Percent escapes stay as they are, which the "/api/v1/%72pc" router case relies on to get its
  // 404.
  req.path = req.target.substr(0, req.target.find('?'));
  // An empty target, or one that starts with '?', would otherwise leave an empty path.
  if (req.path.empty()) req.path = "/";
  req.body = std::move(body);
  // A fresh context carries no claims, so a request built here and given directly to RPCHandler is
  // refused with 401; rpcRequest adds the claims.
  req.ctx = http::Context::make();
  return req;
}

// An RPC request with `body`, past the bearer guard: its context holds alice's claims.
http::Request rpcRequest(std::string body) {
  http::Request req = makeRequest("POST", "/api/v1/rpc", std::move(body));
  auth::Claims c;
  c.Username = "alice";
  c.SitePath = "/home/alice/public_html";
  // WithClaims returns the context to use from here on, so a test that compares contexts has to
  // read req.ctx after this step.
  req.ctx = auth::WithClaims(req.ctx, c);
  return req;
}

// Runs one request through `h` to its end on a private io_context.
Answer run(const http::Handler& h, http::Request req) {
  kap::testing::ResponseRecorder w;
  // The handler takes the request and the recorder by reference, so both live in this frame until
  // the coroutine has finished; only then is the recorder emptied into the Answer.
  kap::testing::runHandler(h, req, w);
  return Answer{w.code, std::move(w.headers), std::move(w.body)};
}

// Builds the request as well, without claims: meant for calls through the router, where a guard
// supplies them, and for cases that need them to be absent.
Answer run(const http::Handler& h, std::string method, std::string target, std::string body = {},
           std::vector<std::pair<std::string, std::string>> headers = {}) {
  auto req = makeRequest(std::move(method), std::move(target), std::move(body));
  for (auto& [n, v] : headers) req.headers.add(n, v);
  return run(h, std::move(req));
}

// Sends every log line of the test to a file it can read back.
struct LogCapture : kap::testing::LogFileCapture {
  // Debug is the default because the "HTTP request" and "HTTP response" lines are written at that
  // level; at Info they disappear, which SilentAboveDebug checks.
  explicit LogCapture(logger::Level level = logger::Level::Debug)
      : LogFileCapture(level, false, 100000, 100000) {}
};

// An agent that records what it was asked and answers as told.
class FakeAgent : public agent::AgentInterface {
 public:
  asio::awaitable<Result<std::optional<json::Object>>> ExecuteCommand(
      http::ContextPtr ctx, std::vector<std::string> command, json::Object params) override {
    // Counted before anything else, so a count of 0 proves that a request was refused before it
    // reached the agent.
    ++calls;
    // Keeps the pointer itself, which lets a test check that the agent got the very context of the
    // request and not a new one.
    gotCtx = ctx;
    gotCommand = std::move(command);
    gotParams = std::move(params);
    // Returns a copy of the member, so one prepared reply serves any number of calls until the
    // test assigns another.
    co_return reply;
  }
  // Has three useful states: an object, which the handler writes as JSON; an empty optional, the
  // default, which it writes as "null"; and a failure, which becomes a 500 with AGENT_ERROR.
  Result<std::optional<json::Object>> reply = std::optional<json::Object>{};
  int calls = 0;
  http::ContextPtr gotCtx;
  std::vector<std::string> gotCommand;
  json::Object gotParams;
};

// A publisher that keeps what it is handed.
class FakePublisher : public mqtt::Publisher {
 public:
  // Stores the record before returning the result, so the list also grows when the test has
  // prepared an error. An unchanged list therefore means the handler refused the body before
  // publishing.
  Error Publish(const mqtt::StatusRecord& rec) override {
    records.push_back(rec);
    return result;
  }
  void Stop() override {}
  std::vector<mqtt::StatusRecord> records;
  // Default-constructed it means success; a test assigns an error to make each later Publish fail.
  Error result;
};

// Real credentials on temporary files: signing secrets, the KAID token and the API key.
class Credentials {
 public:
  // The files and the environment variable have to be in place before the managers are built from
  // them. The variable is removed again right afterwards, so the API key is visible in the
  // environment only while the authenticator is constructed.
  Credentials() {
    // The process id keeps test processes that run at the same time apart. Within one process all
    // instances share this directory and the destructor deletes it, so only one instance should be
    // alive at a time.
    dir_ = fs::temp_directory_path() / ("kap-api-creds-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    write(dir_ / "jwt-secret", "unit-test-signing-secret-0123456789\n");
    write(dir_ / "kaid-token", "kaid-token-for-tests\n");
    ::setenv("KORVANE_PROXY_API_KEY", "api-key-for-tests", 1);
    // The second file, "jwt-secret.old", is not created here, so the manager has to start with the
    // current secret alone.
    auto sm =
        auth::NewSecretManager((dir_ / "jwt-secret").string(), (dir_ / "jwt-secret.old").string());
    EXPECT_TRUE(sm.has_value());
    secrets = *sm;
    authenticator = auth::NewAuthenticator(secrets, (dir_ / "kaid-token").string());
    ::unsetenv("KORVANE_PROXY_API_KEY");
  }
  ~Credentials() {
    // Stops the manager while its files still exist; the directory is removed only after that.
    secrets->Stop();
    fs::remove_all(dir_);
  }
  // Must match the text written to the kaid-token file, apart from the line feed that ends the
  // file and is not part of the token a client sends.
  static constexpr const char* kKAIDToken = "kaid-token-for-tests";
  // Must equal the value the constructor puts into the environment variable.
  static constexpr const char* kAPIKey = "api-key-for-tests";
  std::shared_ptr<auth::SecretManager> secrets;
  std::shared_ptr<auth::Authenticator> authenticator;

 private:
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file, so its content is complete before the next line of the constructor runs.
  static void write(const fs::path& p, const std::string& s) { std::ofstream(p) << s; }
  fs::path dir_;
};

// ---------------------------------------------------------------------------------------------

TEST(Router, RoutesMethodsAndPaths) {
  Credentials creds;
  auto server = NewServer(std::make_shared<FakeAgent>(), creds.authenticator,
                          std::make_shared<FakePublisher>());
  auto h = server->Router();
  // An empty allow list demands that no Allow header is present. The last three cases show that an
  // unknown method is judged before the path: "FOO" gets 405 even for "/nowhere", which would be
  // 404 for GET, and "get" counts as unknown because methods are case-sensitive.
  struct Case {
    std::string method, target;
    int status;
    std::vector<std::string> allow;
    std::string body;
  } cases[] = {
      {"GET", "/health", 200, {}, "{\"status\":\"ok\"}\n"},
      {"GET", "/health?probe=1", 200, {}, "{\"status\":\"ok\"}\n"},
      {"HEAD", "/health", 405, {"GET"}, ""},
      {"POST", "/health", 405, {"GET"}, ""},
      {"GET", "/api/v1/rpc", 405, {"POST"}, ""},  // no 401: the guard never runs
      {"PUT", "/api/v1/token", 405, {"POST"}, ""},
      {"DELETE", "/api/v1/mqtt-publish", 405, {"POST"}, ""},
      {"GET", "/health/", 404, {}, "404 page not found\n"},
      {"POST", "/api/v1/rpc/", 404, {}, "404 page not found\n"},
      {"GET", "/HEALTH", 404, {}, "404 page not found\n"},
      {"POST", "/api/v1/%72pc", 404, {}, "404 page not found\n"},
      {"GET", "/", 404, {}, "404 page not found\n"},
      {"FOO", "/health", 405, {}, ""},
      {"FOO", "/nowhere", 405, {}, ""},
      {"get", "/health", 405, {}, ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.method + " " + tc.target);
    Answer a = run(h, tc.method, tc.target);
    EXPECT_EQ(a.status, tc.status);
    // Compares the full list of values, so a repeated or an unexpected Allow header fails too.
    EXPECT_EQ(a.headers.values("Allow"), tc.allow);
    EXPECT_EQ(a.body, tc.body);
    if (tc.status == 200) {
      EXPECT_EQ(a.headers.get("Content-Type"), "application/json");
    }
    if (tc.status == 404) {
      EXPECT_EQ(a.headers.get("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(a.headers.get("X-Content-Type-Options"), "nosniff");
    }
  }
}

// The plain text bodies show that the guard answered and not the handler: for the same "{}" the
// token handler would send a JSON envelope asking for the username, and the publish handler would
// accept it as a record.
TEST(Router, GuardedRoutesRefuseWithoutCredentials) {
  Credentials creds;
  auto agent = std::make_shared<FakeAgent>();
  auto server = NewServer(agent, creds.authenticator, std::make_shared<FakePublisher>());
  auto h = server->Router();
  EXPECT_EQ(run(h, "POST", "/api/v1/token", "{}").body, "missing KAID token\n");
  EXPECT_EQ(run(h, "POST", "/api/v1/mqtt-publish", "{}").body, "invalid or missing api key\n");
  Answer rpc = run(h, "POST", "/api/v1/rpc", R"({"command":["config","show"]})");
  EXPECT_EQ(rpc.status, 401);
  EXPECT_EQ(agent->calls, 0);
}

TEST(Router, WithoutAnAuthenticatorTheApiRoutesFailInsteadOfOpeningUp) {
  auto server =
      NewServer(std::make_shared<FakeAgent>(), nullptr, std::make_shared<FakePublisher>());
  auto h = server->Router();
  for (const char* p : {"/api/v1/token", "/api/v1/rpc", "/api/v1/mqtt-publish"}) {
    Answer a = run(h, "POST", p, "{}");
    EXPECT_EQ(a.status, 500) << p;
  }
  // The health route has no guard, so it still answers when the authenticator is null.
  EXPECT_EQ(run(h, "GET", "/health").status, 200);
}

// ---------------------------------------------------------------------------------------------

TEST(Envelopes, ShapesAndEscaping) {
  kap::testing::ResponseRecorder e;
  // Set beforehand to show that sendError replaces the type: the values() check below expects
  // exactly one entry, so an appended header would fail.
  e.header().set("Content-Type", "text/plain");
  Server::sendError(e, 400, kErrCodeInvalidParams, "Username is required");
  EXPECT_EQ(e.code, 400);
  EXPECT_EQ(e.body,
            "{\"status\":\"error\",\"error\":{\"code\":\"INVALID_PARAMS\",\"message\":\"Username "
            "is required\"}}\n");
  EXPECT_EQ(e.headers.values("Content-Type"), std::vector<std::string>{"application/json"});

  kap::testing::ResponseRecorder s;
  Server::sendSuccess(s, TokenResponse{"a<b&c>"}.toJSON());
  EXPECT_EQ(s.code, 200);
  EXPECT_EQ(s.body, "{\"status\":\"success\",\"data\":{\"token\":\"a\\u003cb\\u0026c\\u003e\"}}\n");

  kap::testing::ResponseRecorder r;
  // The body is passed as ready JSON text and gets only a line feed appended; toJSON, checked
  // below, does not add one.
  Server::sendResponse(r, "null");
  EXPECT_EQ(r.body, "null\n");

  ErrorResponse withID;
  // With a request id set, the member "request_id" appears; the sendError body above, which has
  // none, leaves the member out instead of sending it empty.
  withID.Error = {"AGENT_ERROR", "m", "rid"};
  EXPECT_EQ(
      withID.toJSON(),
      R"({"status":"error","error":{"code":"AGENT_ERROR","message":"m","request_id":"rid"}})");
}

// ---------------------------------------------------------------------------------------------

TEST(RecoverPanic, AFailureBecomesA500AndAnErrorLineWithTheStack) {
  LogCapture logs;
  int served = 0;
  // The order of the wrappers matters: the exception passes through the logger on its way to
  // RecoverPanic. The request line is already written by then, while the response line, due after
  // the handler returns, is skipped.
  http::Handler h = RecoverPanic(RequestResponseLogger(
      [&](http::Request& req, http::ResponseWriter& w) -> asio::awaitable<void> {
        ++served;
        // Throws before anything is written, so the recovery wrapper can still choose the status
        // and send a clean 500 envelope.
        if (req.path == "/boom") throw std::runtime_error("kaboom");
        if (req.path == "/half") {
          // Status and part of the body are out before the throw, so the recovery wrapper can no
          // longer change the 202 and can only append its envelope.
          w.writeHeader(202);
          w.write("partial");
          throw std::logic_error("late failure");
        }
        w.write("fine");
        co_return;
      }));

  Answer a = run(h, "POST", "/boom?x=1");
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body,
            "{\"status\":\"error\",\"error\":{\"code\":\"INTERNAL_ERROR\",\"message\":\"Internal "
            "server error\"}}\n");
  EXPECT_EQ(a.headers.get("Content-Type"), "application/json");
  const std::string text = logs.text();
  const size_t at =
      text.find("panic recovered in handler: method=POST url=/boom?x=1 panic=kaboom\n");
  // Must stop the test on failure, because the position is used below as the starting point of the
  // search for the stack.
  ASSERT_NE(at, std::string::npos) << text;
  EXPECT_NE(text.find("ERROR"), std::string::npos);
  // A stack follows on lines of its own.
  EXPECT_NE(text.find(" 0# ", at), std::string::npos) << text;
  // The logging wrapper wrote its request line but no response line for the failed request.
  EXPECT_EQ(logs.linesWith("HTTP request: method=POST url=/boom?x=1").size(), 1u);
  EXPECT_TRUE(logs.linesWith("HTTP response: method=POST url=/boom").empty());

  // A status already written stays; the envelope follows the partial body.
  Answer half = run(h, "GET", "/half");
  EXPECT_EQ(half.status, 202);
  EXPECT_TRUE(half.body.starts_with("partial{\"status\":\"error\""));

  // And the next request is served normally.
  EXPECT_EQ(run(h, "GET", "/ok").body, "fine");
  // One call each for "/boom", "/half" and "/ok": a failed request neither runs twice nor blocks
  // the next one.
  EXPECT_EQ(served, 3);
}

TEST(RecoverPanic, NonStandardExceptionsAreCaughtToo) {
  LogCapture logs;
  http::Handler h =
      RecoverPanic([](http::Request&, http::ResponseWriter&) -> asio::awaitable<void> {
        // An int has no what(), so the log line falls back to the fixed text "unknown exception".
        throw 42;
        // Not reached, but it makes the lambda a coroutine. Without it the body would be a plain
        // function that throws as soon as it is called, not when its result is awaited.
        co_return;
      });
  EXPECT_EQ(run(h, "GET", "/x").status, 500);
  EXPECT_NE(logs.text().find("panic=unknown exception"), std::string::npos);
}

// ---------------------------------------------------------------------------------------------

TEST(RequestResponseLogger, WritesRequestAndResponseLinesAtDebug) {
  LogCapture logs;
  http::Handler h = RequestResponseLogger(
      [](http::Request& req, http::ResponseWriter& w) -> asio::awaitable<void> {
        // Returns without touching the writer, to see what the response line reports when there is
        // no status at all.
        if (req.path == "/silent") co_return;
        EXPECT_EQ(req.body, "{\"a\":1}\nline2");  // the body reaches the handler unchanged
        w.header().set("Content-Type", "application/json");
        w.writeHeader(201);
        // Two separate writes, so the response line has to show the joined body {"ok":true} and
        // not just the first or last piece.
        w.write("{\"ok\":");
        w.write("true}");
      });
  Answer a = run(h, "POST", "/api/v1/rpc?q=1", "{\"a\":1}\nline2");
  EXPECT_EQ(a.status, 201);
  EXPECT_EQ(a.body, "{\"ok\":true}");

  auto req = logs.linesWith("HTTP request:");
  ASSERT_EQ(req.size(), 1u);
  // The line feed of the body is escaped, so a body cannot forge a log line.
  EXPECT_NE(req[0].find("HTTP request: method=POST url=/api/v1/rpc?q=1 body={\"a\":1}\\nline2"),
            std::string::npos)
      << req[0];
  EXPECT_NE(req[0].find("DEBUG"), std::string::npos);
  auto resp = logs.linesWith("HTTP response:");
  ASSERT_EQ(resp.size(), 1u);
  // The duration differs from run to run, so the match stops at "duration=" and the body that
  // follows it is checked on its own.
  EXPECT_NE(resp[0].find("HTTP response: method=POST url=/api/v1/rpc?q=1 status=201 duration="),
            std::string::npos)
      << resp[0];
  EXPECT_NE(resp[0].find(" body={\"ok\":true}"), std::string::npos) << resp[0];

  // Nothing written at all: status 0.
  run(h, "GET", "/silent");
  auto silent = logs.linesWith("HTTP response: method=GET url=/silent status=0 duration=");
  EXPECT_EQ(silent.size(), 1u);
}

TEST(RequestResponseLogger, SilentAboveDebug) {
  LogCapture logs(logger::Level::Info);
  http::Handler h =
      RequestResponseLogger([](http::Request&, http::ResponseWriter& w) -> asio::awaitable<void> {
        w.write("x");
        co_return;
      });
  EXPECT_EQ(run(h, "GET", "/x").body, "x");
  // The search text "HTTP " is the common start of both line kinds, so one check covers the
  // request and the response line.
  EXPECT_EQ(logs.text().find("HTTP "), std::string::npos);
}

TEST(RequestResponseLogger, IssuedTokensAreMasked) {
  const std::string body =
      R"({"status":"success","data":{"token":"eyJhbGciOi.J9eyJ1c2VybmFtZSI.sig-_"}})";
  // The whole value is replaced, including '.', '-' and '_', while the rest of the body stays byte
  // for byte as it was.
  EXPECT_EQ(maskTokens(body), R"({"status":"success","data":{"token":"[REDACTED]"}})");
  // Only real "token" members; escaped quotes inside other strings are not members.
  EXPECT_EQ(maskTokens(R"({"note":"say \"token\":\"x\"","token":"a\"b"})"),
            R"({"note":"say \"token\":\"x\"","token":"[REDACTED]"})");
  EXPECT_EQ(maskTokens(R"({"status":"error"})"), R"({"status":"error"})");
}

// Every line holds at most a bounded piece of each caller text, marked where it was cut.
void expectBoundedLines(const std::string& log) {
  std::stringstream ss(log);
  // Splitting at line feeds also checks the lines of a stack trace, not only those that quote
  // caller text.
  for (std::string line; std::getline(ss, line);) {
    EXPECT_LT(line.size(), 1024u) << line.substr(0, 200);
  }
}

TEST(RequestResponseLogger, CallerTextInItsLinesIsBounded) {
  LogCapture logs;
  const std::string big(1 << 20, 'x');
  // The marker is the UTF-8 ellipsis followed by the full size of the text, not the size kept:
  // here "(1048576 bytes)".
  const std::string cut = "\xE2\x80\xA6(" + std::to_string(big.size()) + " bytes)";
  http::Handler h = RecoverPanic(RequestResponseLogger(
      [&](http::Request& req, http::ResponseWriter& w) -> asio::awaitable<void> {
        if (req.path == "/boom") throw std::runtime_error(big);
        w.write(big);
        co_return;
      }));
  const std::string url = "/echo?" + big;
  // "/echo?" adds 6 bytes, so the URL marker says 1048582 while the body marker says 1048576. The
  // differing numbers show which text each marker belongs to.
  const std::string urlCut = "\xE2\x80\xA6(" + std::to_string(url.size()) + " bytes)";
  // Only the log is cut; the response still carries all of the body.
  EXPECT_EQ(run(h, "POST", url, big).body.size(), big.size());
  EXPECT_EQ(run(h, "POST", "/boom", big).status, 500);
  expectBoundedLines(logs.text());
  // The request line cuts the URL and the body, the response line the URL and its body.
  auto req = logs.linesWith("HTTP request: method=POST url=/echo?xxx");
  ASSERT_EQ(req.size(), 1u);
  EXPECT_NE(req[0].find("xxx" + urlCut + " body=xxx"), std::string::npos) << req[0].substr(0, 700);
  EXPECT_TRUE(req[0].ends_with("xxx" + cut)) << req[0].substr(0, 700);
  auto resp = logs.linesWith("HTTP response: method=POST url=/echo?xxx");
  ASSERT_EQ(resp.size(), 1u);
  // Pins the kept length: exactly 256 bytes of the body, then the marker, then the end of the
  // line.
  EXPECT_TRUE(resp[0].ends_with(" body=" + std::string(256, 'x') + cut)) << resp[0].substr(0, 700);
  // The panic line names the request and the failure, both cut; the stack follows.
  auto panic = logs.linesWith("panic recovered in handler: method=POST url=/boom panic=xxx");
  ASSERT_EQ(panic.size(), 1u);
  // The line ends with the marker, so the stack has to start on a new line and is not glued to the
  // failure text.
  EXPECT_TRUE(panic[0].ends_with(cut)) << panic[0].substr(0, 700);
}

TEST(Handlers, FailureLinesBoundTheErrorText) {
  LogCapture logs;
  const std::string big(1 << 20, 'e');
  const std::string cut = "\xE2\x80\xA6(" + std::to_string(big.size()) + " bytes)";
  auto agent = std::make_shared<FakeAgent>();
  agent->reply = fail(newError(big));
  auto pub = std::make_shared<FakePublisher>();
  pub->result = newError(big);
  // No authenticator is needed because both handlers are called directly, past the router and its
  // guards.
  auto server = NewServer(agent, nullptr, pub);

  // The claims from rpcRequest are required here: without them the handler would answer 401 before
  // asking the agent, and there would be no agent error to log.
  auto req = rpcRequest(R"({"command":["config","show"]})");
  EXPECT_EQ(
      run([&](http::Request& r, http::ResponseWriter& w) { return server->RPCHandler(r, w); }, req)
          .status,
      500);
  // "{}" decodes as a valid record, so the request gets as far as the publisher and its prepared
  // error.
  EXPECT_EQ(run([&](http::Request& r,
                    http::ResponseWriter& w) { return server->MQTTPublishHandler(r, w); },
                "POST", "/api/v1/mqtt-publish", "{}")
                .status,
            500);
  expectBoundedLines(logs.text());
  const std::string kept(256, 'e');
  EXPECT_EQ(logs.linesWith("Failed to execute command: " + kept + cut).size(), 1u);
  EXPECT_EQ(logs.linesWith("MQTT publish failed: " + kept + cut).size(), 1u);
}

// ---------------------------------------------------------------------------------------------

TEST(TokenHandler, IssuesATokenForTheNamedUserAndSite) {
  LogCapture logs;
  Credentials creds;
  auto server = NewServer(std::make_shared<FakeAgent>(), creds.authenticator,
                          std::make_shared<FakePublisher>());
  auto h = server->Router();
  // All three bodies have to yield the same token contents: member names match regardless of case,
  // text after the first JSON value is ignored, and an unknown member is skipped even if its
  // number, 1e400, does not fit a double.
  for (const char* body :
       {R"({"username":"alice","site_path":"/home/alice/public_html"})",
        R"({"USERNAME":"alice","Site_Path":"/home/alice/public_html"} trailing)",
        R"({"username":"alice","site_path":"/home/alice/public_html","x":1e400})"}) {
    SCOPED_TRACE(body);
    Answer a = run(h, "POST", "/api/v1/token", body, {{"X-Auth", Credentials::kKAIDToken}});
    ASSERT_EQ(a.status, 200) << a.body;
    const std::string prefix = R"({"status":"success","data":{"token":")";
    ASSERT_TRUE(a.body.starts_with(prefix)) << a.body;
    // The token runs from the end of the prefix to the next quote; substr takes a length, hence
    // the subtraction of the prefix size.
    const std::string token =
        a.body.substr(prefix.size(), a.body.find('"', prefix.size()) - prefix.size());
    ASSERT_TRUE(a.body.ends_with("\"}}\n"));

    http::Request check = makeRequest("POST", "/api/v1/rpc");
    check.headers.add("Authorization", "Bearer " + token);
    // Closes the circle: the token just issued must be accepted by the same authenticator and give
    // back the username and site path that were asked for.
    auto claims = creds.authenticator->ValidateRequest(check);
    ASSERT_TRUE(claims) << claims.error().text();
    EXPECT_EQ(claims->Username, "alice");
    EXPECT_EQ(claims->SitePath, "/home/alice/public_html");
    // The token never reaches the log.
    EXPECT_EQ(logs.text().find(token), std::string::npos);
  }
  // One masked response line for each of the three requests. This also proves that the responses
  // were logged, without which the check that the token is absent would mean little.
  EXPECT_EQ(logs.linesWith("\"token\":\"[REDACTED]\"").size(), 3u);
}

TEST(TokenHandler, RefusesIncompleteOrMalformedRequests) {
  LogCapture logs;
  Credentials creds;
  auto server = NewServer(std::make_shared<FakeAgent>(), creds.authenticator,
                          std::make_shared<FakePublisher>());
  auto h = server->Router();
  // The cases fix the order of the checks. Format comes first, so a control character in site_path
  // wins over an empty username; then the username, then the path. Of a repeated member the last
  // one counts, so the second, empty "username" leads to "Username is required". The two 500 cases
  // are well formed and fail only when the token is generated.
  struct Case {
    std::string body;
    int status;
    std::string message;
  } cases[] = {
      {"", 400, "Invalid request format"},
      {"not json", 400, "Invalid request format"},
      {R"({"username":42,"site_path":"/home/a"})", 400, "Invalid request format"},
      {R"(["alice"])", 400, "Invalid request format"},
      {R"({"username":"alice")", 400, "Invalid request format"},
      {"{}", 400, "Username is required"},
      {"null", 400, "Username is required"},
      {R"({"username":"","site_path":"/home/a"})", 400, "Username is required"},
      {R"({"username":"alice"})", 400, "SitePath is required"},
      {R"({"username":"alice","site_path":"/home/a","username":""})", 400, "Username is required"},
      // A control character anywhere in either text: the request is malformed.
      {R"({"username":"alice","site_path":"/etc\u0000"})", 400, "Invalid request format"},
      {R"({"username":"alice\u0000","site_path":"/home/a"})", 400, "Invalid request format"},
      {R"({"username":"alice","site_path":"/home/a\n"})", 400, "Invalid request format"},
      {R"({"username":"alice","site_path":"/home/a/\u007f"})", 400, "Invalid request format"},
      {R"({"username":"","site_path":"/home/a\u0001"})", 400, "Invalid request format"},
      {R"({"username":"root","site_path":"/home/root/www"})", 500, "Failed to generate token"},
      {R"({"username":"alice","site_path":"/etc"})", 500, "Failed to generate token"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.body);
    Answer a = run(h, "POST", "/api/v1/token", tc.body, {{"X-Auth", Credentials::kKAIDToken}});
    EXPECT_EQ(a.status, tc.status);
    const std::string code = tc.status == 400 ? "INVALID_PARAMS" : "INTERNAL_ERROR";
    EXPECT_EQ(a.body, "{\"status\":\"error\",\"error\":{\"code\":\"" + code + "\",\"message\":\"" +
                          tc.message + "\"}}\n");
  }
  // A refused name is logged with its reason; the caller only sees the fixed message.
  auto lines = logs.linesWith("Failed to generate token: ");
  // Only the "root" and "/etc" cases get as far as token generation. The lines come in the order
  // of the cases, so the first one belongs to "root".
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find(auth::ErrSystemUsername.text()), std::string::npos) << lines[0];
}

// ---------------------------------------------------------------------------------------------

TEST(RPCHandler, PassesTheRecordToTheAgentAndRewritesTheReply) {
  auto agent = std::make_shared<FakeAgent>();
  auto server = NewServer(agent, nullptr, nullptr);
  // Captures the shared pointer by value, so the server lives as long as the handler does.
  http::Handler h = [server](http::Request& r, http::ResponseWriter& w) {
    return server->RPCHandler(r, w);
  };
  // The members are deliberately out of order: the expected body has them sorted at each level
  // ("data", "e", "result"; "a", "b", "s"; "y", "z") and the characters <&> escaped.
  auto reply = json::parseFirst(
      R"({"result":"success","data":{"b":1,"a":2,"s":"<&>"},"e":[{"z":1,"y":2}]})");
  ASSERT_TRUE(reply);
  agent->reply = std::optional<json::Object>(reply->asObject());

  // An unpinned command: the agent gets the parameters exactly as sent.
  const std::string body = R"({"command":["get-package-versions"],"params":{"path":"/home/a/x"}})";
  auto req = rpcRequest(body);
  // Kept for the comparison below; run works on a copy of the request, but the copy shares the
  // same context pointer.
  const auto ctx = req.ctx;
  Answer a = run(h, req);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.headers.get("Content-Type"), "application/json");
  EXPECT_EQ(
      a.body,
      R"({"data":{"a":2,"b":1,"s":"\u003c\u0026\u003e"},"e":[{"y":2,"z":1}],"result":"success"})"
      "\n");
  EXPECT_EQ(agent->gotCommand, (std::vector<std::string>{"get-package-versions"}));
  // Exactly one parameter: no "user" is added for this command, unlike "config show" in
  // ThroughTheRouterTheAgentGetsTheTokensUser.
  ASSERT_EQ(agent->gotParams.size(), 1u);
  EXPECT_EQ(agent->gotParams[0].first, "path");
  EXPECT_EQ(agent->gotCtx, ctx);  // the request's own context, so client-gone reaches the agent

  agent->reply = std::optional<json::Object>{};
  EXPECT_EQ(run(h, rpcRequest(body)).body, "null\n");
}

TEST(RPCHandler, AgentFailureAndMissingClaims) {
  LogCapture logs;
  auto agent = std::make_shared<FakeAgent>();
  agent->reply = fail(newError("agent unreachable: dial unix /run/x.sock: connect: no such file"));
  auto server = NewServer(agent, nullptr, nullptr);
  http::Handler h = [server](http::Request& r, http::ResponseWriter& w) {
    return server->RPCHandler(r, w);
  };

  // Reached without the bearer guard: the command policy refuses, the agent is not asked.
  Answer none = run(h, "POST", "/api/v1/rpc", R"({"command":["config","show"]})");
  EXPECT_EQ(none.status, 401);
  EXPECT_EQ(none.body, "Unauthorized\n");
  EXPECT_EQ(agent->calls, 0);
  EXPECT_EQ(logs.linesWith("Missing claims in request context").size(), 1u);

  Answer failed = run(h, rpcRequest(R"({"command":["config","show"]})"));
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body,
            "{\"status\":\"error\",\"error\":{\"code\":\"AGENT_ERROR\",\"message\":\"Failed to "
            "execute command\"}}\n");
  // The agent's error text goes to the log only; the caller gets the fixed message.
  EXPECT_EQ(failed.body.find("unreachable"), std::string::npos);
  EXPECT_EQ(logs.linesWith("Failed to execute command: agent unreachable: dial unix").size(), 1u);
}

TEST(RPCHandler, ThroughTheRouterTheAgentGetsTheTokensUser) {
  LogCapture logs;
  Credentials creds;
  auto agent = std::make_shared<FakeAgent>();
  auto reply = json::parseFirst(R"({"result":"success"})");
  agent->reply = std::optional<json::Object>(reply->asObject());
  auto server = NewServer(agent, creds.authenticator, std::make_shared<FakePublisher>());
  auto h = server->Router();
  auto token = creds.authenticator->GenerateToken("alice", "/home/alice/public_html");
  ASSERT_TRUE(token);

  Answer a = run(h, "POST", "/api/v1/rpc", R"({"command":["config","show"],"params":{}})",
                 {{"Authorization", "Bearer " + *token}});
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.body, "{\"result\":\"success\"}\n");
  ASSERT_EQ(agent->calls, 1);
  // The caller sent empty params, so this "user" can only have been filled in from the claims of
  // the token.
  const json::Value* user = json::find(agent->gotParams, "user");
  ASSERT_NE(user, nullptr);
  EXPECT_EQ(user->asString(), "alice");
  auto resp = logs.linesWith("HTTP response: method=POST url=/api/v1/rpc status=200");
  ASSERT_EQ(resp.size(), 1u);
  EXPECT_NE(resp[0].find("body={\"result\":\"success\"}"), std::string::npos);
}

// ---------------------------------------------------------------------------------------------

TEST(StatusRecordDecoding, AcceptsRecordsAndRefusesEverythingElse) {
  auto ok = decodeStatusRecord(
      R"({"timestamp":1700000000.25,"reporter_id":"r","reporter_increment":18446744073709551615,)"
      R"("message_reporter_id":"m","message_reporter_increment":7,"message_type":"t",)"
      R"("stage":"s","kaid":"k"})");
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(ok->Timestamp, 1700000000.25);
  EXPECT_EQ(ok->ReporterID, "r");
  // This is 2^64 - 1, the largest 64-bit unsigned value. A double cannot hold it exactly, so the
  // test fails if the number takes a detour through floating point.
  EXPECT_EQ(ok->ReporterIncrement, 18446744073709551615ull);
  EXPECT_EQ(ok->MessageReporterID, "m");
  EXPECT_EQ(ok->MessageReporterIncrement, 7u);
  EXPECT_EQ(ok->MessageType, "t");
  EXPECT_EQ(ok->Stage, "s");
  EXPECT_EQ(ok->KAID, "k");

  auto folded = decodeStatusRecord(R"({"KAID":"x","Reporter_Increment":3})");
  ASSERT_TRUE(folded);
  EXPECT_EQ(folded->KAID, "x");
  EXPECT_EQ(folded->ReporterIncrement, 3u);

  const std::string good[] = {"{}", "null", "{} anything after", R"({"timestamp":-1e300})",
                              R"({"extra":1e400,"note":[-1e999]})"};  // unknown keys are ignored
  for (const auto& b : good) EXPECT_TRUE(decodeStatusRecord(b)) << b;

  // Increments must be written as plain unsigned integers: 1e2 is refused although it equals 100,
  // and 18446744073709551616 is one more than fits. 1e400 is refused for the known key
  // "timestamp", while the list above accepts it under an unknown key.
  const std::string bad[] = {
      "",
      "   ",
      "not json",
      "[]",
      "\"text\"",
      "7",
      R"({"reporter_increment":-1})",
      R"({"reporter_increment":1.5})",
      R"({"reporter_increment":1e2})",
      R"({"reporter_increment":"7"})",
      R"({"reporter_increment":18446744073709551616})",
      R"({"timestamp":"now"})",
      R"({"timestamp":1e400})",
      R"({"kaid":5})",
      R"({"stage":"s")",
  };
  for (const auto& b : bad) EXPECT_FALSE(decodeStatusRecord(b)) << b;
}

TEST(StatusRecordDecoding, TheRecordMustEndWithinTheFirst4096Bytes) {
  // Head and tail take 10 + 2 = 12 bytes and the stage text fills the rest, so 4096 gives a text
  // of 4084. n must be at least 12, or the unsigned subtraction wraps around.
  auto recordOfSize = [](size_t n) {
    const std::string head = R"({"stage":")", tail = "\"}";
    return head + std::string(n - head.size() - tail.size(), 's') + tail;
  };
  ASSERT_EQ(recordOfSize(4096).size(), 4096u);
  EXPECT_TRUE(decodeStatusRecord(recordOfSize(4096)));
  EXPECT_FALSE(decodeStatusRecord(recordOfSize(4097)));
  EXPECT_FALSE(decodeStatusRecord(recordOfSize(5000)));
  // A short record followed by a lot of anything.
  std::string padded = recordOfSize(200) + std::string(4800, 'x');
  ASSERT_EQ(padded.size(), 5000u);
  auto r = decodeStatusRecord(padded);
  ASSERT_TRUE(r);
  // 200 bytes less the 12 of head and tail: the stage arrives complete with 188 characters.
  EXPECT_EQ(r->Stage.size(), 200u - 12u);
  // A body far larger than the limit is refused without reading it through.
  EXPECT_FALSE(decodeStatusRecord("[" + std::string(16 * 1024 * 1024, ' ') + "]"));
}

TEST(MQTTPublishHandler, HandsTheRecordToThePublisher) {
  LogCapture logs;
  Credentials creds;
  auto pub = std::make_shared<FakePublisher>();
  auto server = NewServer(std::make_shared<FakeAgent>(), creds.authenticator, pub);
  auto h = server->Router();
  const std::vector<std::pair<std::string, std::string>> key = {
      {"X-API-Key", Credentials::kAPIKey}};

  Answer a = run(h, "POST", "/api/v1/mqtt-publish",
                 R"({"timestamp":1.5,"reporter_id":"r","kaid":"caller-kaid","stage":"sent"})", key);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "{\"status\":\"ok\"}\n");
  EXPECT_EQ(a.headers.get("Content-Type"), "application/json");
  ASSERT_EQ(pub->records.size(), 1u);
  EXPECT_EQ(pub->records[0].KAID, "caller-kaid");
  EXPECT_EQ(pub->records[0].Stage, "sent");
  EXPECT_EQ(pub->records[0].Timestamp, 1.5);

  Answer bad = run(h, "POST", "/api/v1/mqtt-publish", R"({"reporter_increment":-1})", key);
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body,
            "{\"status\":\"error\",\"error\":{\"code\":\"INVALID_PARAMS\",\"message\":\"Invalid "
            "request body\"}}\n");
  // Still the one record from the first request: the body that failed to decode was not handed on.
  EXPECT_EQ(pub->records.size(), 1u);

  // The line feed must show up in the log as a backslash and an 'n', so that the text stays on the
  // one line counted below.
  pub->result = newError("marshal error: bad\nforged line");
  Answer failed = run(h, "POST", "/api/v1/mqtt-publish", "{}", key);
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body,
            "{\"status\":\"error\",\"error\":{\"code\":\"INTERNAL_ERROR\",\"message\":\"Failed to "
            "publish message\"}}\n");
  auto warn = logs.linesWith("MQTT publish failed: marshal error: bad\\nforged line");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_NE(warn[0].find("WARN"), std::string::npos);
}

TEST(MQTTPublishHandler, WithoutAKnownKAIDPublishingFails) {
  LogCapture logs;
  Credentials creds;
  // The test does not create this path, and the files named in the configuration lie beneath it,
  // so the publisher finds no KAID to read.
  const fs::path missing = fs::temp_directory_path() / "kap-api-no-such-kaid";
  mqtt::PublisherConfig cfg{missing.string(), (missing / "token").string(), "", "ssl://127.0.0.1:1",
                            (missing / "flags").string()};
  // Uses the real publisher instead of the fake one, because the refusal under test comes from its
  // own Publish.
  auto pub = mqtt::NewPublisher(logger::LogPtr(), cfg);
  auto server = NewServer(std::make_shared<FakeAgent>(), creds.authenticator, pub);
  Answer a = run(server->Router(), "POST", "/api/v1/mqtt-publish", R"({"stage":"x"})",
                 {{"X-API-Key", Credentials::kAPIKey}});
  // The real publisher is stopped explicitly once the request is done; the fake one has nothing to
  // stop.
  pub->Stop();
  EXPECT_EQ(a.status, 500);
  EXPECT_NE(a.body.find("Failed to publish message"), std::string::npos);
  EXPECT_EQ(logs.linesWith("MQTT publish failed: empty KAID, cannot publish").size(), 1u);
}

}  // namespace
}  // namespace kap::api
