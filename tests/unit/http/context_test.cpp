#include "common/http/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace kap::http {
namespace {

struct UserKey {
  using type = std::string;
};
struct OtherKey {
  using type = std::string;
};
struct CountKey {
  using type = int;
};

TEST(Context, EntriesAreTypedAndNewerOnesShadowOlder) {
  auto root = Context::make();
  EXPECT_EQ(root->value<UserKey>(), nullptr);
  auto a = root->withValue<UserKey>("alice");
  auto b = a->withValue<CountKey>(3)->withValue<UserKey>("bob");
  ASSERT_NE(b->value<UserKey>(), nullptr);
  EXPECT_EQ(*b->value<UserKey>(), "bob");
  EXPECT_EQ(*b->value<CountKey>(), 3);
  // Same value type, different tag: no collision.
  EXPECT_EQ(b->value<OtherKey>(), nullptr);
  // Parents are untouched.
  EXPECT_EQ(*a->value<UserKey>(), "alice");
  EXPECT_EQ(a->value<CountKey>(), nullptr);
  EXPECT_EQ(root->value<UserKey>(), nullptr);
}

TEST(Context, CancellationIsSharedAndRunsCallbacksOnce) {
  auto root = Context::make();
  auto child = root->withValue<CountKey>(1)->withDeadline(std::chrono::steady_clock::now());
  int runs = 0, late = 0, removed = 0;
  auto reg = child->onCancel([&] { ++runs; });
  {
    auto gone = root->onCancel([&] { ++removed; });
  }  // unregistered by its destructor
  EXPECT_FALSE(child->done());
  EXPECT_TRUE(child->err().ok());

  child->cancel();
  root->cancel(ErrDeadlineExceeded);  // too late: the first reason stays
  EXPECT_TRUE(root->done());
  EXPECT_TRUE(is(root->err(), ErrCanceled));
  EXPECT_EQ(root->err().text(), "context canceled");
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(removed, 0);

  // Registering after the fact runs at once.
  auto reg2 = root->onCancel([&] { ++late; });
  EXPECT_EQ(late, 1);
}

// Runs `start` with the tag it was set with.
struct FunctionWatcher final : Watcher {
  explicit FunctionWatcher(std::function<void(uint64_t)> f) : start(std::move(f)) {}
  void startWatching(uint64_t tag) override { start(tag); }
  std::function<void(uint64_t)> start;
};

TEST(Context, WatcherStartsOnceWhenCancellationIsFirstAskedAbout) {
  // Asking about cancellation, in either way, starts the watcher first; it runs once, and a
  // signal it raises at once is already seen by that same call.
  for (bool viaCallback : {false, true}) {
    SCOPED_TRACE(viaCallback ? "onCancel" : "done");
    auto root = Context::make();
    auto child = root->withValue<CountKey>(1);
    int started = 0, callbacks = 0;
    root->cancelState().setWatcher(std::make_shared<FunctionWatcher>([&](uint64_t tag) {
                                     EXPECT_EQ(tag, 7u);
                                     ++started;
                                     root->cancel();  // e.g. the client had already gone
                                   }),
                                   7);
    EXPECT_EQ(root->value<CountKey>(), nullptr);  // reading values asks nothing
    EXPECT_EQ(started, 0);
    if (viaCallback) {
      auto reg = child->onCancel([&] { ++callbacks; });
      EXPECT_EQ(callbacks, 1);
    } else {
      EXPECT_TRUE(child->done());
    }
    EXPECT_TRUE(child->done());
    EXPECT_EQ(started, 1);
  }

  // A watcher taken away before anyone asked never runs.
  auto ctx = Context::make();
  int started = 0;
  ctx->cancelState().setWatcher(std::make_shared<FunctionWatcher>([&](uint64_t) { ++started; }));
  ctx->cancelState().setWatcher(nullptr);
  EXPECT_FALSE(ctx->done());
  auto reg = ctx->onCancel([] {});
  EXPECT_EQ(started, 0);
}

TEST(Context, DerivedDeadlineNeverExtendsTheParents) {
  const auto now = std::chrono::steady_clock::now();
  auto root = Context::make();
  EXPECT_FALSE(root->deadline());
  auto near = root->withDeadline(now + std::chrono::seconds(1));
  auto far = near->withDeadline(now + std::chrono::seconds(60));
  auto nearer = far->withDeadline(now + std::chrono::milliseconds(10));
  EXPECT_EQ(*near->deadline(), now + std::chrono::seconds(1));
  EXPECT_EQ(*far->deadline(), now + std::chrono::seconds(1));
  EXPECT_EQ(*nearer->deadline(), now + std::chrono::milliseconds(10));
}

TEST(Context, ConcurrentCancelRunsEachCallbackExactlyOnce) {
  auto ctx = Context::make();
  std::atomic<int> runs{0};
  std::vector<CancelState::Registration> regs;
  for (int i = 0; i < 50; ++i) regs.push_back(ctx->onCancel([&] { ++runs; }));
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([&] { ctx->cancel(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(runs.load(), 50);
}

}  // namespace
}  // namespace kap::http
