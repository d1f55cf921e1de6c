// The pool's caps against a real socket: connections in all and per token user, the order in
// which waiting requests get in, requests that stop waiting (caller gone, deadline, pool closed,
// io_context gone), and waits resumed on the waiting request's own thread.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "proxy/agent/agent.h"
#include "proxy/agent/connection_pool.h"
#include "proxy/auth/claims.h"
#include "test_agent_server.h"
#include "tests/support/temp_dir.h"

namespace kap::agent {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using kap::testing::TempDir;
using testing::Action;
using testing::eventually;
using testing::TestAgent;
using Reply = Result<std::optional<json::Object>>;

// An io_context run by a thread of its own, as each worker of the service has.
class Loop {
 public:
  Loop() : guard_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}
  ~Loop() {
    io_.stop();
    thread_.join();
  }
  template <typename T>
  std::future<T> spawn(asio::awaitable<T> a) {
    return asio::co_spawn(io_, std::move(a), asio::use_future);
  }
  // Runs `f` on the loop's thread and waits for it.
  template <typename F>
  auto run(F f) {
    return asio::post(io_, asio::use_future(std::move(f))).get();
  }
  std::thread::id threadId() const { return thread_.get_id(); }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::thread thread_;
};

bool ready(const std::future<Reply>& f) { return f.wait_for(0s) == std::future_status::ready; }

// The agent's view: how many requests it was working on at once, in all and per user ("user"
// parameter), each held for `holdMs`.
struct Busy {
  std::mutex mu;
  int now = 0, peak = 0;
  std::map<std::string, int> userNow, userPeak;
};

TestAgent::Script holding(Busy& b, int holdMs) {
  return [&b, holdMs](const std::string& line, int) {
    auto v = json::parseFirst(line);
    std::string user;
    if (v && v->isObject()) {
      if (const json::Value* p = json::find(v->asObject(), "params"); p && p->isObject()) {
        if (const json::Value* u = json::find(p->asObject(), "user"); u && u->isString()) {
          user = u->asString();
        }
      }
    }
    {
      std::lock_guard lk(b.mu);
      b.peak = std::max(b.peak, ++b.now);
      b.userPeak[user] = std::max(b.userPeak[user], ++b.userNow[user]);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(holdMs));
    {
      std::lock_guard lk(b.mu);
      --b.now;
      --b.userNow[user];
    }
    return Action{"{\"ok\":true}\n"};
  };
}

http::ContextPtr asUser(const std::string& user, http::ContextPtr ctx = http::Context::make()) {
  auth::Claims c;
  c.Username = user;
  return auth::WithClaims(ctx, std::move(c));
}

asio::awaitable<Reply> command(std::shared_ptr<AgentClient> client, http::ContextPtr ctx,
                               std::string tag) {
  json::Object params;
  params.emplace_back("tag", std::move(tag));
  if (const auth::Claims* c = auth::ClaimsFromContext(*ctx)) {
    params.emplace_back("user", c->Username);
  }
  std::vector<std::string> words{"config", "show"};
  co_return co_await client->ExecuteCommand(std::move(ctx), std::move(words), std::move(params));
}

// Takes a connection and keeps it until the test gives it back.
asio::awaitable<ConnectionPtr> hold(std::shared_ptr<ConnectionPool> pool, std::string user) {
  auto c = co_await pool->GetConnection(http::Context::make(), std::move(user));
  if (!c) co_return nullptr;
  co_return std::move(*c);
}

std::string tagOf(const std::string& line) {
  auto v = json::parseFirst(line);
  return json::find(json::find(v->asObject(), "params")->asObject(), "tag")->asString();
}

TEST(PoolLimits, ConnectionsStayWithinTheCapAndWaitersGoInOrder) {
  TempDir dir;
  Busy busy;
  TestAgent agent(dir / "agent.sock", holding(busy, 50));
  auto client = NewAgentClient(agent.path(), {.maxConnections = 2, .maxPerUser = 8});
  Loop loop;
  std::vector<std::future<Reply>> replies;
  for (int i = 0; i < 6; ++i) {
    replies.push_back(loop.spawn(command(client, asUser("alice"), std::to_string(i))));
  }
  for (auto& r : replies) {
    Reply got = r.get();
    EXPECT_TRUE(got) << got.error().text();
  }
  EXPECT_EQ(agent.accepts(), 2);
  EXPECT_EQ(busy.peak, 2);
  EXPECT_EQ(client->pool()->openCount(), 2u);
  EXPECT_EQ(client->pool()->idleCount(), 2u);
  EXPECT_EQ(client->pool()->heldBy("alice"), 0u);

  // Two at a time, in the order the requests came.
  auto lines = agent.lines();
  ASSERT_EQ(lines.size(), 6u);
  for (size_t pair = 0; pair < 3; ++pair) {
    std::set<std::string> got = {tagOf(lines[2 * pair]), tagOf(lines[2 * pair + 1])};
    std::set<std::string> want = {std::to_string(2 * pair), std::to_string(2 * pair + 1)};
    EXPECT_EQ(got, want) << "pair " << pair;
  }
}

// alice holds her one connection and has a second request waiting, ahead of bob's: bob's is
// served at once, and hers gets in when her first connection comes back.
TEST(PoolLimits, AUserAtTheirShareDoesNotHoldUpOthers) {
  TempDir dir;
  Busy busy;
  TestAgent agent(dir / "agent.sock", holding(busy, 0));
  auto pool = NewConnectionPool(agent.path(), {.maxConnections = 4, .maxPerUser = 1});
  auto client = NewAgentClient(pool);
  Loop loop;
  ConnectionPtr first = loop.spawn(hold(pool, "alice")).get();
  ASSERT_TRUE(first);

  auto second = loop.spawn(command(client, asUser("alice"), "alice-2"));
  ASSERT_TRUE(eventually([&] { return pool->waitingCount() == 1; }));
  Reply bob = loop.spawn(command(client, asUser("bob"), "bob-1")).get();
  ASSERT_TRUE(bob) << bob.error().text();
  EXPECT_FALSE(ready(second));
  EXPECT_EQ(pool->heldBy("alice"), 1u);

  loop.run([&] { pool->ReleaseConnection(std::move(first)); });
  Reply got = second.get();
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(pool->waitingCount(), 0u);
  EXPECT_EQ(pool->heldBy("alice"), 0u);
  EXPECT_EQ(agent.accepts(), 2) << "alice's second request used her first connection";
}

// A request that stops waiting leaves the queue and sends nothing; the connection it waited for
// serves the next request.
TEST(PoolLimits, RequestsThatStopWaitingSendNothing) {
  struct Case {
    const char* name;
    std::string wantText;
  };
  for (const Case& c : {Case{"caller gone", "no free agent connection: context canceled"},
                        Case{"deadline", "no free agent connection: context deadline exceeded"},
                        Case{"pool closed", "connection pool is closed"}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Busy busy;
    TestAgent agent(dir / "agent.sock", holding(busy, 0));
    auto pool = NewConnectionPool(agent.path(), {.maxConnections = 1});
    auto client = NewAgentClient(pool);
    Loop loop;
    ConnectionPtr held = loop.spawn(hold(pool, "alice")).get();
    ASSERT_TRUE(held);

    auto ctx = std::string_view(c.name) == "deadline"
                   ? http::Context::make()->withDeadline(std::chrono::steady_clock::now() + 200ms)
                   : http::Context::make();
    auto waiting = loop.spawn(command(client, asUser("bob", ctx), "never"));
    ASSERT_TRUE(eventually([&] { return pool->waitingCount() == 1 || ready(waiting); }));
    if (std::string_view(c.name) == "caller gone") ctx->cancel();  // from another thread
    if (std::string_view(c.name) == "pool closed") client->Close();

    Reply r = waiting.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.wantText);
    EXPECT_EQ(is(r.error(), ErrNoFreeConnection), std::string_view(c.name) != "pool closed");
    EXPECT_EQ(pool->waitingCount(), 0u);
    EXPECT_EQ(pool->heldBy("bob"), 0u);

    loop.run([&] { pool->ReleaseConnection(std::move(held)); });
    if (std::string_view(c.name) != "pool closed") {
      Reply next = loop.spawn(command(client, asUser("carol"), "next")).get();
      ASSERT_TRUE(next) << next.error().text();
      EXPECT_EQ(agent.accepts(), 1);
    }
    auto lines = agent.lines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return tagOf(l) == "never"; }),
              0);
  }
}

// Whatever ends a connection ends its place: one dropped by its holder, one whose connection
// attempt failed, and one too old that is replaced.
TEST(PoolLimits, EveryEndOfAConnectionFreesItsPlace) {
  TempDir dir;
  Busy busy;
  TestAgent agent(dir / "agent.sock", holding(busy, 0));
  auto pool = NewConnectionPool(agent.path(), {.maxIdle = 100ms, .maxConnections = 1});
  auto client = NewAgentClient(pool);
  Loop loop;

  ConnectionPtr dropped = loop.spawn(hold(pool, "alice")).get();
  ASSERT_TRUE(dropped);
  auto waiting = loop.spawn(command(client, asUser("bob"), "after-drop"));
  ASSERT_TRUE(eventually([&] { return pool->waitingCount() == 1; }));
  loop.run([&] { dropped.reset(); });  // neither given back nor closed through the pool
  Reply r = waiting.get();
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(pool->openCount(), 1u);
  EXPECT_EQ(pool->heldBy("alice"), 0u);

  std::this_thread::sleep_for(200ms);  // the idle connection outlives the age limit
  r = loop.spawn(command(client, asUser("bob"), "after-age")).get();
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(agent.accepts(), 3);
  EXPECT_EQ(pool->openCount(), 1u);

  auto gone = NewAgentClient(dir / "missing.sock", {.maxConnections = 1});
  for (int i = 0; i < 2; ++i) {
    auto ctx = http::Context::make()->withDeadline(std::chrono::steady_clock::now() + 5s);
    Reply failed = loop.spawn(command(gone, ctx, "x")).get();
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().text().starts_with("failed to create new connection: "))
        << failed.error().text();
    EXPECT_EQ(gone->pool()->openCount(), 0u);
  }
}

// The connection comes back on one thread; the request that waited for it goes on on its own.
TEST(PoolLimits, AWaitingRequestResumesOnItsOwnThread) {
  TempDir dir;
  Busy busy;
  TestAgent agent(dir / "agent.sock", holding(busy, 0));
  auto pool = NewConnectionPool(agent.path(), {.maxConnections = 1});
  Loop a, b;
  ConnectionPtr held = a.spawn(hold(pool, "alice")).get();
  ASSERT_TRUE(held);

  auto resumedOn =
      b.spawn([](std::shared_ptr<ConnectionPool> pool) -> asio::awaitable<std::thread::id> {
        auto c = co_await pool->GetConnection(http::Context::make(), "bob");
        std::thread::id here = std::this_thread::get_id();
        if (c) pool->ReleaseConnection(std::move(*c));
        co_return here;
      }(pool));
  ASSERT_TRUE(eventually([&] { return pool->waitingCount() == 1; }));
  a.run([&] { pool->ReleaseConnection(std::move(held)); });
  EXPECT_EQ(resumedOn.get(), b.threadId());
}

// A request still waiting when its io_context goes away goes with it and leaves the queue.
TEST(PoolLimits, AWaitingRequestGoesWithItsIoContext) {
  TempDir dir;
  Busy busy;
  TestAgent agent(dir / "agent.sock", holding(busy, 0));
  auto pool = NewConnectionPool(agent.path(), {.maxConnections = 1});
  Loop loop;
  ConnectionPtr held = loop.spawn(hold(pool, "alice")).get();
  {
    asio::io_context io;
    auto wait = [](std::shared_ptr<ConnectionPool> pool) -> asio::awaitable<void> {
      co_await pool->GetConnection(http::Context::make(), "bob");
    };
    asio::co_spawn(io, wait(pool), asio::detached);
    io.poll();
    EXPECT_EQ(pool->waitingCount(), 1u);
  }
  EXPECT_EQ(pool->waitingCount(), 0u);
  loop.run([&] { pool->ReleaseConnection(std::move(held)); });
  EXPECT_EQ(pool->idleCount(), 1u);
}

// Many requests of three users from four threads at once: the agent never works on more than
// the caps allow, and every request is answered.
TEST(PoolLimits, ManyThreadsStayWithinBothCaps) {
  TempDir dir;
  Busy busy;
  TestAgent agent(dir / "agent.sock", holding(busy, 2));
  auto client = NewAgentClient(agent.path(), {.maxConnections = 3, .maxPerUser = 2});
  std::vector<std::unique_ptr<Loop>> loops;
  for (int i = 0; i < 4; ++i) loops.push_back(std::make_unique<Loop>());
  const std::vector<std::string> users = {"alice", "bob", "carol"};
  std::vector<std::future<Reply>> replies;
  for (int i = 0; i < 90; ++i) {
    replies.push_back(loops[i % loops.size()]->spawn(
        command(client, asUser(users[i % users.size()]), std::to_string(i))));
  }
  int ok = 0;
  for (auto& r : replies) ok += r.get() ? 1 : 0;
  EXPECT_EQ(ok, 90);
  EXPECT_LE(busy.peak, 3);
  for (const auto& [user, peak] : busy.userPeak) EXPECT_LE(peak, 2) << user;
  EXPECT_LE(client->pool()->openCount(), 3u);
  EXPECT_EQ(client->pool()->waitingCount(), 0u);
}

}  // namespace
}  // namespace kap::agent
