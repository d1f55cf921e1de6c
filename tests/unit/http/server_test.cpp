#include "common/http/server.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <filesystem>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "testclient.h"

namespace kap::http {
namespace {

using testing::eventually;
using testing::RawClient;
using namespace std::chrono_literals;

// Sleeps on the handler's own executor until `d` passes or the request context is cancelled.
asio::awaitable<bool> sleepOrCancel(const Request& req, std::chrono::milliseconds d) {
  auto ex = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(ex, d);
  auto reg = req.ctx->onCancel([timer, ex] { asio::post(ex, [timer] { timer->cancel(); }); });
  auto [ec] = co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
  co_return !ec;
}

// Runs a server on 127.0.0.1 with an ephemeral port on a thread of its own.
class RunningServer {
 public:
  explicit RunningServer(Handler h, unsigned threads = 2, Limits limits = {})
      : server_(std::move(h), threads, limits) {
    auto l = listenTCP("127.0.0.1:0");
    EXPECT_TRUE(l.has_value());
    address_ = l->address();
    port_ = std::stoi(address_.substr(address_.rfind(':') + 1));
    result_ = std::async(std::launch::async, [this, l = std::move(*l)]() mutable {
      return server_.serve(std::move(l));
    });
  }
  ~RunningServer() {
    server_.shutdown(2s);
    if (result_.valid()) result_.wait();
  }
  int port() const { return port_; }
  const std::string& address() const { return address_; }
  Server& server() { return server_; }
  std::future<Error>& result() { return result_; }

 private:
  Server server_;
  std::string address_;
  int port_ = 0;
  std::future<Error> result_;
};

// Answers with what it saw, so tests can check what reached the handler.
asio::awaitable<void> echo(Request& req, ResponseWriter& w) {
  w.header().set("X-Method", req.method);
  w.header().set("X-Target", req.target);
  w.header().set("X-Path", req.path);
  w.header().set("X-Host", req.headers.get("host"));
  w.writeHeader(200);
  w.write(req.body);
  co_return;
}

TEST(HttpServer, KeepAliveServesSeveralRequestsOnOneConnection) {
  RunningServer srv(echo);
  RawClient c(srv.port());
  ASSERT_TRUE(c.connected());
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(c.send("GET /health?i=" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto r = c.read();
    ASSERT_TRUE(r) << "answer " << i;
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->header("X-Target"), "/health?i=" + std::to_string(i));
    EXPECT_EQ(r->header("X-Path"), "/health");
    EXPECT_EQ(r->header("Content-Length"), "0");
    EXPECT_FALSE(r->header("Date").empty());
    EXPECT_TRUE(r->header("Connection").empty());
  }
}

TEST(HttpServer, PipelinedRequestsAreAnsweredInOrder) {
  RunningServer srv(echo);
  RawClient c(srv.port());
  ASSERT_TRUE(c.send(
      "POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\none"
      "POST /b HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\ntwo\r\n0\r\n\r\n"
      "GET /c HTTP/1.1\r\nHost: x\r\n\r\n"));
  const std::pair<std::string, std::string> want[] = {{"/a", "one"}, {"/b", "two"}, {"/c", ""}};
  for (const auto& [path, body] : want) {
    auto r = c.read();
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->header("X-Path"), path);
    EXPECT_EQ(r->body, body);
  }
}

TEST(HttpServer, BodiesArriveWhole) {
  RunningServer srv(echo, 2, Limits{.maxBodyBytes = 4 << 20});
  std::string big(3 * 1024 * 1024 + 17, 'x');
  for (size_t i = 0; i < big.size(); i += 4099) big[i] = static_cast<char>('a' + i % 26);

  RawClient c(srv.port());
  ASSERT_TRUE(c.send("PUT /big HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                     std::to_string(big.size()) + "\r\n\r\n" + big));
  auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body.size(), big.size());
  EXPECT_TRUE(r->body == big);

  // Chunked, in several chunks with an extension and a trailer.
  ASSERT_TRUE(
      c.send("POST /chunked HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
             "5;ext=1\r\nhello\r\n1\r\n \r\n5\r\nworld\r\n0\r\nX-Trailer: t\r\n\r\n"));
  r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "hello world");

  // Part of the body comes with the head and the rest later, cut inside a length and a chunk.
  const std::pair<std::string, std::string> split[] = {
      {"POST /cl HTTP/1.1\r\nHost: x\r\nContent-Length: 11\r\n\r\nhello", " world"},
      {"POST /ch HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel",
       "lo\r\n6\r\n world\r\n0\r\n\r\n"},
  };
  for (const auto& [first, rest] : split) {
    ASSERT_TRUE(c.send(first));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(c.send(rest));
    r = c.read();
    ASSERT_TRUE(r) << first;
    EXPECT_EQ(r->body, "hello world") << first;
  }
}

TEST(HttpServer, ExpectContinueGetsAnInterimAnswer) {
  RunningServer srv(echo);
  RawClient c(srv.port());
  ASSERT_TRUE(
      c.send("POST /e HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n"
             "Expect: 100-continue\r\n\r\n"));
  auto interim = c.read();
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->status, 100);
  ASSERT_TRUE(c.send("body"));
  auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "body");
}

TEST(HttpServer, RequestLineReachesTheHandlerAsSent) {
  RunningServer srv(echo);
  struct Case {
    std::string requestLine, method, target, path;
  } cases[] = {
      {"GET /api/v1/%72pc HTTP/1.1", "GET", "/api/v1/%72pc", "/api/v1/%72pc"},
      {"GET /a/b/?x=1&y=%20 HTTP/1.1", "GET", "/a/b/?x=1&y=%20", "/a/b/"},
      {"GET http://example.test/p/q?z HTTP/1.1", "GET", "http://example.test/p/q?z", "/p/q"},
      {"GET http://example.test HTTP/1.1", "GET", "http://example.test", "/"},
      {"FOO /health HTTP/1.1", "FOO", "/health", "/health"},
      {"OPTIONS * HTTP/1.1", "OPTIONS", "*", "*"},
  };
  for (const auto& tc : cases) {
    RawClient c(srv.port());
    ASSERT_TRUE(c.send(tc.requestLine + "\r\nHost: h\r\n\r\n"));
    auto r = c.read();
    ASSERT_TRUE(r) << tc.requestLine;
    EXPECT_EQ(r->header("X-Method"), tc.method) << tc.requestLine;
    EXPECT_EQ(r->header("X-Target"), tc.target) << tc.requestLine;
    EXPECT_EQ(r->header("X-Path"), tc.path) << tc.requestLine;
    EXPECT_EQ(r->header("X-Host"), "h");
  }
}

TEST(HttpServer, Http10ClosesUnlessKeptAlive) {
  RunningServer srv(echo);
  {
    RawClient c(srv.port());
    ASSERT_TRUE(c.send("GET /one HTTP/1.0\r\n\r\n"));
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->header("Connection"), "close");
    EXPECT_TRUE(c.closedByPeer());
  }
  {
    RawClient c(srv.port());
    ASSERT_TRUE(c.send("GET /one HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->header("Connection"), "keep-alive");
    ASSERT_TRUE(c.send("GET /two HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
    r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->header("X-Path"), "/two");
  }
  {
    RawClient c(srv.port());
    ASSERT_TRUE(c.send("GET /one HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->header("Connection"), "close");
    EXPECT_TRUE(c.closedByPeer());
  }
}

TEST(HttpServer, MalformedRequestsGet400AndTheConnectionCloses) {
  RunningServer srv(echo);
  const std::string bad[] = {
      "GET /x HTTP/1.1\r\nHost: x\r\nContent-Length: abc\r\n\r\n",
      "GET /x HTTP/9.9\r\n\r\n",
      "G(T /x HTTP/1.1\r\n\r\n",
      "GET /x HTTP/1.1\r\nBad Header\r\n\r\n",
      "POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
      // The body's length must be certain: chunked applied twice or not last, or two lengths.
      "POST /x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, chunked\r\n\r\n0\r\n\r\n",
      "POST /x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n"
      "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
      "POST /x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: "
      "gzip\r\n\r\n",
      "POST /x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding:\r\n\r\n",
      "POST /x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\nContent-Length: 3\r\n\r\nabc",
      "POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n"
      "0\r\n\r\n",
      "POST /x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n"
      "0\r\n\r\n",
      "POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd",
      // HTTP/1.1 names its host exactly once.
      "GET /x HTTP/1.1\r\n\r\n",
      "GET /x HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n",
      "GET /x HTTP/1.0\r\nHost: a\r\nhost: a\r\n\r\n",
  };
  for (const auto& req : bad) {
    RawClient c(srv.port());
    ASSERT_TRUE(c.send(req));
    auto r = c.read();
    ASSERT_TRUE(r) << req;
    EXPECT_EQ(r->status, 400) << req;
    EXPECT_EQ(r->header("Connection"), "close");
    EXPECT_TRUE(c.closedByPeer()) << req;
  }
  // The server still answers afterwards, also an HTTP/1.0 request without a host.
  RawClient c(srv.port());
  ASSERT_TRUE(c.send("GET /ok HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  RawClient old(srv.port());
  ASSERT_TRUE(old.send("GET /old HTTP/1.0\r\n\r\n"));
  r = old.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

// A transfer coding the server cannot undo is refused before its body is read, so that body can
// never pass for the next request on the connection.
TEST(HttpServer, UnknownTransferCodingsGet501AndTheConnectionCloses) {
  std::atomic<int> served{0};
  RunningServer srv([&](Request& req, ResponseWriter& w) -> asio::awaitable<void> {
    served++;
    co_await echo(req, w);
  });
  const std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n";
  for (const std::string coding :
       {"gzip", "identity", "chunked, identity", "gzip, chunked", "Chunked;q=1", "x-custom"}) {
    RawClient c(srv.port());
    ASSERT_TRUE(c.send("POST /health HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: " + coding +
                       "\r\nContent-Type: text/plain\r\n\r\n" + smuggled));
    auto r = c.read();
    ASSERT_TRUE(r) << coding;
    EXPECT_EQ(r->status, 501) << coding;
    EXPECT_EQ(r->body, "unsupported transfer encoding\n");
    EXPECT_EQ(r->header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r->header("Connection"), "close");
    EXPECT_TRUE(c.closedByPeer()) << coding;
  }
  EXPECT_EQ(served.load(), 0);
  // Plain chunked, in any letter case, is served.
  RawClient c(srv.port());
  ASSERT_TRUE(c.send(
      "POST /ok HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: CHUNKED\r\n\r\n2\r\nok\r\n0\r\n\r\n"));
  auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "ok");
}

TEST(HttpServer, OversizedHeaderIsRefused) {
  RunningServer srv(echo);
  RawClient c(srv.port());
  ASSERT_TRUE(
      c.send("GET /x HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(1100 * 1024, 'a') + "\r\n\r\n"));
  auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 431);

  // A large header under the limit is fine.
  RawClient c2(srv.port());
  ASSERT_TRUE(c2.send("GET /x HTTP/1.1\r\nHost: " + std::string(200 * 1024, 'h') + "\r\n\r\n"));
  r = c2.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

TEST(HttpServer, AnswerHeadIsBuiltByTheServer) {
  RunningServer srv([](Request&, ResponseWriter& w) -> asio::awaitable<void> {
    w.header().set("Content-Length", "999");  // the server counts for itself
    w.header().set("X-Split", "a\r\nInjected: yes");
    w.write("abc");
    w.writeHeader(500);  // ignored: the body write already made it 200
    co_return;
  });
  RawClient c(srv.port());
  ASSERT_TRUE(c.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->count("Content-Length"), 1);
  EXPECT_EQ(r->body, "abc");
  EXPECT_EQ(r->header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r->count("Injected"), 0);
  EXPECT_EQ(r->header("X-Split"), "a  Injected: yes");

  // HEAD: the length of the body that a GET would carry, and no body bytes.
  ASSERT_TRUE(c.send("HEAD / HTTP/1.1\r\nHost: x\r\n\r\nGET /next HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto head = c.read(/*headOnly=*/true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->header("Content-Length"), "3");
  auto next = c.read();  // starts right after the HEAD answer's head
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status, 200);
  EXPECT_EQ(next->body, "abc");
}

TEST(HttpServer, AHandlerExceptionDropsOnlyThatConnection) {
  RunningServer srv([](Request& req, ResponseWriter& w) -> asio::awaitable<void> {
    if (req.path == "/throw") throw std::runtime_error("boom");
    w.write("fine");
    co_return;
  });
  {
    RawClient c(srv.port());
    ASSERT_TRUE(c.send("GET /throw HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_FALSE(c.read());
  }
  RawClient c(srv.port());
  ASSERT_TRUE(c.send("GET /ok HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "fine");
}

TEST(HttpServer, ClientGoneCancelsTheRequestContext) {
  // The client leaves while the handler waits: soon after the handler asked about cancellation
  // (before the server arms its readiness wait) and well after it.
  for (auto leaveAfter : {2ms, 50ms}) {
    SCOPED_TRACE(leaveAfter.count());
    std::promise<Error> cancelled;
    std::atomic<bool> handlerFinished{false};
    RunningServer srv([&](Request& req, ResponseWriter& w) -> asio::awaitable<void> {
      bool slept = co_await sleepOrCancel(req, 30s);
      if (!slept) cancelled.set_value(req.ctx->err());
      // The handler runs to its end; its answer goes nowhere.
      w.write("late");
      handlerFinished = true;
    });
    auto fut = cancelled.get_future();
    {
      RawClient c(srv.port());
      ASSERT_TRUE(c.send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"));
      std::this_thread::sleep_for(leaveAfter);
    }
    ASSERT_EQ(fut.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(is(fut.get(), ErrCanceled));
    EXPECT_TRUE(eventually([&] { return handlerFinished.load(); }));
  }
}

TEST(HttpServer, ClientThatLeavesRightAfterSendingIsSeenAsGone) {
  // The FIN arrives together with the request, before the watch is armed.
  std::promise<bool> seen;
  RunningServer srv([&](Request& req, ResponseWriter&) -> asio::awaitable<void> {
    bool slept = co_await sleepOrCancel(req, 30s);
    seen.set_value(!slept && req.ctx->done());
  });
  auto fut = seen.get_future();
  RawClient c(srv.port());
  ASSERT_TRUE(c.send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"));
  c.shutdownWrite();
  ASSERT_EQ(fut.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(fut.get());
}

TEST(HttpServer, PipelinedDataIsNotMistakenForAGoneClient) {
  RunningServer srv([](Request& req, ResponseWriter& w) -> asio::awaitable<void> {
    if (req.path == "/slow") co_await sleepOrCancel(req, 200ms);
    w.write(req.ctx->done() ? "cancelled" : "ok");
  });
  RawClient c(srv.port());
  ASSERT_TRUE(c.send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(c.send("GET /next HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto r1 = c.read();
  auto r2 = c.read();
  ASSERT_TRUE(r1 && r2);
  EXPECT_EQ(r1->body, "ok");
  EXPECT_EQ(r2->body, "ok");
}

TEST(HttpServer, ShutdownWaitsForRequestsInProgressAndClosesIdleConnections) {
  std::atomic<bool> started{false};
  auto srv = std::make_unique<RunningServer>(
      [&](Request& req, ResponseWriter& w) -> asio::awaitable<void> {
        started = true;
        co_await sleepOrCancel(req, 300ms);
        w.write(req.ctx->done() ? "cancelled" : "finished");
      });
  RawClient idle(srv->port());
  ASSERT_TRUE(idle.send("GET /warm HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(idle.read());
  started = false;

  RawClient busy(srv->port());
  ASSERT_TRUE(busy.send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(eventually([&] { return started.load(); }));

  Error err = srv->server().shutdown(10s);
  EXPECT_TRUE(err.ok()) << err.text();
  // By the time shutdown returns the in-flight request was answered in full.
  auto r = busy.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "finished");
  EXPECT_EQ(r->header("Connection"), "close");
  EXPECT_TRUE(idle.closedByPeer());
  ASSERT_EQ(srv->result().wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(is(srv->result().get(), ErrServerClosed));

  // No new connections after shutdown.
  RawClient late(srv->port());
  EXPECT_TRUE(!late.connected() || late.closedByPeer());
}

TEST(HttpServer, ShutdownGivesUpAtItsDeadlineAndCancelsWhatRemains) {
  std::promise<Error> ended;
  std::atomic<bool> started{false};
  RunningServer srv([&](Request& req, ResponseWriter&) -> asio::awaitable<void> {
    started = true;
    co_await sleepOrCancel(req, 60s);
    ended.set_value(req.ctx->err());
  });
  RawClient busy(srv.port());
  ASSERT_TRUE(busy.send("GET /stuck HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(eventually([&] { return started.load(); }));

  Error err = srv.server().shutdown(100ms);
  EXPECT_TRUE(is(err, ErrDeadlineExceeded));
  EXPECT_EQ(err.text(), "context deadline exceeded");
  auto fut = ended.get_future();
  ASSERT_EQ(fut.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(is(fut.get(), ErrCanceled));
  EXPECT_FALSE(busy.read());
  ASSERT_EQ(srv.result().wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(is(srv.result().get(), ErrServerClosed));
}

// Everything a client sent before the shutdown began is answered, whether its session had read it
// or not. The only worker thread is held by a handler, so the other requests stay unread in their
// sockets, or their connections stay queued on the listener, until the shutdown is under way.
TEST(HttpServer, ShutdownAnswersRequestsThatArrivedBeforeIt) {
  std::promise<void> releasePromise;
  std::shared_future<void> released = releasePromise.get_future().share();
  std::atomic<bool> holding{false};
  RunningServer srv(
      [&](Request& req, ResponseWriter& w) -> asio::awaitable<void> {
        if (req.path == "/hold") {
          holding = true;
          released.wait();  // blocks the worker thread on purpose
        }
        w.write("answer " + req.path);
        co_return;
      },
      1);
  // Let the worker go however the test ends, before the server is torn down.
  struct Release {
    std::promise<void>& p;
    bool done = false;
    void operator()() {
      if (!done) p.set_value();
      done = true;
    }
    ~Release() { (*this)(); }
  } release{releasePromise};

  RawClient kept(srv.port()), idleKept(srv.port());
  for (RawClient* c : {&kept, &idleKept}) {
    ASSERT_TRUE(c->send("GET /first HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto r = c->read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->header("Connection"), "");
  }
  RawClient holder(srv.port());
  ASSERT_TRUE(holder.send("GET /hold HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(eventually([&] { return holding.load(); }));

  ASSERT_TRUE(kept.send("GET /kept HTTP/1.1\r\nHost: x\r\n\r\n"));
  RawClient queued(srv.port()), queuedSilent(srv.port());
  ASSERT_TRUE(queued.connected() && queuedSilent.connected());
  ASSERT_TRUE(queued.send("GET /queued HTTP/1.1\r\nHost: x\r\n\r\n"));

  auto stopped = std::async(std::launch::async, [&] { return srv.server().shutdown(10s); });
  // Once a second serve() is refused as closed, the shutdown has begun and queued its work.
  ASSERT_TRUE(eventually([&] {
    auto l = listenTCP("127.0.0.1:0");
    return l && is(srv.server().serve(std::move(*l)), ErrServerClosed);
  }));
  release();

  struct Case {
    const char* what;
    RawClient* client;
    const char* body;
  } answered[] = {
      {"request in progress", &holder, "answer /hold"},
      {"kept-alive connection, request not read yet", &kept, "answer /kept"},
      {"connection queued on the listener", &queued, "answer /queued"},
  };
  for (const Case& c : answered) {
    SCOPED_TRACE(c.what);
    auto r = c.client->read();
    if (!r) {
      ADD_FAILURE() << "no answer";
      continue;
    }
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, c.body);
    EXPECT_EQ(r->header("Connection"), "close");
    EXPECT_TRUE(c.client->closedByPeer());
  }
  // Connections with nothing to answer are closed without one.
  EXPECT_TRUE(idleKept.closedByPeer());
  EXPECT_TRUE(queuedSilent.closedByPeer());

  ASSERT_EQ(stopped.wait_for(15s), std::future_status::ready);
  Error err = stopped.get();
  EXPECT_TRUE(err.ok()) << err.text();
  ASSERT_EQ(srv.result().wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(is(srv.result().get(), ErrServerClosed));
}

// Clients keep connecting while the shutdown begins, so accepts complete around the moment the
// listener is closed. Every round must end: the shutdown within its deadline, serve() after it,
// and every request that was sent before shutdown() was called must have its answer.
TEST(HttpServer, ShutdownDuringAConnectionBurstEndsAndLosesNoSentRequest) {
  constexpr int kRounds = 15;
  constexpr int kClients = 4;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    RunningServer srv(echo, 2);
    std::atomic<bool> shutdownCalled{false};
    std::atomic<int> answers{0};
    std::mutex mu;
    std::vector<std::string> lost;
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i) {
      clients.emplace_back([&, i] {
        // Bounded: the listener closes within the round; the cap only guards a broken server.
        for (int n = 0; n < 5000; ++n) {
          RawClient c(srv.port());
          if (!c.connected()) return;
          const std::string path = "/c" + std::to_string(i) + "/" + std::to_string(n);
          const bool sent = c.send("GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n");
          const bool sentBefore = sent && !shutdownCalled.load();
          auto r = c.read();
          if (r && r->status == 200 && r->header("X-Path") == path) {
            answers++;
          } else if (sentBefore) {
            std::lock_guard lock(mu);
            lost.push_back(path);
          }
          if (shutdownCalled.load() && !r) return;
        }
      });
    }
    ASSERT_TRUE(eventually([&] { return answers.load() >= 20; }));
    shutdownCalled = true;
    Error err = srv.server().shutdown(10s);
    EXPECT_TRUE(err.ok()) << err.text();
    for (auto& t : clients) t.join();
    EXPECT_TRUE(lost.empty()) << lost.size() << " requests sent before the shutdown got no answer";
    ASSERT_EQ(srv.result().wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(is(srv.result().get(), ErrServerClosed));
  }
}

// The caller joins its serving thread right after shutdown() returns; that must not hang even
// when the accept loop's thread is held by a handler that ignores cancellation.
TEST(HttpServer, ServeReturnsOnceAShutdownPastItsDeadlineReturns) {
  std::promise<void> releasePromise;
  std::shared_future<void> released = releasePromise.get_future().share();
  std::atomic<bool> holding{false};
  RunningServer srv(
      [&](Request&, ResponseWriter&) -> asio::awaitable<void> {
        holding = true;
        released.wait();  // blocks the only worker thread on purpose
        co_return;
      },
      1);
  struct Release {
    std::promise<void>& p;
    ~Release() { p.set_value(); }
  } release{releasePromise};
  RawClient busy(srv.port());
  ASSERT_TRUE(busy.send("GET /hold HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(eventually([&] { return holding.load(); }));

  Error err = srv.server().shutdown(100ms);
  EXPECT_TRUE(is(err, ErrDeadlineExceeded));
  ASSERT_EQ(srv.result().wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(is(srv.result().get(), ErrServerClosed));
}

// A handler deaf to cancellation outlives the shutdown's deadline and the destructor's grace:
// destroying the server then destroys its suspended session, while everything that session still
// uses (its worker's connection list and deadline timer, the server's count) is whole.
TEST(HttpServer, DestroyingTheServerEndsSessionsThatNeverReturn) {
  std::atomic<bool> started{false};
  std::atomic<bool> unwound{false};
  struct Unwound {
    std::atomic<bool>& flag;
    ~Unwound() { flag = true; }
  };
  auto server = std::make_unique<Server>(
      [&](Request& req, ResponseWriter& w) -> asio::awaitable<void> {
        if (req.path != "/stuck") {
          w.write("ok");
          co_return;
        }
        Unwound guard{unwound};
        started = true;
        asio::steady_timer deaf(co_await asio::this_coro::executor, 1h);
        co_await deaf.async_wait(asio::as_tuple(asio::use_awaitable));
      },
      1);
  auto l = listenTCP("127.0.0.1:0");
  ASSERT_TRUE(l.has_value());
  const std::string address = l->address();
  auto served = std::async(
      std::launch::async, [&, l = std::move(*l)]() mutable { return server->serve(std::move(l)); });
  const int port = std::stoi(address.substr(address.rfind(':') + 1));
  RawClient stuck(port);
  ASSERT_TRUE(stuck.send("GET /stuck HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(eventually([&] { return started.load(); }));
  RawClient idle(port);  // answered, then kept alive past the wait before parking
  ASSERT_TRUE(idle.send("GET /a HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto r = idle.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  std::this_thread::sleep_for(300ms);

  EXPECT_TRUE(is(server->shutdown(100ms), ErrDeadlineExceeded));
  ASSERT_EQ(served.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(is(served.get(), ErrServerClosed));
  EXPECT_FALSE(unwound.load());
  server.reset();
  EXPECT_TRUE(unwound.load());
  EXPECT_FALSE(idle.read());
  EXPECT_TRUE(idle.closedByPeer());
}

// The answer to a refused body: plain text, and the connection ends after it.
void expectTooLarge(RawClient& c, const std::string& what) {
  auto r = c.read();
  ASSERT_TRUE(r) << what;
  EXPECT_EQ(r->status, 413) << what;
  EXPECT_EQ(r->body, "request body too large\n") << what;
  EXPECT_EQ(r->header("Content-Type"), "text/plain; charset=utf-8") << what;
  EXPECT_EQ(r->header("X-Content-Type-Options"), "nosniff") << what;
  EXPECT_EQ(r->header("Connection"), "close") << what;
  EXPECT_TRUE(c.closedByPeer()) << what;
}

TEST(HttpServer, BodiesOverTheLimitAreRefusedBeforeTheyAreRead) {
  std::atomic<int> served{0};
  RunningServer srv(
      [&](Request& req, ResponseWriter& w) -> asio::awaitable<void> {
        served++;
        co_await echo(req, w);
      },
      2, Limits{.maxBodyBytes = 16});
  const std::string sixteen(16, 's');

  // A declared length over the limit is answered at once: the client has sent no body byte yet,
  // nor is it asked for one.
  for (const std::string extra : {"", "Expect: 100-continue\r\n"}) {
    RawClient c(srv.port());
    ASSERT_TRUE(c.send("POST /big HTTP/1.1\r\nHost: x\r\nContent-Length: 17\r\n" + extra + "\r\n"));
    expectTooLarge(c, "declared 17 " + extra);
  }
  {
    RawClient c(srv.port());
    ASSERT_TRUE(
        c.send("POST /huge HTTP/1.1\r\nHost: x\r\nContent-Length: 18446744073709551615\r\n\r\n"));
    expectTooLarge(c, "declared 2^64-1");
  }
  // Chunks are refused as soon as they add up to more, before the chunk that passes is read.
  {
    RawClient c(srv.port());
    ASSERT_TRUE(
        c.send("POST /ch HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
               "a\r\n0123456789\r\n7\r\n"));
    expectTooLarge(c, "chunked 10+7");
  }
  {
    RawClient c(srv.port());
    ASSERT_TRUE(
        c.send("POST /ch HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
               "ffffffffffffffff\r\n"));
    expectTooLarge(c, "one chunk of 2^64-1");
  }
  EXPECT_EQ(served.load(), 0);

  // Exactly at the limit, declared or chunked, is served on a connection that stays open.
  RawClient c(srv.port());
  ASSERT_TRUE(c.send("POST /at HTTP/1.1\r\nHost: x\r\nContent-Length: 16\r\n\r\n" + sixteen));
  auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, sixteen);
  ASSERT_TRUE(
      c.send("POST /at HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
             "9\r\n" +
             sixteen.substr(0, 9) + "\r\n7\r\n" + sixteen.substr(9) + "\r\n0\r\n\r\n"));
  r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, sixteen);
  EXPECT_EQ(r->header("Connection"), "");
}

// What arrived of a body before a read error or a malformed chunk is what the handler sees; the
// answer still reaches a client that closed its sending side, and the connection is not reused.
TEST(HttpServer, ABodyCutShortReachesTheHandlerAsFarAsItCame) {
  RunningServer srv(echo);
  struct Case {
    const char* what;
    std::string request;
    bool halfClose;
    std::string body;
  } cases[] = {
      {"half-closed inside a declared length",
       "POST /cut HTTP/1.1\r\nHost: x\r\nContent-Length: 20\r\n\r\nfirst part", true, "first part"},
      {"half-closed between chunks",
       "POST /cut HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nfirst\r\n", true,
       "first"},
      {"malformed second chunk header, a request behind it",
       "POST /cut HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nfirst\r\nzz\r\n"
       "GET /behind HTTP/1.1\r\nHost: x\r\n\r\n",
       false, "first"},
      {"malformed first chunk header",
       "POST /cut HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", false, ""},
  };
  for (const Case& tc : cases) {
    RawClient c(srv.port());
    ASSERT_TRUE(c.send(tc.request)) << tc.what;
    if (tc.halfClose) c.shutdownWrite();
    auto r = c.read();
    ASSERT_TRUE(r) << tc.what;
    EXPECT_EQ(r->status, 200) << tc.what;
    EXPECT_EQ(r->header("X-Path"), "/cut") << tc.what;
    EXPECT_EQ(r->body, tc.body) << tc.what;
    EXPECT_EQ(r->header("Connection"), "close") << tc.what;
    EXPECT_TRUE(c.closedByPeer()) << tc.what;
  }
}

// Short limits; every bound below is far looser than the limit, so a loaded machine cannot make
// these fail, and none of them measures how fast the server is.
constexpr Limits kShortWaits{.headerTimeout = 300ms, .bodyTimeout = 300ms, .idleTimeout = 300ms};

// Reads until the server closes the connection; what it sent and how long that took.
std::pair<std::string, std::chrono::steady_clock::duration> readUntilClosed(RawClient& c) {
  const auto start = std::chrono::steady_clock::now();
  std::string got;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::recv(c.fd(), buf, sizeof buf, 0);
    if (n <= 0) break;  // closed, reset, or the client's own 10 s receive limit
    got.append(buf, static_cast<size_t>(n));
  }
  return {got, std::chrono::steady_clock::now() - start};
}

TEST(HttpServer, CallersThatStallAreCutOff) {
  RunningServer srv(echo, 2, kShortWaits);
  const std::string timeoutAnswer = "HTTP/1.1 408 Request Timeout\r\n";
  struct Case {
    const char* what;
    std::string sent;
    bool answered;  // 408, or a silent close
  } cases[] = {
      {"nothing sent", "", false},
      {"head begun", "GET /slow HTTP/1.1\r\nHost: x\r\n", true},
      {"request line begun", "GE", true},
      {"body stalled", "POST /slow HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc", true},
      {"chunked body stalled",
       "POST /slow HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n", true},
  };
  for (const Case& tc : cases) {
    RawClient c(srv.port());
    ASSERT_TRUE(c.send(tc.sent)) << tc.what;
    auto [got, took] = readUntilClosed(c);
    EXPECT_LT(took, 8s) << tc.what << ": not closed";
    if (tc.answered) {
      EXPECT_TRUE(got.starts_with(timeoutAnswer)) << tc.what << ": " << got;
      EXPECT_NE(got.find("\r\nConnection: close\r\n"), std::string::npos) << got;
      EXPECT_TRUE(got.ends_with("\r\n\r\nrequest timeout\n")) << got;
    } else {
      EXPECT_EQ(got, "") << tc.what;
    }
  }

  // A kept-alive connection is closed without a word once idle past its limit.
  RawClient c(srv.port());
  ASSERT_TRUE(c.send("GET /first HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(c.read());
  auto [got, took] = readUntilClosed(c);
  EXPECT_EQ(got, "");
  EXPECT_LT(took, 8s);
}

// The head's allowance is counted from its first byte and not renewed by each further one.
TEST(HttpServer, AHeadTrickledInIsCutAtItsDeadline) {
  RunningServer srv(echo, 2, kShortWaits);
  RawClient c(srv.port());
  const std::string head = "GET /trickle HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(200, 'p');
  const auto start = std::chrono::steady_clock::now();
  bool cut = false;
  for (char ch : head) {  // 200 bytes at one per 50 ms would last 10 s
    if (!c.send(std::string(1, ch))) {
      cut = true;
      break;
    }
    pollfd p{c.fd(), POLLIN, 0};
    if (::poll(&p, 1, 50) > 0) {
      cut = true;
      break;
    }
  }
  EXPECT_TRUE(cut);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
  auto [got, took] = readUntilClosed(c);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 408 ")) << got;
}

// Waits renew with progress, and nothing cuts a request whose handler is still at work.
TEST(HttpServer, CallersThatKeepGoingAndSlowHandlersAreNotCut) {
  RunningServer srv(
      [](Request& req, ResponseWriter& w) -> asio::awaitable<void> {
        if (req.path == "/slow-handler") co_await sleepOrCancel(req, 1500ms);
        co_await echo(req, w);
      },
      2, Limits{.headerTimeout = 1s, .bodyTimeout = 1s, .idleTimeout = 1s});
  RawClient c(srv.port());
  // A body in five pieces 300 ms apart, 1.2 s in all.
  ASSERT_TRUE(c.send("POST /pieces HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\n"));
  for (char ch : std::string("abcde")) {
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(c.send(std::string(1, ch)));
  }
  auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "abcde");
  // Requests 400 ms apart on the same connection, 1.2 s in all.
  for (int i = 0; i < 3; ++i) {
    std::this_thread::sleep_for(400ms);
    ASSERT_TRUE(c.send("GET /again HTTP/1.1\r\nHost: x\r\n\r\n")) << i;
    r = c.read();
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(r->status, 200);
  }
  // A handler that takes longer than every limit.
  ASSERT_TRUE(c.send("GET /slow-handler HTTP/1.1\r\nHost: x\r\n\r\n"));
  r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->header("X-Path"), "/slow-handler");
}

TEST(HttpServer, ServeAfterShutdownReturnsServerClosed) {
  Server s([](Request&, ResponseWriter&) -> asio::awaitable<void> { co_return; });
  EXPECT_TRUE(s.shutdown(1s).ok());
  auto l = listenTCP("127.0.0.1:0");
  ASSERT_TRUE(l);
  EXPECT_TRUE(is(s.serve(std::move(*l)), ErrServerClosed));
}

TEST(HttpListener, ListenErrorsReadLikeTheSystemsOwn) {
  auto taken = listenTCP("127.0.0.1:0");
  ASSERT_TRUE(taken);
  const std::string takenAddr = taken->address();
  struct Case {
    std::string address, error;
  } cases[] = {
      {takenAddr, "listen tcp " + takenAddr + ": bind: address already in use"},
      {"::1:11234", "listen tcp ::1:11234: address ::1:11234: too many colons in address"},
      {"127.0.0.1:-1", "listen tcp 127.0.0.1:-1: address -1: invalid port"},
      {"127.0.0.1:65536", "listen tcp 127.0.0.1:65536: address 65536: invalid port"},
      {"127.0.0.1:4294967297", "listen tcp 127.0.0.1:4294967297: address 4294967297: invalid port"},
      {"127.0.0.1", "listen tcp 127.0.0.1: address 127.0.0.1: missing port in address"},
      {"name.invalid:80", "listen tcp name.invalid:80: lookup name.invalid: no such host"},
  };
  for (const auto& tc : cases) {
    auto l = listenTCP(tc.address);
    ASSERT_FALSE(l) << tc.address;
    EXPECT_EQ(l.error().text(), tc.error);
  }
}

TEST(HttpListener, AddressesAndFamilies) {
  auto v4 = listenTCP("127.0.0.1:0");
  ASSERT_TRUE(v4);
  EXPECT_TRUE(v4->address().starts_with("127.0.0.1:"));
  EXPECT_NE(v4->address(), "127.0.0.1:0");

  auto named = listenTCP("localhost:0");
  ASSERT_TRUE(named) << named.error().text();
  EXPECT_TRUE(named->address().starts_with("127.0.0.1:"));

  auto v6 = listenTCP("[::1]:0");
  if (!v6) GTEST_SKIP() << "no IPv6 loopback here: " << v6.error().text();
  EXPECT_TRUE(v6->address().starts_with("[::1]:")) << v6->address();
}

TEST(HttpListener, AdoptRefusesWhatIsNotAListeningStreamSocket) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  ::close(p[1]);
  auto r = adoptListener(p[0]);  // takes ownership of p[0] also on failure
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "getsockopt: socket operation on non-socket");
  EXPECT_EQ(::fcntl(p[0], F_GETFD), -1);  // closed

  int unbound = ::socket(AF_INET, SOCK_STREAM, 0);
  r = adoptListener(unbound);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "socket is not listening");

  int dgram = ::socket(AF_INET, SOCK_DGRAM, 0);
  r = adoptListener(dgram);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "socket is not a stream socket");
}

TEST(HttpListener, AdoptedUnixSocketServes) {
  const std::string path = (std::filesystem::temp_directory_path() /
                            ("kap-http-" + std::to_string(::getpid()) + ".sock"))
                               .string();
  ::unlink(path.c_str());
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 16), 0);
  auto l = adoptListener(fd);
  ASSERT_TRUE(l) << l.error().text();
  EXPECT_EQ(l->address(), path);

  Server s(echo, 1);
  auto result = std::async(std::launch::async,
                           [&, l = std::move(*l)]() mutable { return s.serve(std::move(l)); });
  {
    RawClient c(path);
    ASSERT_TRUE(c.connected());
    ASSERT_TRUE(c.send("POST /unix HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nhi"));
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->header("X-Path"), "/unix");
    EXPECT_EQ(r->body, "hi");
  }
  EXPECT_TRUE(s.shutdown(5s).ok());
  EXPECT_TRUE(is(result.get(), ErrServerClosed));
  ::unlink(path.c_str());
}

}  // namespace
}  // namespace kap::http
