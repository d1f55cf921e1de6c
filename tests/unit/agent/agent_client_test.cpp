// The agent bridge against real Unix sockets: the line protocol, connection errors, deadlines,
// cancellation, the pool's reuse rules and descriptor hygiene.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <future>
#include <thread>

#include "proxy/agent/agent.h"
#include "proxy/agent/agent_connection.h"
#include "proxy/agent/connection_pool.h"
#include "test_agent_server.h"
#include "tests/support/temp_dir.h"

namespace kap::agent {

namespace asio = boost::asio;

namespace {

using namespace std::chrono_literals;
using testing::Action;
using testing::eventually;
using testing::openFdCount;
using testing::TestAgent;
using Reply = Result<std::optional<json::Object>>;

// Runs one coroutine to completion on a fresh io_context.
template <typename T>
T await(asio::awaitable<T> a) {
  // The context lives only for this call, yet pooled connections outlive it. Two calls in a row
  // through one client therefore run on two different contexts, and a test that expects a single
  // accept also checks that a connection moves from a finished context to a new one.
  asio::io_context io;
  auto fut = asio::co_spawn(io, std::move(a), asio::use_future);
  io.run();
  // run() returns once the coroutine has finished and no work is left, so get() does not block
  // here. An exception thrown inside the coroutine is rethrown from it and fails the test.
  return fut.get();
}

using kap::testing::TempDir;

// The newline is added here because the agent protocol ends each reply with one. Tests that need a
// reply without it, or with several lines, build the Action themselves.
Action reply(std::string line) { return Action{std::move(line) + "\n"}; }

const json::Value* member(const json::Object& o, std::string_view k) { return json::find(o, k); }

// Blocks the calling thread until the exchange has ended. Tests that must act during an exchange,
// for example to cancel it, do so from a second thread started beforehand.
Reply execute(AgentClient& c, http::ContextPtr ctx, std::vector<std::string> cmd,
              json::Object params = {}) {
  return await(c.ExecuteCommand(std::move(ctx), std::move(cmd), std::move(params)));
}

// Each client gets a pool of its own, so idle counts start at zero and are not affected by an
// earlier client on the same path.
std::shared_ptr<AgentClient> clientFor(const std::string& path, PoolOptions opts = {}) {
  return NewAgentClient(NewConnectionPool(path, opts));
}

// ---------------------------------------------------------------------------------------------
// The request line and the reply line.

TEST(AgentWire, RequestLineIsCompactOrderedAndEscaped) {
  struct Case {
    const char* name;
    RPCRequest req;
    std::string want;
  };
  // Parameters are given out of order on purpose, as the expected text has keys sorted at every
  // depth. With the repeated key, "mallory" comes first and "alice" last, so only "alice" is
  // written. Numbers are doubles in their shortest form: 1.0 becomes 1 and 1e21 becomes 1e+21.
  std::vector<Case> cases = {
      {"params sorted, command first",
       {{"malware", "read"}, {{"user", "alice"}, {"path", "/home/alice/x"}}},
       R"({"command":["malware","read"],"params":{"path":"/home/alice/x","user":"alice"}})"},
      {"html characters escaped",
       {{"uam", "add"}, {{"note", "<a href='x'>&</a>"}}},
       R"({"command":["uam","add"],"params":{"note":"\u003ca href='x'\u003e\u0026\u003c/a\u003e"}})"},
      {"repeated key: the last one counts",
       {{"config", "show"}, {{"user", "mallory"}, {"b", 1.0}, {"user", "alice"}}},
       R"({"command":["config","show"],"params":{"b":1,"user":"alice"}})"},
      {"nested objects sorted, numbers as doubles",
       {{"x"}, {{"o", json::Object{{"z", 1e21}, {"a", 0.5}}}, {"n", json::Value()}}},
       R"({"command":["x"],"params":{"n":null,"o":{"a":0.5,"z":1e+21}}})"},
      {"negative zero written as 0",
       {{"x"}, {{"z", -0.0}, {"l", json::Array{-0.0, json::Object{{"k", -0.0}}}}}},
       R"({"command":["x"],"params":{"l":[0,{"k":0}],"z":0}})"},
      {"no params",
       {{"get-package-versions"}, {}},
       R"({"command":["get-package-versions"],"params":{}})"},
  };
  for (const auto& c : cases) {
    auto got = encodeRequest(c.req);
    ASSERT_TRUE(got) << c.name << ": " << got.error().text();
    EXPECT_EQ(*got, c.want) << c.name;
  }

  // JSON has no spelling for NaN, so encoding has to fail instead of writing a line the agent
  // could not parse. The value sits inside an array to show that the check reaches nested values.
  auto nan = encodeRequest({{"x"}, {{"v", json::Array{std::nan("")}}}});
  ASSERT_FALSE(nan);
  EXPECT_TRUE(is(nan.error(), ErrMarshalRequest));
  EXPECT_TRUE(nan.error().text().starts_with("failed to marshal request: ")) << nan.error().text();
}

TEST(AgentWire, ReplyMustBeOneObjectOrNull) {
  struct Case {
    std::string line;
    // Null is kept apart from Bad because it decodes successfully, to an empty optional, while Bad
    // is an error. Callers have to test both layers before they use the object.
    enum { Object, Null, Bad } want;
  };
  // Spaces around the object and a carriage return before the newline are accepted. An empty line
  // is not a null reply: it holds no value at all and is refused like any other malformed text.
  std::vector<Case> cases = {
      {"{\"a\":1}\n", Case::Object},
      {"  {\"a\":{\"b\":[1,2]}}  \r\n", Case::Object},
      {"null\n", Case::Null},
      {"[1,2]\n", Case::Bad},
      {"\"text\"\n", Case::Bad},
      {"42\n", Case::Bad},
      {"true\n", Case::Bad},
      {"not json\n", Case::Bad},
      {"{\"a\":1} {\"b\":2}\n", Case::Bad},  // two values on one line
      {"{\"a\":1}x\n", Case::Bad},
      {"\n", Case::Bad},
      {"{\"a\":\n", Case::Bad},  // cut short
  };
  for (const auto& c : cases) {
    auto got = decodeReply(c.line);
    switch (c.want) {
      case Case::Object:
        // The first test is for a decoding error, the second for a null reply. Both have to pass
        // before there is an object to read.
        ASSERT_TRUE(got && got->has_value()) << c.line;
        break;
      case Case::Null:
        ASSERT_TRUE(got) << c.line;
        EXPECT_FALSE(got->has_value()) << c.line;
        break;
      case Case::Bad:
        ASSERT_FALSE(got) << c.line;
        EXPECT_TRUE(is(got.error(), ErrUnmarshalResponse)) << c.line;
        EXPECT_TRUE(got.error().text().starts_with("failed to unmarshal response: "))
            << got.error().text();
        break;
    }
  }
}

// The whole error text of a refused reply, as it reaches the log after "agent is unreachable: ".
TEST(AgentWire, RefusedReplyTexts) {
  struct Case {
    std::string line;
    std::string text;
  };
  // Whole texts are compared here, not prefixes, so a changed wording fails the test. A second
  // object and a stray letter give the same message, because whatever follows the first complete
  // value is refused without being parsed.
  const std::vector<Case> cases = {
      {"{\"a\":1} {\"b\":2}\n",
       "failed to unmarshal response: invalid character after top-level value"},
      {"{\"a\":1}x\n", "failed to unmarshal response: invalid character after top-level value"},
      {"[1,2]\n", "failed to unmarshal response: cannot decode array into an object"},
  };
  for (const auto& c : cases) {
    auto got = decodeReply(c.line);
    ASSERT_FALSE(got) << c.line;
    EXPECT_EQ(got.error().text(), c.text) << c.line;
  }
}

// ---------------------------------------------------------------------------------------------
// Connecting.

TEST(AgentConnect, ErrorsNameTheCause) {
  TempDir dir;
  const std::string missing = dir / "missing.sock";
  const std::string regular = dir / "regular";
  std::ofstream(regular) << "x";
  // Bound but never listening: every connect is refused.
  const std::string refusing = dir / "refusing.sock";
  int bound = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The copy stops one byte short of the array, and addr was zeroed above, so the path stays
  // null-terminated even if it fills the field.
  std::strncpy(addr.sun_path, refusing.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(bound, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  struct Case {
    std::string path;
    std::string prefix;
  };
  // The last name has 200 characters, more than sun_path can hold, so it cannot be put into a
  // socket address at all. Its expected prefix stops before the path, while the other three
  // include it.
  std::vector<Case> cases = {
      {missing, "unix socket " + missing + " does not exist: "},
      {regular, "failed to connect to unix socket " + regular + ": "},
      {refusing, "failed to connect to unix socket " + refusing + ": "},
      {dir / std::string(200, 'x'), "failed to connect to unix socket "},
  };
  // Counted after the bound socket was opened, so that descriptor is part of the baseline. The
  // comparison after the loop has to come before it is closed, or the numbers would differ by one.
  int fds = openFdCount();
  for (const auto& c : cases) {
    // The same path is tried twice, first directly and then through a client. The direct error
    // text becomes the expected tail of the client's error, which shows that the client only puts
    // its own prefix in front.
    auto got = await(newAgentConnection(c.path, 10s));
    ASSERT_FALSE(got) << c.path;
    EXPECT_TRUE(got.error().text().starts_with(c.prefix)) << got.error().text();
    EXPECT_TRUE(got.error().unwrap()) << "the system error stays reachable";

    // Through the client: the creation error, not wrapped as an unreachable agent.
    auto client = clientFor(c.path);
    auto r = execute(*client, http::Context::make(), {"config", "show"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "failed to create new connection: " + got.error().text());
    // A connection that could not be made is a different failure from an exchange that broke. Code
    // that tests for ErrAgentUnreachable must not match here.
    EXPECT_FALSE(is(r.error(), ErrAgentUnreachable));
    EXPECT_EQ(client->pool()->idleCount(), 0u);
  }
  EXPECT_EQ(openFdCount(), fds);
  ::close(bound);
}

TEST(AgentConnect, PermissionDeniedIsItsOwnError) {
  TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  TestAgent agent(dir / "agent.sock", [](const std::string&, int) { return reply("{}"); });
  // Connecting to a Unix socket needs write permission on its file. With mode 0 an ordinary user
  // is refused although the agent is listening, and the directory was opened to others above so
  // that the path itself can still be reached.
  ASSERT_EQ(::chmod(agent.path().c_str(), 0), 0);
  const std::string want = "permission denied for unix socket " + agent.path() + ": ";

  // Returns a plain bool instead of using test macros, because it may run in a forked child, where
  // a recorded failure would never reach the parent's test report. The child turns the result into
  // its exit status.
  auto check = [&]() -> bool {
    auto got = await(newAgentConnection(agent.path(), 10s));
    return !got && got.error().text().starts_with(want);
  };
  if (::geteuid() != 0) {
    EXPECT_TRUE(check());
    return;
  }
  // Root ignores file modes: try as an unprivileged user in a child process.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child must leave through _exit. A normal return would carry on running the tests in a
  // second process and would run the destructors of the agent and the temporary directory that the
  // parent still uses.
  if (pid == 0) {
    // The group is changed first, since after setuid the process no longer has the right to change
    // it. Status 3 means that privileges could not be dropped, which the parent reports as a skip;
    // 0 and 1 carry the result of the check.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    ::_exit(check() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 3) GTEST_SKIP() << "cannot drop privileges here";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "expected an error starting with: " << want;
}

// An agent that does not accept in time: its backlog is full, so the connect waits until the
// connection time limit, which no request deadline shortens or lengthens.
TEST(AgentConnect, AgentThatDoesNotAcceptTimesOut) {
  TempDir dir;
  const std::string path = dir / "busy.sock";
  int lfd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(lfd, 0), 0);
  // These connections are never accepted and stay open for the whole test. Closing one early could
  // make room in the queue and let the client's connect succeed.
  std::vector<int> fillers;
  for (int i = 0; i < 64; ++i) {
    // Non-blocking, so that the connect which finds the queue full fails at once and ends the
    // loop. A blocking socket would wait there forever, as nobody accepts.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      break;
    }
    fillers.push_back(fd);
  }
  // If all 64 connects succeeded, the queue still had room, and the timeout checked below would
  // not be tested.
  ASSERT_LT(fillers.size(), 64u) << "the backlog never filled";

  int fds = openFdCount();
  PoolOptions opts;
  // The context carries no deadline, so this limit alone ends the wait. The count of open
  // descriptors afterwards shows that the socket of the abandoned connect was closed.
  opts.connectTimeout = 200ms;
  auto client = clientFor(path, opts);
  auto r = execute(*client, http::Context::make(), {"config", "show"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "failed to create new connection: failed to connect to unix socket " +
                                  path + ": dial unix " + path + ": connect: i/o timeout");
  EXPECT_EQ(openFdCount(), fds);
  for (int fd : fillers) ::close(fd);
  ::close(lfd);
}

// ---------------------------------------------------------------------------------------------
// Exchanges.

TEST(AgentClientTest, ExchangeSendsOneLineAndReturnsTheReply) {
  TempDir dir;
  TestAgent agent(dir / "agent.sock", [](const std::string&, int) {
    return reply(R"({"result":"success","data":{"n":1.5,"list":[1,"a",null]}})");
  });
  auto client = clientFor(agent.path());
  auto r = execute(*client, http::Context::make(), {"malware", "read"},
                   {{"user", "alice"}, {"path", "/home/alice/a<b"}});
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_TRUE(r->has_value());
  // The first star unwraps the Result and the second the optional. Both were asserted just above,
  // and the reference is valid only as long as r is.
  const json::Object& o = **r;
  EXPECT_EQ(member(o, "result")->asString(), "success");
  EXPECT_EQ(member(member(o, "data")->asObject(), "n")->asDouble(), 1.5);
  ASSERT_EQ(agent.lines().size(), 1u);
  EXPECT_EQ(
      agent.lines()[0],
      R"({"command":["malware","read"],"params":{"path":"/home/alice/a\u003cb","user":"alice"}})");
  // After a complete exchange the connection is back in the pool by the time the call returns, so
  // the count can be checked without waiting.
  EXPECT_EQ(client->pool()->idleCount(), 1u);
}

TEST(AgentClientTest, NullReplyIsNoMapAndNoError) {
  TempDir dir;
  TestAgent agent(dir / "agent.sock", [](const std::string&, int) { return reply("null"); });
  auto client = clientFor(agent.path());
  auto r = execute(*client, http::Context::make(), {"config", "show"});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_FALSE(r->has_value());
  EXPECT_EQ(client->pool()->idleCount(), 1u) << "a null reply is a complete exchange";
}

// Every failed exchange: ErrAgentUnreachable with the cause as text, the connection closed and
// never reused, and no descriptor left behind.
TEST(AgentClientTest, FailedExchangesCloseTheirConnection) {
  struct Case {
    const char* name;
    Action first;
    std::string wantText;  // the error text must start with it
  };
  std::vector<Case> cases = {
      {"closed without answer", Action{"", 0, true},
       "agent is unreachable: broken connection: EOF"},
      {"died mid-reply", Action{R"({"result":"succ)", 0, true},
       "agent is unreachable: broken connection: EOF"},
      {"not JSON", reply("garbage"), "agent is unreachable: failed to unmarshal response: "},
      {"JSON array", reply("[1,2,3]"), "agent is unreachable: failed to unmarshal response: "},
      {"JSON string", reply("\"ok\""), "agent is unreachable: failed to unmarshal response: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // The baseline is taken before the inner block and compared after it, when the agent and the
    // client are gone. Only a descriptor that outlives both can make the two counts differ.
    int fds = openFdCount();
    {
      TestAgent agent(dir / "agent.sock", [&](const std::string&, int conn) {
        // conn numbers the accepted connections from 0. Only the first one misbehaves, so the
        // second request can succeed only on a new connection; if the broken one were reused, the
        // accept count would stay at 1.
        return conn == 0 ? c.first : reply(R"({"ok":true})");
      });
      auto client = clientFor(agent.path());
      auto r = execute(*client, http::Context::make(), {"config", "show"});
      ASSERT_FALSE(r);
      EXPECT_TRUE(is(r.error(), ErrAgentUnreachable));
      EXPECT_TRUE(r.error().text().starts_with(c.wantText)) << r.error().text();
      EXPECT_EQ(client->pool()->idleCount(), 0u);

      // The next request gets a new connection and succeeds.
      auto again = execute(*client, http::Context::make(), {"config", "show"});
      ASSERT_TRUE(again) << again.error().text();
      EXPECT_EQ(agent.accepts(), 2);
    }
    EXPECT_EQ(openFdCount(), fds);
  }
}

TEST(AgentClientTest, SecondLineStaysForTheNextRequest) {
  TempDir dir;
  int n = 0;
  TestAgent agent(dir / "agent.sock", [&](const std::string&, int) {
    return ++n == 1 ? Action{"{\"line\":1}\n{\"line\":2}\n"} : reply(R"({"line":3})");
  });
  auto client = clientFor(agent.path());
  std::vector<double> seen;
  for (int i = 0; i < 3; ++i) {
    auto r = execute(*client, http::Context::make(), {"config", "show"});
    ASSERT_TRUE(r && r->has_value()) << (r ? "null" : r.error().text());
    seen.push_back(member(**r, "line")->asDouble());
  }
  EXPECT_EQ(seen, (std::vector<double>{1, 2, 3}));
  EXPECT_EQ(agent.accepts(), 1);
}

TEST(AgentClientTest, LongRepliesAreReadWhole) {
  for (size_t size : {size_t{100000}, size_t{4} << 20}) {
    TempDir dir;
    std::string filler(size - 16, 'x');
    TestAgent agent(dir / "agent.sock", [&](const std::string&, int) {
      return reply(R"({"filler":")" + filler + "\"}");
    });
    auto client = clientFor(agent.path());
    for (int i = 0; i < 2; ++i) {  // twice: the buffer is left clean for the next reply
      auto r = execute(*client, http::Context::make(), {"config", "show"});
      ASSERT_TRUE(r && r->has_value()) << (r ? "null" : r.error().text());
      EXPECT_EQ(member(**r, "filler")->asString().size(), filler.size());
    }
    EXPECT_EQ(agent.accepts(), 1);
  }
}

TEST(AgentClientTest, LongRequestsAreWrittenWhole) {
  // Far beyond a Unix socket's send buffer: the line leaves in several writes.
  TempDir dir;
  std::string filler(3 << 20, 'y');
  // A letter that depends on the position is set every 4093 bytes: 'a' at 0, 'l' at 4093
  // (remainder 11), 'w' at 8186 (remainder 22). The stride does not line up with power-of-two
  // blocks, so a chunk lost, repeated or swapped between writes changes the text and not only its
  // length.
  for (size_t i = 0; i < filler.size(); i += 4093) filler[i] = static_cast<char>('a' + i % 26);
  // Atomic because the agent's handler writes it while the test thread is blocked inside the
  // exchange.
  std::atomic<size_t> seenLength{0};
  TestAgent agent(dir / "agent.sock", [&](const std::string& line, int) {
    auto v = json::parseFirst(line);
    const json::Value* f = nullptr;
    if (v && v->isObject()) {
      if (const json::Value* params = json::find(v->asObject(), "params")) {
        if (params->isObject()) f = json::find(params->asObject(), "filler");
      }
    }
    // Stores 0 unless the whole text matches, so one number reports both content and length. It is
    // set before the reply goes out, so the test sees the new value once its call has returned.
    seenLength = f && f->isString() && f->asString() == filler ? f->asString().size() : 0;
    return reply(R"({"ok":true})");
  });
  auto client = clientFor(agent.path());
  for (int i = 0; i < 2; ++i) {
    json::Object params;
    params.emplace_back("filler", json::Value(filler));
    auto r = execute(*client, http::Context::make(), {"config", "show"}, std::move(params));
    ASSERT_TRUE(r && r->has_value()) << (r ? "null" : r.error().text());
    EXPECT_EQ(seenLength.load(), filler.size());
  }
  EXPECT_EQ(agent.accepts(), 1);
}

// ---------------------------------------------------------------------------------------------
// Deadlines and cancellation.

TEST(AgentClientTest, RequestDeadlineBoundsTheWaitForAReply) {
  TempDir dir;
  int fds = openFdCount();
  {
    TestAgent agent(dir / "agent.sock", [](const std::string&, int) {
      // The last flag makes the agent take the request and stay silent with the connection open.
      // The read then has nothing to end it but the deadline.
      return Action{"", 0, false, true};
    });
    auto client = clientFor(agent.path());
    auto ctx = http::Context::make()->withDeadline(std::chrono::steady_clock::now() + 100ms);
    auto r = execute(*client, ctx, {"config", "show"});
    ASSERT_FALSE(r);
    EXPECT_TRUE(is(r.error(), ErrAgentUnreachable));
    EXPECT_EQ(r.error().text(), "agent is unreachable: broken connection: read unix " +
                                    agent.path() + ": i/o timeout");
    // The agent notices the close on its own thread, a little after the client has returned, so
    // the test polls for it. The idle count belongs to the client's side and needs no wait.
    EXPECT_TRUE(eventually([&] { return agent.closedByPeer() == 1; }));
    EXPECT_EQ(client->pool()->idleCount(), 0u);
  }
  EXPECT_EQ(openFdCount(), fds);
}

TEST(AgentClientTest, DefaultDeadlineAppliesWhenTheRequestHasNone) {
  TempDir dir;
  TestAgent agent(dir / "agent.sock", [](const std::string&, int) {
    return Action{"", 0, false, true};
  });
  PoolOptions opts;
  opts.defaultDeadline = 150ms;  // the service's is 60 s
  auto client = clientFor(agent.path(), opts);
  auto r = execute(*client, http::Context::make(), {"config", "show"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().ends_with(": i/o timeout")) << r.error().text();
}

TEST(AgentClientTest, PassedDeadlineFailsBeforeTakingAConnection) {
  TempDir dir;
  TestAgent agent(dir / "agent.sock", [](const std::string&, int) { return reply("{}"); });
  auto client = clientFor(agent.path());
  // The deadline is the current moment, so it has passed by the time the command runs. The error
  // is the context's own, not ErrAgentUnreachable, and zero accepts show that no connection was
  // opened for a request that could not use it.
  auto r = execute(*client, http::Context::make()->withDeadline(std::chrono::steady_clock::now()),
                   {"config", "show"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), http::ErrDeadlineExceeded)) << r.error().text();
  EXPECT_EQ(agent.accepts(), 0);
}

// A caller who goes away once the exchange has begun does not cut it short: the agent's answer is
// read, and the connection, still in step with the agent, goes back to the pool.
TEST(AgentClientTest, CancellationDuringTheExchangeLetsItFinishOnTheSameConnection) {
  TempDir dir;
  int fds = openFdCount();
  {
    TestAgent agent(dir / "agent.sock", [](const std::string& line, int) {
      // The agent decides by the text of the request, so one connection can serve quick and slow
      // commands. The 300 ms delay leaves time for the cancellation to arrive while the answer is
      // still outstanding.
      if (line.find("slow") != std::string::npos) return Action{"{\"slow\":true}\n", 300};
      return reply(R"({"ok":true})");
    });
    auto client = clientFor(agent.path());
    ASSERT_TRUE(execute(*client, http::Context::make(), {"fast"}));  // one idle connection
    ASSERT_EQ(client->pool()->idleCount(), 1u);

    auto ctx = http::Context::make();
    // The two flags prove the order of events. The canceller reads returned after calling
    // cancel(), so if it is still false the cancellation came before the exchange had returned.
    // Without this check a slow canceller would let the test pass without testing anything.
    std::atomic<bool> returned{false}, cancelledFirst{false};
    std::thread canceller([&] {
      // The slow request is at the agent, which holds its answer for a while.
      if (eventually([&] { return agent.lines().size() == 2; })) {
        ctx->cancel();
        cancelledFirst = !returned.load();
      }
    });
    auto r = execute(*client, ctx, {"slow"});
    returned = true;
    canceller.join();
    ASSERT_TRUE(cancelledFirst.load()) << "the cancellation came after the exchange";
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_TRUE(r->has_value());
    EXPECT_NE(member(**r, "slow"), nullptr);
    EXPECT_EQ(client->pool()->idleCount(), 1u);
    EXPECT_EQ(agent.closedByPeer(), 0);

    // The next request reuses that connection and gets its own answer.
    auto next = execute(*client, http::Context::make(), {"fast"});
    ASSERT_TRUE(next) << next.error().text();
    EXPECT_NE(member(**next, "ok"), nullptr);
    EXPECT_EQ(agent.accepts(), 1);

    // A request whose context ended before the exchange gets the context's error and leaves the
    // idle list alone.
    auto gone = http::Context::make();
    gone->cancel();
    // The context is already cancelled, so the request ends before a line is sent. The agent still
    // has three lines, from the fast, the slow and the second fast request, and the idle
    // connection has not been used up.
    auto r2 = execute(*client, gone, {"fast"});
    ASSERT_FALSE(r2);
    EXPECT_TRUE(is(r2.error(), http::ErrCanceled));
    EXPECT_EQ(client->pool()->idleCount(), 1u);
    EXPECT_EQ(agent.accepts(), 1);
    EXPECT_EQ(agent.lines().size(), 3u);
  }
  EXPECT_EQ(openFdCount(), fds);
}

// A cancelled caller still has its deadline: an agent that never answers ends the exchange there,
// and the connection is closed.
TEST(AgentClientTest, CancelledCallerIsStillBoundByTheDeadline) {
  TempDir dir;
  TestAgent agent(dir / "agent.sock", [](const std::string&, int) {
    return Action{"", 0, false, true};
  });
  auto client = clientFor(agent.path());
  auto ctx = http::Context::make()->withDeadline(std::chrono::steady_clock::now() + 300ms);
  std::thread canceller([&] {
    // Waits until the request has reached the agent, so the cancellation falls inside the
    // exchange. Earlier, it would end the call with the context's error instead of the read
    // timeout expected below.
    eventually([&] { return agent.lines().size() == 1; });
    ctx->cancel();
  });
  auto r = execute(*client, ctx, {"config", "show"});
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "agent is unreachable: broken connection: read unix " + agent.path() + ": i/o timeout");
  EXPECT_TRUE(eventually([&] { return agent.closedByPeer() == 1; }));
  EXPECT_EQ(client->pool()->idleCount(), 0u);
}

// A cancellation that arrives after the exchange ended must not touch the pooled connection.
TEST(AgentClientTest, LateCancellationLeavesTheIdleConnectionUsable) {
  TempDir dir;
  TestAgent agent(dir / "agent.sock", [](const std::string&, int) { return reply("{}"); });
  auto client = clientFor(agent.path());
  auto ctx = http::Context::make();
  ASSERT_TRUE(execute(*client, ctx, {"a"}));
  // The context belongs to a request that has finished, while its connection is idle in the pool.
  // The single accept at the end shows that nothing tied to the old context closed that
  // connection.
  ctx->cancel();
  auto r = execute(*client, http::Context::make(), {"b"});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(agent.accepts(), 1);
}

TEST(AgentConnectionTest, TouchSetsDeadlinesAndLastUsed) {
  TempDir dir;
  TestAgent agent(dir / "agent.sock", [](const std::string&, int) { return reply("{}"); });
  auto c = await(newAgentConnection(agent.path(), 10s));
  ASSERT_TRUE(c) << c.error().text();

  // Touch reads the clock somewhere between the two samples, so the deadline has to lie between
  // before + 60s and after + 60s. This gives exact bounds without a guessed tolerance.
  auto before = std::chrono::steady_clock::now();
  (*c)->Touch(http::Context::make());
  auto after = std::chrono::steady_clock::now();
  EXPECT_GE((*c)->writeDeadline(), before + 60s);
  EXPECT_LE((*c)->writeDeadline(), after + 60s);
  EXPECT_EQ((*c)->readDeadline(), (*c)->writeDeadline());
  EXPECT_GE((*c)->lastUsed(), before);

  // A deadline from the context replaces the 60 s default and is taken over unchanged for both
  // directions, so equality can be tested instead of a range.
  auto d = std::chrono::steady_clock::now() + 1234ms;
  (*c)->Touch(http::Context::make()->withDeadline(d));
  EXPECT_EQ((*c)->writeDeadline(), d);
  EXPECT_EQ((*c)->readDeadline(), d);
  EXPECT_TRUE((*c)->IsValid());
  // Close returns an error value, and false means that there was none. The second call has to
  // report success as well.
  EXPECT_FALSE((*c)->Close());
  EXPECT_FALSE((*c)->Close()) << "closing twice is harmless";
}

// ---------------------------------------------------------------------------------------------
// The pool.

TEST(ConnectionPoolTest, ReusesWithinTheAgeLimitAndReplacesAfterIt) {
  TempDir dir;
  TestAgent agent(dir / "agent.sock", [](const std::string&, int) { return reply("{}"); });
  PoolOptions opts;
  // The first two requests follow each other well within 200 ms and share one connection. The 300
  // ms sleep then makes it too old, so the third request opens a second one and the first is
  // closed, leaving one idle.
  opts.maxIdle = 200ms;
  auto client = clientFor(agent.path(), opts);
  ASSERT_TRUE(execute(*client, http::Context::make(), {"a"}));
  ASSERT_TRUE(execute(*client, http::Context::make(), {"b"}));
  EXPECT_EQ(agent.accepts(), 1);

  std::this_thread::sleep_for(300ms);  // the idle connection outlives the limit
  ASSERT_TRUE(execute(*client, http::Context::make(), {"c"}));
  EXPECT_EQ(agent.accepts(), 2);
  EXPECT_TRUE(eventually([&] { return agent.closedByPeer() == 1; })) << "the old one is closed";
  EXPECT_EQ(client->pool()->idleCount(), 1u);
}

TEST(ConnectionPoolTest, ExchangeLongerThanTheAgeLimitSucceedsButIsNotKept) {
  TempDir dir;
  TestAgent agent(dir / "agent.sock", [](const std::string&, int) {
    return Action{"{\"slow\":true}\n", 300};
  });
  PoolOptions opts;
  // The answer takes 300 ms against a limit of 100 ms, so the connection is already too old when
  // the exchange ends. The age is therefore checked when a connection is given back as well as
  // when one is taken, and a late but complete reply is still a success.
  opts.maxIdle = 100ms;
  auto client = clientFor(agent.path(), opts);
  auto r = execute(*client, http::Context::make(), {"a"});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(client->pool()->idleCount(), 0u);
  EXPECT_TRUE(eventually([&] { return agent.closedByPeer() == 1; }));
}

TEST(ConnectionPoolTest, ClosedPoolRefusesAndDropsReturns) {
  TempDir dir;
  TestAgent agent(dir / "agent.sock", [](const std::string&, int) { return reply("{}"); });
  auto pool = NewConnectionPool(agent.path());
  auto client = NewAgentClient(pool);

  // Taken before the pool closes, so that the test owns a connection the pool cannot reach while
  // closing. Giving it back later has to close it instead of storing it.
  auto held = await(pool->GetConnection(http::Context::make()));
  ASSERT_TRUE(held);
  client->Close();
  client->Close();
  // Close was called twice, but the signal that the pool is done may be raised only once.
  EXPECT_EQ(pool->doneRaised(), 1);

  auto r = execute(*client, http::Context::make(), {"a"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), ErrPoolClosed));
  EXPECT_EQ(r.error().text(), "connection pool is closed");

  pool->ReleaseConnection(std::move(*held));
  EXPECT_EQ(pool->idleCount(), 0u);
  EXPECT_TRUE(eventually([&] { return agent.closedByPeer() == 1; }));
}

TEST(ConnectionPoolTest, HandleUsedConnectionKeepsOnlyHealthyOnes) {
  TempDir dir;
  TestAgent agent(dir / "agent.sock", [](const std::string&, int) { return reply("{}"); });
  auto pool = NewConnectionPool(agent.path());
  struct Case {
    bool reusable, succeeded;
    size_t idle;
  };
  // A connection is kept only if it is reusable and its exchange succeeded; either flag being
  // false closes it. The cases share one pool, so each has to start with no idle connection.
  for (Case c : {Case{true, true, 1}, Case{true, false, 0}, Case{false, true, 0}}) {
    auto conn = await(pool->GetConnection(http::Context::make()));
    ASSERT_TRUE(conn);
    pool->handleUsedConnection(std::move(*conn), c.reusable, c.succeeded);
    EXPECT_EQ(pool->idleCount(), c.idle) << c.reusable << c.succeeded;
    // Takes the stored connection out and lets the result go out of scope, so the next case counts
    // from zero again.
    if (c.idle) (void)await(pool->GetConnection(http::Context::make()));  // empty it again
  }
  pool->handleUsedConnection(nullptr, true, true);  // nothing for an absent connection
  EXPECT_EQ(pool->idleCount(), 0u);
}

// Takes `n` connections at once, runs one exchange on each (binding it to the running
// io_context), and gives them all back.
asio::awaitable<bool> useConnections(std::shared_ptr<ConnectionPool> pool, int n) {
  // All n connections are held before the first is given back, so the pool has to supply n
  // different ones. Releasing each after its exchange would let a single connection serve the
  // whole loop.
  std::vector<ConnectionPtr> held;
  for (int i = 0; i < n; ++i) {
    auto c = co_await pool->GetConnection(http::Context::make());
    if (!c) co_return false;
    held.push_back(std::move(*c));
  }
  bool ok = true;
  for (auto& c : held) {
    // The awaited call stands to the left of && ok, so it runs even after an earlier failure and
    // each connection still gets its exchange. writeLine returns an error value, hence the
    // negation.
    ok = !(co_await c->writeLine(R"({"command":["t"],"params":{}})")) && ok;
    ok = (co_await c->ReadAsJsonWithEndline()).has_value() && ok;
  }
  for (auto& c : held) pool->ReleaseConnection(std::move(c));
  co_return ok;
}

// Where the connection a request takes is registered.
enum class Bound { here, elsewhere, nowhere };
// The connection is handed out through the parameter and stays with the caller, so a later look
// cannot be given the same one. No exchange is run on it, so the binding seen is the one it had in
// the pool.
asio::awaitable<Bound> takeAndLook(std::shared_ptr<ConnectionPool> pool, ConnectionPtr& out) {
  auto c = co_await pool->GetConnection(http::Context::make());
  if (!c) co_return Bound::nowhere;
  out = std::move(*c);
  if (out->boundTo(co_await asio::this_coro::executor)) co_return Bound::here;
  co_return out->boundContext() ? Bound::elsewhere : Bound::nowhere;
}

template <typename T>
T runOn(asio::io_context& io, asio::awaitable<T> a) {
  auto fut = asio::co_spawn(io, std::move(a), asio::use_future);
  // A context that has run out of work stays stopped, and run() would return at once without
  // starting the coroutine. Restarting it lets one context serve several calls in a row.
  io.restart();
  io.run();
  return fut.get();
}

// Idle connections stay with the io_context they last ran on: a request there takes one of those
// even when many given back later ran elsewhere, and takes another one only when none is left.
TEST(ConnectionPoolTest, RequestsTakeConnectionsBoundToTheirOwnThread) {
  TempDir dir;
  TestAgent agent(dir / "agent.sock", [](const std::string&, int) { return reply("{}"); });
  auto pool = NewConnectionPool(agent.path());
  // Context b opens 7 connections, a then takes one of them, and b uses its remaining 6 and gives
  // them back last. That leaves 7 idle, 1 bound to a and 6 to b. A pool that simply handed out the
  // latest return would give a one of b's.
  asio::io_context a, b;
  ASSERT_TRUE(runOn(b, useConnections(pool, 7)));
  ASSERT_TRUE(runOn(a, useConnections(pool, 1)));  // one of b's moves over to a
  ASSERT_TRUE(runOn(b, useConnections(pool, 6)));  // b's own, given back after a's
  EXPECT_EQ(pool->idleCount(), 7u);

  // Declared outside the calls so that the connections stay out of the pool between them. The
  // first look takes the only one bound to a, so the second look from a has to get one still bound
  // to b.
  ConnectionPtr fromA, fromB, secondFromA;
  EXPECT_EQ(runOn(a, takeAndLook(pool, fromA)), Bound::here);
  EXPECT_EQ(runOn(b, takeAndLook(pool, fromB)), Bound::here);
  EXPECT_EQ(runOn(a, takeAndLook(pool, secondFromA)), Bound::elsewhere) << "a has none left";
  for (auto* c : {&fromA, &fromB, &secondFromA}) pool->ReleaseConnection(std::move(*c));
  // With everything back in the pool, a needs two but owns one. It takes over one of b's instead
  // of opening an eighth, so the accept count stays at 7.
  ASSERT_TRUE(runOn(a, useConnections(pool, 2)));  // its own, and one of b's that moves over
  EXPECT_EQ(pool->idleCount(), 7u);
  EXPECT_EQ(agent.accepts(), 7) << "no connection was opened for a thread of its own";
}

asio::awaitable<void> concurrentWorker(std::shared_ptr<AgentClient> client, int w, int count,
                                       std::atomic<int>& ok, std::atomic<int>& mismatched) {
  for (int i = 0; i < count; ++i) {
    // Unique over all workers and rounds, for example "3-7" for worker 3 in round 7. A reply given
    // to the wrong caller therefore carries a different tag.
    std::string tag = std::to_string(w) + "-" + std::to_string(i);
    std::vector<std::string> command{"t"};
    json::Object params;
    params.emplace_back("tag", tag);
    auto r = co_await client->ExecuteCommand(http::Context::make(), std::move(command),
                                             std::move(params));
    // Failed requests are not counted separately. They show up as an ok total below the expected
    // number.
    if (!r || !r->has_value()) continue;
    const auto& echo = member(**r, "echo")->asObject();
    if (member(member(echo, "params")->asObject(), "tag")->asString() == tag) {
      ok++;
    } else {
      mismatched++;
    }
  }
}

// Many requests at once on a multi-threaded io_context: every reply reaches its own caller, and
// the pool opens no more connections than requests ran at once.
TEST(ConnectionPoolTest, ConcurrentRequestsGetTheirOwnReplies) {
  TempDir dir;
  TestAgent agent(dir / "agent.sock", [](const std::string& line, int) {
    // The request line is itself a JSON object, so it can be placed in the reply as a value
    // without quoting. The 1 ms delay makes exchanges overlap.
    return Action{"{\"echo\":" + line + "}\n", 1};
  });
  auto client = clientFor(agent.path());
  asio::io_context io;
  constexpr int kWorkers = 16, kPerWorker = 20;
  std::atomic<int> ok{0}, mismatched{0};
  for (int w = 0; w < kWorkers; ++w) {
    // The workers are queued before any thread calls run(), so the context has work from the
    // start. Each run() returns once all workers have finished, and only then are the counters
    // read.
    asio::co_spawn(io, concurrentWorker(client, w, kPerWorker, ok, mismatched), asio::detached);
  }
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { io.run(); });
  for (auto& t : threads) t.join();
  // 16 workers with 20 requests each give 320. A worker waits for its reply before it sends again,
  // so at most 16 requests are open at once, which is why 16 is also the limit for connections.
  EXPECT_EQ(ok, kWorkers * kPerWorker);
  EXPECT_EQ(mismatched, 0);
  EXPECT_LE(agent.accepts(), kWorkers);
}

// ---------------------------------------------------------------------------------------------
// Against the stand-in agent daemon.

class AgentSimProcess {
 public:
  AgentSimProcess(const std::string& socketPath, std::vector<std::string> args) {
    // Carries the child's standard output to the parent, which uses it to learn when the daemon is
    // listening. Without that wait the first connect could come before the socket exists.
    int out[2];
    if (::pipe(out) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::close(out[0]);
      ::close(out[1]);
      std::vector<std::string> all = {AGENT_SIM_PATH, "--socket", socketPath};
      all.insert(all.end(), args.begin(), args.end());
      std::vector<char*> argv;
      // The pointers refer to the strings in all, which must not change any more from here on. The
      // null pointer added after the loop marks the end of the list for execv.
      for (auto& a : all) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    // Ready once it prints its listening line.
    std::string text;
    // The loop below reads one byte at a time up to the first newline. If the program cannot be
    // started, the child exits, the pipe reaches its end because the parent has closed its own
    // write end, and the loop stops with a text that does not match.
    char c;
    while (text.find('\n') == std::string::npos && ::read(out[0], &c, 1) == 1) text += c;
    ::close(out[0]);
    ready_ = text == "agent-sim listening on " + socketPath + "\n";
  }
  // Waiting after the signal reaps the child, so no process is left over. In the tests the
  // temporary directory is declared before the process and is therefore removed only after the
  // daemon has ended.
  ~AgentSimProcess() {
    ::kill(pid_, SIGTERM);
    int status;
    ::waitpid(pid_, &status, 0);
  }
  bool ready() const { return ready_; }

 private:
  pid_t pid_ = -1;
  bool ready_ = false;
};

TEST(AgentSimTest, MisbehaviourModesBecomeTheRightErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string want;  // "" for success
  };
  // A null reply and a 4 MiB reply both count as success. With --refuse the daemon still prints
  // its listening line, so ready() holds and the failure appears only when the client connects.
  std::vector<Case> cases = {
      {{}, ""},
      {{"--mode", "null"}, ""},
      {{"--mode", "close"}, "agent is unreachable: broken connection: EOF"},
      {{"--mode", "partial"}, "agent is unreachable: broken connection: EOF"},
      {{"--mode", "garbage"}, "agent is unreachable: failed to unmarshal response: "},
      {{"--mode", "non-object"}, "agent is unreachable: failed to unmarshal response: "},
      {{"--mode", "long", "--long-bytes", "4194304"}, ""},
      {{"--refuse"}, "failed to create new connection: failed to connect to unix socket "},
  };
  for (const auto& c : cases) {
    // Only the first and last arguments are shown, which is enough to tell the cases apart: the
    // long case reads "--mode 4194304" and the refusing one "--refuse --refuse".
    SCOPED_TRACE(c.args.empty() ? "default" : c.args[0] + " " + c.args.back());
    TempDir dir;
    AgentSimProcess sim(dir / "sim.sock", c.args);
    ASSERT_TRUE(sim.ready());
    auto client = clientFor(dir / "sim.sock");
    auto r = execute(*client, http::Context::make(), {"get-package-versions"});
    if (c.want.empty()) {
      EXPECT_TRUE(r) << r.error().text();
    } else {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().text().starts_with(c.want)) << r.error().text();
    }
  }
}

TEST(AgentSimTest, EchoShowsTheRequestAsReceived) {
  TempDir dir;
  // The two options are combined so that the first reply carries the request line back and is
  // followed by an extra line, which the second request then reads.
  AgentSimProcess sim(dir / "sim.sock", {"--echo-request", "--mode", "two-lines"});
  ASSERT_TRUE(sim.ready());
  auto client = clientFor(dir / "sim.sock");
  auto r = execute(*client, http::Context::make(), {"malware", "read"},
                   {{"user", "alice"}, {"path", "/home/alice/<x>"}});
  ASSERT_TRUE(r && r->has_value());
  EXPECT_EQ(
      member(**r, "request_line")->asString(),
      R"({"command":["malware","read"],"params":{"path":"/home/alice/\u003cx\u003e","user":"alice"}})");
  // The extra line is the reply to the next request on the same connection.
  auto second = execute(*client, http::Context::make(), {"config", "show"});
  ASSERT_TRUE(second && second->has_value());
  EXPECT_NE(member(**second, "second_line"), nullptr);
}

}  // namespace
}  // namespace kap::agent
