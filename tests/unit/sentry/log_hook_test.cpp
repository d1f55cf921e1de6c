#include "common/sentry/log_hook.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "../logger/child.h"
#include "common/json/json.h"
#include "common/sentry/hub.h"
#include "receiver.h"
#include "tests/support/temp_dir.h"

namespace kap::sentry {
namespace {

using namespace kap::logger;

using kap::testing::readFile;
using kap::testing::Receiver;
using kap::testing::runChild;
using kap::testing::TempDir;
using ::testing::HasSubstr;
using namespace std::chrono;

const json::Value& at(const json::Value& v, std::string_view key) {
  static const json::Value missing;
  if (!v.isObject()) return missing;
  const json::Value* m = json::find(v.asObject(), key);
  return m ? *m : missing;
}

// The event payloads the receiver got, in order.
std::vector<json::Value> reports(const Receiver& r) {
  std::vector<json::Value> out;
  for (const auto& req : r.requests()) {
    size_t n2 = req.body.find('\n', req.body.find('\n') + 1);
    auto v = json::parseFirst(req.body.substr(n2 + 1));
    EXPECT_TRUE(v.has_value());
    if (v) out.push_back(*v);
  }
  return out;
}

std::vector<std::string> crumbMessages(const json::Value& report) {
  std::vector<std::string> out;
  for (const auto& c : at(at(report, "breadcrumbs"), "values").asArray()) {
    out.push_back(at(c, "message").asString() + "/" + at(c, "level").asString());
  }
  return out;
}

class LogHookTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logPath = dir / "out.log";
    // Generous log sampling, so that every line the test writes reaches the file.
    out = CreateLogger(false, {logPath}, Level::Info, 100000, 100000);
    setBaseLog(out);
    setLog(out);
    auto c = Client::Create(Options{.dsn = receiver.dsn(),
                                    .environment = "test",
                                    .serverName = "h",
                                    .release = "r",
                                    .queueSize = 1000});
    ASSERT_TRUE(c.has_value());
    client = *c;
  }
  void TearDown() override { client->Close(); }

  // Points the hook options' tags path at a file with `content` (no file when nullopt).
  void useTags(std::optional<std::string> content, int64_t first = 0, int64_t thereafter = 0) {
    tagsPath = dir / "tags.json";
    if (content) std::ofstream(tagsPath) << *content;
    opts = LogHookOptions{.tagsPath = tagsPath, .firstN = first, .thereafter = thereafter};
  }

  std::shared_ptr<Logger> branch(nanoseconds window = minutes(10), int64_t first = 0,
                                 int64_t thereafter = 0) {
    LogHookOptions o = opts;
    o.samplePeriod = window;
    o.firstN = first;
    o.thereafter = thereafter;
    auto l = modifyToSentryLogger(out, client, o);
    EXPECT_TRUE(l.has_value());
    return *l;
  }

  TempDir dir;
  std::string logPath;
  std::string tagsPath;
  LogHookOptions opts;
  std::shared_ptr<Logger> out;
  Receiver receiver;
  std::shared_ptr<Client> client;
};

TEST_F(LogHookTest, TagsFileForms) {
  struct Case {
    const char* name;
    std::optional<std::string> content;
    std::map<std::string, std::string> tags;
    std::string logged;  // expected message in the log, or empty
    std::string errorHas = "";
  };
  const std::string huge = std::string(2 << 20, ' ') + "{}";
  const Case cases[] = {
      {"members",
       R"({"name":"n","version":"1","firewall":"f","strategy":"s","os":"linux","Name":"kept",
           "none":null,"on":true,"x":1.5,"i":100,"arr":[1,"a"],"obj":{"b":1,"a":2},"d":"1","d":"2"})",
       {{"os", "linux"},
        {"Name", "kept"},
        {"none", ""},
        {"on", "true"},
        {"x", "1.5"},
        {"i", "100"},
        {"arr", R"([1,"a"])"},
        {"obj", R"({"a":2,"b":1})"},
        {"d", "2"}},
       ""},
      {"null document", "null", {}, ""},
      {"missing file",
       std::nullopt,
       {},
       "Failed to read sentry tags file",
       ": No such file or directory\"}"},
      {"too big", huge, {}, "Failed to read sentry tags file", "larger than"},
      {"array", "[1,2]", {}, "Failed to parse sentry tags JSON"},
      {"cut short", R"({"a":)", {}, "Failed to parse sentry tags JSON"},
      {"trailing text",
       R"({"a":"b"} more)",
       {},
       "Failed to parse sentry tags JSON",
       "invalid character after the top-level value"},
      {"trailing blanks", "{\"a\":\"b\"} \t\r\n", {{"a", "b"}}, ""},
      {"empty", "", {}, "Failed to parse sentry tags JSON"},
  };
  for (const Case& c : cases) {
    TempDir d;
    std::string path = d / "tags";
    if (c.content) std::ofstream(path) << *c.content;
    std::filesystem::resize_file(logPath, 0);
    EXPECT_EQ(LoadSentryTags(path), c.tags) << c.name;
    std::string log = readFile(logPath);
    if (c.logged.empty()) {
      EXPECT_EQ(log, "") << c.name;
    } else {
      EXPECT_THAT(
          log, HasSubstr("\tERROR\t" + c.logged + "\t{\"path\": \"" + path + "\", \"error\": \""))
          << c.name;
      EXPECT_THAT(log, HasSubstr(c.errorHas)) << c.name;
    }
  }
}

TEST_F(LogHookTest, ErrorReportCarriesTagsBreadcrumbsAndStack) {
  useTags(R"({"name":"site","version":"9","os":"linux","component":"web"})");
  auto l = branch();
  l->debug("not a breadcrumb");
  l->info("connected");
  l->warn("refused command");
  ASSERT_TRUE(client->Flush(seconds(5)));
  EXPECT_EQ(receiver.requests().size(), 0u) << "warn and below send no report";
  l->errorf("failed {}", 1);
  ASSERT_TRUE(client->Flush(seconds(5)));
  auto rs = reports(receiver);
  ASSERT_EQ(rs.size(), 1u);
  const json::Value& r = rs[0];
  EXPECT_EQ(json::write(at(r, "tags")), R"({"component":"system","os":"linux"})");
  EXPECT_EQ(at(r, "level").asString(), "error");
  EXPECT_EQ(at(at(r, "message"), "formatted").asString(), "failed 1");
  EXPECT_EQ(crumbMessages(r), (std::vector<std::string>{"connected/info", "refused command/warning",
                                                        "failed 1/error"}));
  const json::Value& threads = at(at(r, "threads"), "values");
  ASSERT_TRUE(threads.isArray() && !threads.asArray().empty());
  const auto& frames = at(at(threads.asArray()[0], "stacktrace"), "frames").asArray();
  ASSERT_FALSE(frames.empty());
  EXPECT_THAT(at(frames.back(), "function").asString(),
              HasSubstr("ErrorReportCarriesTagsBreadcrumbsAndStack"));
  // The logging call itself, the hook included, is not part of the reported stack.
  for (const json::Value& f : frames) {
    EXPECT_THAT(at(f, "function").asString(), ::testing::Not(HasSubstr("LogHook::")));
    EXPECT_THAT(at(f, "function").asString(), ::testing::Not(HasSubstr("Logger::log")));
  }
  // The outputs are untouched by the branch.
  std::string log = readFile(logPath);
  EXPECT_THAT(log, HasSubstr("\tINFO\tconnected\n"));
  EXPECT_THAT(log, HasSubstr("\tERROR\tfailed 1\n"));
}

TEST_F(LogHookTest, MissingTagsFileLeavesOnlyTheComponentTag) {
  useTags(std::nullopt);
  auto l = branch();
  EXPECT_THAT(readFile(logPath), HasSubstr("\tERROR\tFailed to read sentry tags file\t"));
  l->errorf("x");
  ASSERT_TRUE(client->Flush(seconds(5)));
  auto rs = reports(receiver);
  ASSERT_EQ(rs.size(), 1u);
  EXPECT_EQ(json::write(at(rs[0], "tags")), R"({"component":"system"})");
}

TEST_F(LogHookTest, ErrorValuesBecomeAnExceptionChain) {
  useTags("{}");
  auto l = branch();
  Error inner = newError("inner");
  Error mid = wrap("mid: inner", inner);
  Error outer = wrap("outer: mid: inner", mid);
  l->errorw("op failed", {{"error", outer}, {"n", 3}});

  Error deep = newError("e0");
  for (int i = 1; i < 15; ++i) deep = wrap("e" + std::to_string(i), deep);
  l->errorw("deep", {{"error", deep}});
  ASSERT_TRUE(client->Flush(seconds(5)));

  auto rs = reports(receiver);
  ASSERT_EQ(rs.size(), 2u);
  const auto& chain = at(at(rs[0], "exception"), "values").asArray();
  ASSERT_EQ(chain.size(), 3u);
  EXPECT_EQ(at(chain[0], "value").asString(), "inner");
  EXPECT_EQ(at(chain[2], "value").asString(), "outer: mid: inner");
  EXPECT_TRUE(at(rs[0], "threads").isNull());
  EXPECT_EQ(json::write(at(rs[0], "extra")), R"({"error":"outer: mid: inner","n":3})");

  const auto& deepChain = at(at(rs[1], "exception"), "values").asArray();
  ASSERT_EQ(deepChain.size(), 10u);
  EXPECT_EQ(at(deepChain.back(), "value").asString(), "e14");
  EXPECT_EQ(at(deepChain.front(), "value").asString(), "e5");
}

TEST_F(LogHookTest, SamplesIdenticalReportsPerWindow) {
  useTags("{}");
  auto l = branch();  // defaults: 10 minutes, 100, then every 100th
  for (int i = 0; i < 150; ++i) l->errorf("same failure");
  ASSERT_TRUE(client->Flush(seconds(20)));
  EXPECT_EQ(receiver.requests().size(), 100u);
  for (int i = 0; i < 50; ++i) l->errorf("same failure");
  ASSERT_TRUE(client->Flush(seconds(20)));
  EXPECT_EQ(receiver.requests().size(), 101u);
  // All 200 reached the outputs.
  std::string log = readFile(logPath);
  size_t count = 0;
  for (size_t p = 0; (p = log.find("\tERROR\tsame failure\n", p)) != std::string::npos; ++p)
    ++count;
  EXPECT_EQ(count, 200u);
}

TEST_F(LogHookTest, WindowRestartsAndBreadcrumbsAreCounted) {
  useTags("{}");
  auto l = branch(milliseconds(300), 2, 1000);
  for (int i = 0; i < 5; ++i) l->info("tick");
  l->errorf("a");
  l->errorf("a");
  l->errorf("a");
  ASSERT_TRUE(client->Flush(seconds(5)));
  auto rs = reports(receiver);
  ASSERT_EQ(rs.size(), 2u);
  EXPECT_EQ(crumbMessages(rs[0]), (std::vector<std::string>{"tick/info", "tick/info", "a/error"}));
  std::this_thread::sleep_for(milliseconds(350));
  l->errorf("a");
  ASSERT_TRUE(client->Flush(seconds(5)));
  EXPECT_EQ(receiver.requests().size(), 3u);
}

TEST_F(LogHookTest, KeepsTheLatestHundredBreadcrumbs) {
  useTags("{}");
  auto l = branch();
  for (int i = 1; i <= 150; ++i) l->infof("info {}", i);
  l->errorf("the error");
  ASSERT_TRUE(client->Flush(seconds(5)));
  auto rs = reports(receiver);
  ASSERT_EQ(rs.size(), 1u);
  auto crumbs = crumbMessages(rs[0]);
  ASSERT_EQ(crumbs.size(), 100u);
  EXPECT_EQ(crumbs.front(), "info 52/info");
  EXPECT_EQ(crumbs.back(), "the error/error");
}

TEST_F(LogHookTest, ManyThreadsShareOneScope) {
  useTags("{}");
  auto l = branch();
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < 40; ++i) {
        l->infof("step {} of {}", i, t);
        l->errorf("failure {} of {}", i, t);
      }
    });
  }
  for (auto& t : ts) t.join();
  ASSERT_TRUE(client->Flush(seconds(30)));
  auto rs = reports(receiver);
  ASSERT_EQ(rs.size(), 320u);
  for (const auto& r : rs) {
    auto crumbs = crumbMessages(r);
    ASSERT_LE(crumbs.size(), 100u);
    // Other threads add crumbs all the while; a report still ends with its own entry.
    ASSERT_FALSE(crumbs.empty());
    EXPECT_EQ(crumbs.back(), at(at(r, "message"), "formatted").asString() + "/error");
  }
}

TEST_F(LogHookTest, AddSentryHandlerPutsTheBranchOnLogOnly) {
  useTags("{}", 2, 1000);
  auto before = LogPtr();
  Error e = AddSentryHandler(nullptr, opts);
  EXPECT_TRUE(e);
  EXPECT_EQ(LogPtr(), before) << "a failed attach changes nothing";

  ASSERT_FALSE(AddSentryHandler(client, opts));
  EXPECT_NE(LogPtr(), before);
  BaseLog().errorf("from the base handle");
  for (int i = 0; i < 3; ++i) Log().errorf("from the formatted handle");
  // Sync flushes the branch before it returns.
  Sync();
  auto rs = reports(receiver);
  ASSERT_EQ(rs.size(), 2u) << "the first count of the hook options applies";
  EXPECT_EQ(at(at(rs[0], "message"), "formatted").asString(), "from the formatted handle");
  std::string log = readFile(logPath);
  EXPECT_THAT(log, HasSubstr("\tERROR\tfrom the base handle\n"));
  setLog(out);
}

TEST_F(LogHookTest, FatalEntryFlushesItsReportBeforeExiting) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer cannot start threads in a child forked from threads";
#endif
  useTags("{}");
  auto childLog = dir / "child.log";
  std::string dsn = receiver.dsn();
  auto r = runChild(dir.path(), [&] {
    auto c = Init(Options{.dsn = dsn});
    if (!c) _exit(7);
    setBaseLog(CreateLogger(false, {childLog}, Level::Info, 0, 0));
    if (AddSentryHandler(*c, opts)) _exit(8);
    Log().fatalf("Failed to create secret manager: {}", "no directory");
  });
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(readFile(childLog),
              HasSubstr("\tFATAL\tFailed to create secret manager: no directory\n"));
  auto rs = reports(receiver);
  ASSERT_EQ(rs.size(), 1u);
  EXPECT_EQ(at(rs[0], "level").asString(), "fatal");
}

}  // namespace
}  // namespace kap::sentry
