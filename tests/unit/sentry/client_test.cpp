#include "common/sentry/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "common/sentry/hub.h"
#include "common/sentry/scope.h"
#include "common/sentry/transport.h"
#include "pki.h"
#include "receiver.h"

namespace kap::sentry {
namespace {

using kap::testing::Receiver;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono;

TEST(Dsn, ValidForms) {
  struct Case {
    std::string dsn;
    std::string url;
    std::string auth;
  };
  const Case cases[] = {
      {"https://0123abcd@o1.ingest.example.invalid/42",
       "https://o1.ingest.example.invalid/api/42/envelope/",
       "Sentry sentry_version=7, sentry_client=c/1, sentry_key=0123abcd"},
      {"http://pub:sec@127.0.0.1:9000/prefix/deeper/7",
       "http://127.0.0.1:9000/prefix/deeper/api/7/envelope/",
       "Sentry sentry_version=7, sentry_client=c/1, sentry_key=pub, sentry_secret=sec"},
      {"HTTPS://k@host/5/", "https://host/api/5/envelope/",
       "Sentry sentry_version=7, sentry_client=c/1, sentry_key=k"},
      {"http://k@[::1]:8080/3", "http://[::1]:8080/api/3/envelope/",
       "Sentry sentry_version=7, sentry_client=c/1, sentry_key=k"},
  };
  for (const Case& c : cases) {
    auto d = ParseDsn(c.dsn);
    ASSERT_TRUE(d.has_value()) << c.dsn << ": " << d.error().text();
    EXPECT_EQ(d->envelopeUrl(), c.url) << c.dsn;
    EXPECT_EQ(d->authHeader("c/1"), c.auth) << c.dsn;
  }
}

TEST(Dsn, MalformedIsAClearErrorThatDoesNotRepeatTheKey) {
  const std::string key = "feedc0ffee";
  struct Case {
    std::string dsn;
    std::string text;
  };
  const Case cases[] = {
      {"", "invalid DSN: missing scheme"},
      {key + "@host/1", "invalid DSN: missing scheme"},
      {"ftp://" + key + "@host/1", "invalid DSN: unsupported scheme"},
      {"https://host/1", "invalid DSN: missing public key"},
      {"https://@host/1", "invalid DSN: missing public key"},
      {"https://" + key + ":" + key + "@/1", "invalid DSN: missing host"},
      {"https://" + key + "@host", "invalid DSN: missing project id"},
      {"https://" + key + "@host/", "invalid DSN: missing project id"},
      {"https://" + key + "@host/abc", "invalid DSN: project id must be a number"},
      {"https://" + key + "@host:99999/1", "invalid DSN: invalid port"},
      {"https://" + key + "@host:x/1", "invalid DSN: invalid port"},
      {"https://" + key + "@host/1?x=" + key, "invalid DSN: query and fragment are not allowed"},
  };
  for (const Case& c : cases) {
    auto d = ParseDsn(c.dsn);
    ASSERT_FALSE(d.has_value()) << c.dsn;
    EXPECT_EQ(d.error().text(), c.text) << c.dsn;
    EXPECT_THAT(d.error().text(), Not(HasSubstr(key)));
  }
  auto viaInit = Init(Options{.dsn = "https://" + key + "@host/abc"});
  ASSERT_FALSE(viaInit.has_value());
  EXPECT_THAT(viaInit.error().text(), Not(HasSubstr(key)));
}

TEST(Target, TakesTheEnvelopeUrlApart) {
  struct Case {
    std::string url;
    bool tls;
    std::string host;
    bool ipLiteral;
    std::string port;
    std::string authority;
    std::string path;
  };
  const Case cases[] = {
      {"https://o1.ingest.example.invalid/api/42/envelope/", true, "o1.ingest.example.invalid",
       false, "443", "o1.ingest.example.invalid", "/api/42/envelope/"},
      {"http://127.0.0.1:9000/p/api/7/envelope/", false, "127.0.0.1", true, "9000",
       "127.0.0.1:9000", "/p/api/7/envelope/"},
      {"http://[::1]:8080/api/3/envelope/", false, "::1", true, "8080", "[::1]:8080",
       "/api/3/envelope/"},
      {"https://[2001:db8::1]/api/3/envelope/", true, "2001:db8::1", true, "443", "[2001:db8::1]",
       "/api/3/envelope/"},
      {"http://localhost:80/x", false, "localhost", false, "80", "localhost:80", "/x"},
  };
  for (const Case& c : cases) {
    auto t = parseTarget(c.url);
    ASSERT_TRUE(t.has_value()) << c.url << ": " << t.error().text();
    EXPECT_EQ(t->tls, c.tls) << c.url;
    EXPECT_EQ(t->host, c.host) << c.url;
    EXPECT_EQ(t->ipLiteral, c.ipLiteral) << c.url;
    EXPECT_EQ(t->port, c.port) << c.url;
    EXPECT_EQ(t->authority, c.authority) << c.url;
    EXPECT_EQ(t->path, c.path) << c.url;
  }

  const std::pair<std::string, std::string> bad[] = {
      {"http://[::1/x", "invalid host"},
      {"http://[::1]x/x", "invalid host"},
      {"http://[not-an-address]/x", "invalid host"},
      {"http://::1/x", "invalid host"},
      {"http://a b/x", "invalid host"},
      {"http://h\r\nX-Injected: 1/x", "invalid host"},
      {"http://h:0/x", "invalid port"},
      {"http://h:/x", "invalid port"},
      {"http://h:80x/x", "invalid port"},
      {"http://h/a b", "invalid path"},
  };
  for (const auto& [url, text] : bad) {
    auto t = parseTarget(url);
    ASSERT_FALSE(t.has_value()) << url;
    EXPECT_EQ(t.error().text(), text) << url;
  }
  // A DSN that parses but names no usable host is refused up front.
  auto c = Client::Create(Options{.dsn = "http://k@[::1/3"});
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().text(), "invalid DSN: invalid host");
}

Event sampleEvent() {
  Event e;
  e.eventId = "0123456789abcdef0123456789abcdef";
  e.time = system_clock::time_point(seconds(1772370309) + milliseconds(123));
  e.level = "error";
  e.logger = "mqtt";
  e.message = "publish failed <x>";
  e.tags = {{"component", "system"}, {"os", "linux"}};
  e.extra = {{"topic", json::Value("t/1")}, {"attempt", json::Value(2.0)}};
  e.breadcrumbs = {
      {e.time - seconds(1), "info", "connected", {}},
      {e.time, "warning", "slow", {{"ms", json::Value(1500.0)}}},
  };
  e.stack = {{"inner()", "/src/a.cpp", 10}, {"outer()", "/src/b.cpp", 20}, {"main", "", 0}};
  return e;
}

const Options kOpts{
    .dsn = "", .environment = "production", .serverName = "host-1", .release = "1.2.3"};

json::Value decode(const std::string& s) {
  auto v = json::parseFirst(s);
  EXPECT_TRUE(v.has_value()) << s;
  return v ? *v : json::Value();
}

const json::Value& at(const json::Value& v, std::string_view key) {
  static const json::Value missing;
  if (!v.isObject()) return missing;
  const json::Value* m = json::find(v.asObject(), key);
  return m ? *m : missing;
}

TEST(Event, CarriesEveryPartOfAReport) {
  json::Value v = decode(encodeEvent(sampleEvent(), kOpts));
  EXPECT_EQ(at(v, "event_id").asString(), "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(at(v, "timestamp").asString(), "2026-03-01T13:05:09.123Z");
  EXPECT_EQ(at(v, "level").asString(), "error");
  EXPECT_EQ(at(v, "logger").asString(), "mqtt");
  EXPECT_EQ(at(at(v, "message"), "formatted").asString(), "publish failed <x>");
  EXPECT_EQ(at(v, "server_name").asString(), "host-1");
  EXPECT_EQ(at(v, "release").asString(), "1.2.3");
  EXPECT_EQ(at(v, "environment").asString(), "production");
  EXPECT_EQ(json::write(at(v, "tags")), R"({"component":"system","os":"linux"})");
  EXPECT_EQ(json::write(at(v, "extra")), R"({"attempt":2,"topic":"t/1"})");
  const auto& crumbs = at(at(v, "breadcrumbs"), "values").asArray();
  ASSERT_EQ(crumbs.size(), 2u);
  EXPECT_EQ(at(crumbs[0], "message").asString(), "connected");
  EXPECT_EQ(at(crumbs[1], "level").asString(), "warning");
  EXPECT_EQ(json::write(at(crumbs[1], "data")), R"({"ms":1500})");
  EXPECT_TRUE(at(v, "exception").isNull());
  // Without an exception the stack goes along, oldest frame first.
  const auto& threads = at(at(v, "threads"), "values").asArray();
  ASSERT_EQ(threads.size(), 1u);
  const auto& frames = at(at(threads[0], "stacktrace"), "frames").asArray();
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(at(frames[0], "function").asString(), "main");
  EXPECT_EQ(at(frames[2], "function").asString(), "inner()");
  EXPECT_EQ(at(frames[2], "filename").asString(), "/src/a.cpp");
  EXPECT_EQ(at(frames[2], "lineno").asDouble(), 10);
}

TEST(Event, ExceptionChainReplacesTheStack) {
  Event e = sampleEvent();
  e.exceptions = {{"kap::Error", "outer: middle: inner"},
                  {"kap::Error", "middle: inner"},
                  {"kap::Error", "inner"}};
  json::Value v = decode(encodeEvent(e, kOpts));
  const auto& values = at(at(v, "exception"), "values").asArray();
  ASSERT_EQ(values.size(), 3u);
  EXPECT_EQ(at(values[0], "value").asString(), "inner");
  EXPECT_EQ(at(values[2], "value").asString(), "outer: middle: inner");
  EXPECT_TRUE(at(v, "threads").isNull());

  Options noStack = kOpts;
  noStack.attachStacktrace = false;
  EXPECT_TRUE(at(decode(encodeEvent(sampleEvent(), noStack)), "threads").isNull());
}

TEST(Event, EnvelopeHasHeaderItemAndPayload) {
  Event e = sampleEvent();
  std::string env = encodeEnvelope(e, kOpts);
  ASSERT_EQ(env.back(), '\n');
  size_t n1 = env.find('\n'), n2 = env.find('\n', n1 + 1);
  json::Value head = decode(env.substr(0, n1));
  json::Value item = decode(env.substr(n1 + 1, n2 - n1 - 1));
  std::string payload = env.substr(n2 + 1, env.size() - n2 - 2);
  EXPECT_EQ(at(head, "event_id").asString(), e.eventId);
  EXPECT_EQ(at(item, "type").asString(), "event");
  EXPECT_EQ(at(item, "length").asDouble(), static_cast<double>(payload.size()));
  EXPECT_EQ(payload, encodeEvent(e, kOpts));
}

TEST(Event, IdsAreRandomHex) {
  std::string a = newEventId(), b = newEventId();
  EXPECT_THAT(a, ::testing::MatchesRegex("[0-9a-f]{32}"));
  EXPECT_NE(a, b);
}

TEST(Scope, KeepsTheNewestBreadcrumbs) {
  Scope s(100);
  for (int i = 1; i <= 150; ++i)
    s.addBreadcrumb({system_clock::now(), "info", std::to_string(i), {}});
  auto b = s.breadcrumbs();
  ASSERT_EQ(b.size(), 100u);
  EXPECT_EQ(b.front().message, "51");
  EXPECT_EQ(b.back().message, "150");
  auto withNew = s.addAndList({system_clock::now(), "error", "151", {}});
  ASSERT_EQ(withNew.size(), 100u);
  EXPECT_EQ(withNew.front().message, "52");
  EXPECT_EQ(withNew.back().message, "151");
}

// ---- the client against a local receiver ----

std::shared_ptr<Client> makeClient(const Receiver& r, size_t queueSize = 100,
                                   const std::string& key = "pub:sec") {
  auto c = Client::Create(Options{.dsn = r.dsn(key),
                                  .environment = "test",
                                  .serverName = "h",
                                  .release = "r",
                                  .queueSize = queueSize});
  EXPECT_TRUE(c.has_value());
  return *c;
}

Event simple(const std::string& msg) {
  Event e;
  e.time = system_clock::now();
  e.level = "error";
  e.message = msg;
  return e;
}

// Authorities and server certificates for the https tests, made once per run.
struct Pki {
  testing::Identity ca = testing::makeIdentity("Sentry test CA", nullptr);
  testing::Identity stranger = testing::makeIdentity("Unknown test CA", nullptr);
  testing::Identity server = testing::makeIdentity("server", &ca, "IP:127.0.0.1,DNS:localhost");
  testing::Identity otherHost =
      testing::makeIdentity("other", &ca, "IP:127.0.0.2,DNS:other.invalid");
  testing::Identity unknownIssuer =
      testing::makeIdentity("server", &stranger, "IP:127.0.0.1,DNS:localhost");
  std::string caFile;

  Pki() {
    caFile = (std::filesystem::path(::testing::TempDir()) /
              ("sentry-test-ca-" + std::to_string(getpid()) + ".pem"))
                 .string();
    testing::writePem(ca, caFile);
  }
  ~Pki() { std::remove(caFile.c_str()); }
};

const Pki& pki() {
  static const Pki p;
  return p;
}

TEST(Client, PostsTheEnvelopeWithItsAuthHeader) {
  Receiver r;
  auto c = makeClient(r);
  std::string id = c->CaptureEvent(simple("boom"));
  ASSERT_FALSE(id.empty());
  EXPECT_TRUE(c->Flush(seconds(5)));
  auto reqs = r.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/api/42/envelope/");
  EXPECT_EQ(reqs[0].headers["content-type"], "application/x-sentry-envelope");
  EXPECT_THAT(reqs[0].headers["x-sentry-auth"],
              ::testing::MatchesRegex("Sentry sentry_version=7, sentry_client=[^,]+, "
                                      "sentry_key=pub, sentry_secret=sec"));
  EXPECT_EQ(reqs[0].headers["host"], "127.0.0.1:" + std::to_string(r.port()));
  EXPECT_EQ(reqs[0].headers["user-agent"], "korvane-agent-proxy/1");
  EXPECT_EQ(reqs[0].headers["content-length"], std::to_string(reqs[0].body.size()));
  EXPECT_EQ(reqs[0].headers["connection"], "close");
  std::string body = reqs[0].body;
  size_t n2 = body.find('\n', body.find('\n') + 1);
  json::Value ev = decode(body.substr(n2 + 1));
  EXPECT_EQ(at(ev, "event_id").asString(), id);
  EXPECT_EQ(at(at(ev, "message"), "formatted").asString(), "boom");
  EXPECT_EQ(at(ev, "environment").asString(), "test");
  EXPECT_EQ(c->stats().sent, 1u);
}

TEST(Client, RateLimitAnswersPauseSending) {
  struct Case {
    const char* name;
    int status;
    std::vector<std::string> headers;
    bool paused;
  };
  const Case cases[] = {
      {"429 with Retry-After", 429, {"Retry-After: 30"}, true},
      {"429 without Retry-After", 429, {}, true},
      {"rate-limit header for errors",
       200,
       {"X-Sentry-Rate-Limits: 30:error;transaction:org"},
       true},
      {"rate-limit header for all categories", 200, {"X-Sentry-Rate-Limits: 30::org"}, true},
      {"rate-limit header for other categories",
       200,
       {"X-Sentry-Rate-Limits: 30:transaction:org"},
       false},
      {"server error", 500, {"Retry-After: 30"}, false},
  };
  for (const Case& cs : cases) {
    Receiver r;
    r.answer(cs.status, cs.headers);
    auto c = makeClient(r);
    c->CaptureEvent(simple("first"));
    ASSERT_TRUE(c->Flush(seconds(5))) << cs.name;
    r.answer(200);
    std::string second = c->CaptureEvent(simple("second"));
    ASSERT_TRUE(c->Flush(seconds(5))) << cs.name;
    EXPECT_EQ(second.empty(), cs.paused) << cs.name;
    EXPECT_EQ(r.requests().size(), cs.paused ? 1u : 2u) << cs.name;
    EXPECT_EQ(c->stats().rateLimited, cs.paused ? 1u : 0u) << cs.name;
  }
}

TEST(Client, SendingResumesWhenThePauseEnds) {
  Receiver r;
  r.answer(429, {"Retry-After: 1"});
  auto c = makeClient(r);
  c->CaptureEvent(simple("limited"));
  ASSERT_TRUE(c->Flush(seconds(5)));
  r.answer(200);
  EXPECT_TRUE(c->CaptureEvent(simple("during")).empty());
  std::this_thread::sleep_for(milliseconds(1100));
  EXPECT_FALSE(c->CaptureEvent(simple("after")).empty());
  ASSERT_TRUE(c->Flush(seconds(5)));
  EXPECT_EQ(r.requests().size(), 2u);
}

TEST(Client, FullQueueDropsTheNewestAndFlushHonoursItsLimit) {
  Receiver r;
  r.stall();
  auto c = makeClient(r, 3);
  ASSERT_FALSE(c->CaptureEvent(simple("in flight")).empty());
  ASSERT_TRUE(r.waitFor(1));
  std::vector<std::string> ids;
  for (int i = 0; i < 5; ++i) ids.push_back(c->CaptureEvent(simple("queued " + std::to_string(i))));
  EXPECT_FALSE(ids[0].empty());
  EXPECT_FALSE(ids[2].empty());
  EXPECT_TRUE(ids[3].empty());
  EXPECT_TRUE(ids[4].empty());
  EXPECT_EQ(c->stats().dropped, 2u);
  EXPECT_FALSE(c->Flush(milliseconds(200)));
  r.release();
  EXPECT_TRUE(c->Flush(seconds(10)));
  auto reqs = r.requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_THAT(reqs[3].body, HasSubstr("queued 2"));
}

TEST(Client, CloseAbandonsAStalledDelivery) {
  Receiver r;
  r.stall();
  auto c = makeClient(r);
  c->CaptureEvent(simple("stuck"));
  ASSERT_TRUE(r.waitFor(1));
  c->CaptureEvent(simple("queued"));
  c->Close();
  EXPECT_TRUE(c->CaptureEvent(simple("after close")).empty());
  r.release();
  EXPECT_EQ(c->stats().sent, 0u);
  EXPECT_EQ(c->stats().failed, 1u);
}

TEST(Client, UnreachableServerCountsAFailure) {
  int port;
  {
    Receiver gone;
    port = gone.port();
  }
  auto c = Client::Create(Options{.dsn = "http://k@127.0.0.1:" + std::to_string(port) + "/1"});
  ASSERT_TRUE(c.has_value());
  (*c)->CaptureEvent(simple("lost"));
  EXPECT_TRUE((*c)->Flush(seconds(10)));
  EXPECT_EQ((*c)->stats().failed, 1u);
}

TEST(Client, HandlesEveryShapeOfAnswer) {
  std::string big(1 << 20, 'x');
  std::string chunks;
  for (int i = 0; i < 64; ++i) chunks += "1000\r\n" + std::string(0x1000, 'y') + "\r\n";
  struct Case {
    const char* name;
    bool tls;
    std::string raw;
    bool sent;
    bool paused;
  };
  const Case cases[] = {
      {"chunked body", false,
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n", true, false},
      {"chunked 429 with Retry-After", false,
       "HTTP/1.1 429 Too Many Requests\r\nRetry-After: 30\r\nTransfer-Encoding: chunked\r\n\r\n"
       "2\r\n{}\r\n0\r\n\r\n",
       false, true},
      // Claims far more than it sends: only a client that stops reading early sees an answer.
      {"body larger than anyone reads", false,
       "HTTP/1.1 200 OK\r\nContent-Length: 1073741824\r\n\r\n" + big, true, false},
      {"long chunked body", false,
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunks + "0\r\n\r\n", true, false},
      {"body ended by closing", false, "HTTP/1.1 202 Accepted\r\nConnection: close\r\n\r\n{}", true,
       false},
      {"interim answer before the final one", false,
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}", true, false},
      {"redirect is not followed", false,
       "HTTP/1.1 307 Temporary Redirect\r\nLocation: /elsewhere/\r\nContent-Length: 0\r\n\r\n",
       false, false},
      {"body cut short", false, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{}", false, false},
      {"not HTTP", false, "nonsense\r\n\r\n", false, false},
      {"hang-up without an answer", false, "", false, false},
      {"long chunked body over TLS", true,
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunks + "0\r\n\r\n", true, false},
      {"body ended by closing over TLS", true, "HTTP/1.1 200 OK\r\n\r\n{}", true, false},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.name);
    auto ctx = testing::serverContext(pki().server);
    Receiver r(cs.tls ? ctx.get() : nullptr);
    r.answerRaw(cs.raw);
    auto c = Client::Create(Options{.dsn = r.dsn(), .caFile = pki().caFile});
    ASSERT_TRUE(c.has_value());
    (*c)->CaptureEvent(simple("first"));
    ASSERT_TRUE((*c)->Flush(seconds(10)));
    EXPECT_EQ((*c)->stats().sent, cs.sent ? 1u : 0u);
    EXPECT_EQ((*c)->stats().failed, cs.sent ? 0u : 1u);
    // The sender goes on with the next event, unless the answer asked for a pause.
    r.answer(200);
    std::string second = (*c)->CaptureEvent(simple("second"));
    ASSERT_TRUE((*c)->Flush(seconds(10)));
    EXPECT_EQ(second.empty(), cs.paused);
    EXPECT_EQ(r.requests().size(), cs.paused ? 1u : 2u);
  }
}

// Accepts connections and never says a word on them, not even in a TLS handshake.
class SilentListener {
 public:
  SilentListener() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 8);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~SilentListener() {
    for (int c : conns_) close(c);
    close(fd_);
  }
  int port() const { return port_; }
  // Takes the next connection, waiting up to 10 s; false when none came.
  bool accept() {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, 10000) <= 0) return false;
    int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return false;
    conns_.push_back(c);
    return true;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::vector<int> conns_;
};

TEST(Client, AStuckExchangeEndsAtTheRequestTimeoutOrAtClose) {
  for (bool tls : {false, true}) {
    for (bool byClose : {false, true}) {
      SCOPED_TRACE(std::string(tls ? "TLS handshake never answered" : "request never answered") +
                   (byClose ? ", ended by Close" : ", ended by the timeout"));
      Receiver stalled;
      stalled.stall();
      SilentListener silent;
      Options o{.dsn = tls ? "https://k@127.0.0.1:" + std::to_string(silent.port()) + "/1"
                           : stalled.dsn(),
                // A client that ignored Close would hang here for the hour.
                .requestTimeout = byClose ? milliseconds(hours(1)) : milliseconds(300),
                .caFile = pki().caFile};
      auto c = Client::Create(o);
      ASSERT_TRUE(c.has_value());
      (*c)->CaptureEvent(simple("stuck"));
      // Once the client is connected, the exchange is under way.
      ASSERT_TRUE(tls ? silent.accept() : stalled.waitFor(1));
      if (byClose) {
        (*c)->Close();
      } else {
        ASSERT_TRUE((*c)->Flush(seconds(10)));
      }
      EXPECT_EQ((*c)->stats().sent, 0u);
      EXPECT_EQ((*c)->stats().failed, 1u);
    }
  }
}

// ---- https ----

TEST(Https, DeliversOnlyToATrustedCertificateForTheHost) {
  struct Case {
    const char* name;
    const testing::Identity& cert;
    std::string host;
    bool delivered;
    std::string serverName;  // sent for names only, never for addresses
  };
  const Case cases[] = {
      {"address in the certificate", pki().server, "127.0.0.1", true, ""},
      {"name in the certificate", pki().server, "localhost", true, "localhost"},
      {"issuer not trusted", pki().unknownIssuer, "127.0.0.1", false, ""},
      {"address not in the certificate", pki().otherHost, "127.0.0.1", false, ""},
      {"name not in the certificate", pki().otherHost, "localhost", false, ""},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.name);
    auto ctx = testing::serverContext(cs.cert);
    Receiver r(ctx.get());
    auto c = Client::Create(Options{.dsn = r.dsn("pub", "42", cs.host), .caFile = pki().caFile});
    ASSERT_TRUE(c.has_value());
    (*c)->CaptureEvent(simple("over tls"));
    ASSERT_TRUE((*c)->Flush(seconds(10)));
    EXPECT_EQ((*c)->stats().sent, cs.delivered ? 1u : 0u);
    EXPECT_EQ((*c)->stats().failed, cs.delivered ? 0u : 1u);
    auto reqs = r.requests();
    ASSERT_EQ(reqs.size(), cs.delivered ? 1u : 0u);
    if (cs.delivered) {
      EXPECT_EQ(reqs[0].target, "/api/42/envelope/");
      EXPECT_EQ(reqs[0].headers["host"], cs.host + ":" + std::to_string(r.port()));
      EXPECT_THAT(reqs[0].body, HasSubstr("over tls"));
      EXPECT_EQ(reqs[0].serverName, cs.serverName);
    }
  }
}

TEST(Https, TrustsTheAuthoritiesNamedBySslCertFile) {
  auto ctx = testing::serverContext(pki().server);
  Receiver r(ctx.get());
  const char* before = std::getenv("SSL_CERT_FILE");
  std::string saved = before != nullptr ? before : "";
  setenv("SSL_CERT_FILE", pki().caFile.c_str(), 1);
  auto c = Client::Create(Options{.dsn = r.dsn()});
  ASSERT_TRUE(c.has_value());
  (*c)->CaptureEvent(simple("trusted via the environment"));
  EXPECT_TRUE((*c)->Flush(seconds(10)));
  if (before != nullptr) {
    setenv("SSL_CERT_FILE", saved.c_str(), 1);
  } else {
    unsetenv("SSL_CERT_FILE");
  }
  EXPECT_EQ((*c)->stats().sent, 1u);
  EXPECT_EQ(r.requests().size(), 1u);
}

TEST(Https, AnUnreadableAuthorityFileIsAnError) {
  auto c = Client::Create(
      Options{.dsn = "https://k@127.0.0.1:1/1", .caFile = "/nonexistent/sentry-ca.pem"});
  ASSERT_FALSE(c.has_value());
  EXPECT_THAT(c.error().text(), HasSubstr("trusted certificates"));
}

TEST(Hub, InitInstallsTheCurrentClient) {
  Receiver r;
  auto c = Init(Options{.dsn = r.dsn()});
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(CurrentClient(), *c);
  CurrentClient()->CaptureEvent(simple("via hub"));
  EXPECT_TRUE(Flush(seconds(5)));
  EXPECT_EQ(r.requests().size(), 1u);
  (*c)->Close();
}

}  // namespace
}  // namespace kap::sentry
