/*
 * Each test builds an Authenticator over files in a temporary directory, wraps a counting handler
 * in one of its guards and runs hand-made requests through it. The recorder shows what the client
 * would get, the counter whether the request went on, and the captured log what was written about
 * it. The bearer guard needs the secret manager that the fixture starts from a fresh secret file;
 * the other two compare a header with a file's content or with a configured key. Later tests cover
 * what one Authenticator keeps across requests: the single warning about a missing key and the
 * counts of refusals.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "proxy/auth/authenticator.h"
#include "support.h"

namespace kap::auth {
namespace {

using namespace std::chrono_literals;
using logger::Level;
using testing::ResponseRecorder;
using testing::TempDir;
using testing::writeFile;

// The handler behind a guard: records that it ran and what the request carried.
struct Next {
  // A plain int, so it fits tests that run one request at a time; the threaded test below may
  // share it only because no request there is meant to get this far.
  int calls = 0;
  // A copy of the claims, not a pointer into the request context, so a test can read it after the
  // handler has returned. It stays empty when the context carries no claims.
  std::optional<Claims> claims;
  http::Handler handler() {
    // The lambda keeps a pointer to this Next and, being a coroutine, reads it through the closure
    // while it runs. Both the Next and the handler must therefore outlive the request.
    return [this](http::Request& r, http::ResponseWriter& w) -> boost::asio::awaitable<void> {
      ++calls;
      if (const Claims* c = ClaimsFromContext(*r.ctx)) claims = *c;
      // 204 sets an admitted request apart from the 401 of a refusal.
      w.writeHeader(204);
      co_return;
    };
  }
};

// Checks the whole form of a refusal, which is the same for the three guards: the reason plus a
// newline as plain text. Content-Length must be gone, since a length set earlier for another body
// would not fit this one.
void expectRejected(const ResponseRecorder& w, std::string_view message) {
  EXPECT_EQ(w.code, 401);
  EXPECT_EQ(w.body, std::string(message) + "\n");
  EXPECT_EQ(w.headers.get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.headers.get("X-Content-Type-Options"), "nosniff");
  EXPECT_FALSE(w.headers.has("Content-Length"));
}

class Guards : public ::testing::Test {
 protected:
  // Only the current secret is written; the old file stays absent, which the manager accepts. The
  // empty braces take the default timings.
  void SetUp() override {
    writeFile(dir / "jwt-secret", "guard-secret");
    auto r = NewSecretManager(dir / "jwt-secret", dir / "jwt-secret.old", {});
    ASSERT_TRUE(r);
    sm = *r;
  }
  // Members are destroyed in reverse order: the fixture lets go of the manager first, then of the
  // directory, and the log capture ends last.
  testing::ScopedLogCapture logs;
  TempDir dir;
  std::shared_ptr<SecretManager> sm;
};

// Three requests go through one guard: a good token, one with a changed signature and one without
// the header. The call count must be 1 after the first and stay there.
TEST_F(Guards, BearerGuardPassesClaimsOrRefusesWithTheReason) {
  Authenticator auth(sm, "", "");
  Next next;
  http::Handler guarded = auth.Middleware(next.handler());

  auto token = auth.GenerateToken("alice", "/home/alice/public_html");
  ASSERT_TRUE(token);
  http::Request ok = testing::makeRequest();
  ok.headers.set("Authorization", "Bearer " + *token);
  ResponseRecorder w1;
  testing::runHandler(guarded, ok, w1);
  EXPECT_EQ(w1.code, 204);
  ASSERT_EQ(next.calls, 1);
  ASSERT_TRUE(next.claims);
  EXPECT_EQ(next.claims->Username, "alice");
  EXPECT_EQ(next.claims->SitePath, "/home/alice/public_html");

  http::Request bad = testing::makeRequest();
  // Another last signature character (both keep the unused low bits zero, so the text still
  // decodes); the token changes with the clock, so its own last character may already be 'A'.
  char last = token->back() == 'A' ? 'E' : 'A';
  // The HMAC-SHA256 signature has 32 bytes, which take 43 characters; the last one holds 4 data
  // bits and 2 unused ones. 'A' is 000000 and 'E' is 000100, so the swap changes a data bit and
  // the test reaches the signature check instead of a decoding error.
  bad.headers.set("Authorization", "Bearer " + token->substr(0, token->size() - 1) + last);
  ResponseRecorder w2;
  // Headers left over from an earlier stage: the refusal has to replace the type and drop the
  // length, which expectRejected then checks.
  w2.headers.set("Content-Length", "99");
  w2.headers.set("Content-Type", "application/json");
  testing::runHandler(guarded, bad, w2);
  expectRejected(w2, "invalid token: token signature is invalid: signature is invalid");
  EXPECT_EQ(next.calls, 1);
  EXPECT_TRUE(logs->has(Level::Debug,
                        "Token validation failed: invalid token: token signature is "
                        "invalid: signature is invalid"));

  ResponseRecorder w3;
  http::Request none = testing::makeRequest();
  testing::runHandler(guarded, none, w3);
  expectRejected(w3, "no authorization header");
  EXPECT_EQ(next.calls, 1);
}

// Claims are looked up by the key type of the context entry, so a Claims value stored under
// another key must not count as a login.
TEST(ClaimsContext, OnlyTheClaimsEntryAnswers) {
  auto root = http::Context::make();
  EXPECT_EQ(ClaimsFromContext(*root), nullptr);
  // An entry's key is a type whose member "type" names the value it holds; this one holds Claims
  // too, and so differs from the real key in identity alone.
  struct OtherKey {
    using type = Claims;
  };
  Claims other;
  other.Username = "mallory";
  auto withOther = root->withValue<OtherKey>(other);
  EXPECT_EQ(ClaimsFromContext(*withOther), nullptr);

  Claims c;
  c.Username = "alice";
  // Built on top of the context with the foreign entry, so both are present and the lookup has to
  // pick "alice" over "mallory".
  auto derived = WithClaims(withOther, c);
  ASSERT_NE(ClaimsFromContext(*derived), nullptr);
  EXPECT_EQ(ClaimsFromContext(*derived)->Username, "alice");
  EXPECT_EQ(ClaimsFromContext(*root), nullptr);  // the parent is unchanged
}

TEST_F(Guards, KAIDTokenGuard) {
  // The blanks and the newline are not part of the token: the cases below match it as "kaid-123".
  writeFile(dir / "kaid-token", "  kaid-123\n");
  Authenticator auth(sm, "", dir / "kaid-token");
  struct Case {
    const char* what;
    std::string xAuth, authorization;
    std::string want;  // "" = passed on
  };
  // X-Auth is looked at first and decides alone unless it is blank after trimming; only then does
  // a Bearer value count. The scheme must be spelled "Bearer". A header without a usable token
  // gives "missing", a token that differs gives "invalid".
  const Case cases[] = {
      {"X-Auth", "kaid-123", "", ""},
      {"X-Auth with blanks", " kaid-123\t", "", ""},
      {"Bearer", "", "Bearer kaid-123", ""},
      {"Bearer, two blanks", "", "Bearer  kaid-123", ""},
      {"blank X-Auth, good Bearer", "   ", "Bearer kaid-123", ""},
      {"wrong X-Auth beats good Bearer", "kaid-999", "Bearer kaid-123", "invalid KAID token"},
      {"scheme in lower case", "", "bearer kaid-123", "missing KAID token"},
      {"scheme alone", "", "Bearer", "missing KAID token"},
      {"other scheme", "", "Token kaid-123", "missing KAID token"},
      {"nothing", "", "", "missing KAID token"},
      {"prefix of the token", "kaid-12", "", "invalid KAID token"},
      {"token plus more", "kaid-1234", "", "invalid KAID token"},
      {"other letter case", "KAID-123", "", "invalid KAID token"},
  };
  for (const Case& c : cases) {
    // A new counter for each case, so the expected count is simply 1 or 0.
    Next next;
    http::Handler guarded = auth.KAIDAuthMiddleware(next.handler());
    http::Request req = testing::makeRequest("/api/v1/token");
    // An empty string in the table means the header is not sent at all; three blanks are sent, and
    // test the fallback to Authorization.
    if (!c.xAuth.empty()) req.headers.set("X-Auth", c.xAuth);
    if (!c.authorization.empty()) req.headers.set("Authorization", c.authorization);
    ResponseRecorder w;
    testing::runHandler(guarded, req, w);
    if (c.want.empty()) {
      EXPECT_EQ(next.calls, 1) << c.what;
      EXPECT_EQ(w.code, 204) << c.what;
    } else {
      EXPECT_EQ(next.calls, 0) << c.what;
      // The checks in expectRejected do not know the case, so the trace adds its name to their
      // failure messages.
      SCOPED_TRACE(c.what);
      expectRejected(w, c.want);
    }
  }
  EXPECT_TRUE(logs->has(Level::Debug, "auth: /api/v1/token rejected - no KAID token provided"));
  EXPECT_TRUE(logs->has(Level::Debug, "auth: /api/v1/token rejected - invalid KAID token"));
  // "kaid-1" starts the real token and also near misses such as "kaid-12" and "kaid-1234", so this
  // one search shows that neither kind reached the log.
  EXPECT_FALSE(logs->anyContains("kaid-1"));
}

TEST_F(Guards, KAIDTokenFileIsReadForEveryRequest) {
  const std::string path = dir / "kaid-token";
  // The same object is used through all the rewrites below, so a token cached at construction or
  // at first use would fail the test.
  Authenticator auth(sm, "", path);
  EXPECT_FALSE(auth.ValidateKAIDToken("t1"));  // no file yet
  EXPECT_FALSE(auth.HasKAIDToken());
  writeFile(path, "t1\n");
  EXPECT_TRUE(auth.ValidateKAIDToken("t1"));
  EXPECT_TRUE(auth.HasKAIDToken());
  writeFile(path, "t2");
  EXPECT_FALSE(auth.ValidateKAIDToken("t1"));
  EXPECT_TRUE(auth.ValidateKAIDToken("t2"));
  writeFile(path, " \n");  // an empty token accepts nothing
  // The trimmed file and the presented value are both empty here; a bare comparison would call
  // them equal.
  EXPECT_FALSE(auth.ValidateKAIDToken(""));
  EXPECT_FALSE(auth.ValidateKAIDToken(" "));
  EXPECT_FALSE(auth.HasKAIDToken());

  Authenticator unconfigured(sm, "", "");
  EXPECT_FALSE(unconfigured.ValidateKAIDToken("t2"));
  EXPECT_FALSE(unconfigured.HasKAIDToken());

  // With the file absent: a presented token is invalid, no token is missing.
  std::filesystem::remove(path);
  // The answer depends on what the request carried, not on the state of the file: "t2" was good a
  // moment ago and is now invalid, while a request without a token is told that it is missing.
  Next next;
  http::Handler guarded = auth.KAIDAuthMiddleware(next.handler());
  http::Request presented = testing::makeRequest("/api/v1/token");
  presented.headers.set("X-Auth", "t2");
  ResponseRecorder w1;
  testing::runHandler(guarded, presented, w1);
  expectRejected(w1, "invalid KAID token");
  http::Request bare = testing::makeRequest("/api/v1/token");
  ResponseRecorder w2;
  testing::runHandler(guarded, bare, w2);
  expectRejected(w2, "missing KAID token");
  EXPECT_EQ(next.calls, 0);
}

TEST_F(Guards, APIKeyGuard) {
  Authenticator auth(sm, "Key-42", "");
  Next next;
  http::Handler guarded = auth.APIKeyMiddleware(next.handler());
  // A null key stands for an absent header and "" for one sent empty. The near misses show an
  // exact comparison: another letter case, one character less or more, and a leading blank are
  // refused.
  const std::pair<const char*, bool> cases[] = {
      {"Key-42", true}, {nullptr, false},   {"", false},        {"key-42", false},
      {"Key-4", false}, {"Key-422", false}, {" Key-42", false},
  };
  int passed = 0;
  // Starting the fixture has already written log lines, so the test compares with this count and
  // not with zero.
  const size_t linesBefore = logs->lines().size();
  for (auto [key, pass] : cases) {
    http::Request req = testing::makeRequest("/api/v1/mqtt-publish");
    if (key != nullptr) req.headers.set("X-API-Key", key);
    ResponseRecorder w;
    testing::runHandler(guarded, req, w);
    // The bool adds 1 or 0. Only the first case passes, so the expected count is 1 from there to
    // the end, and a refusal that still called the handler would show at once.
    passed += pass;
    EXPECT_EQ(next.calls, passed) << (key ? key : "(absent)");
    if (pass) {
      EXPECT_EQ(w.code, 204);
    } else {
      SCOPED_TRACE(key ? key : "(absent)");
      expectRejected(w, "invalid or missing api key");
    }
  }
  EXPECT_EQ(logs->lines().size(), linesBefore);  // refusals with a configured key are not logged
}

// With no key configured nothing may pass, not even an empty header that equals the empty setting.
// Eight threads share one guard so that the "warn once" rule is tested under a race.
TEST_F(Guards, MissingAPIKeyRefusesAllAndWarnsOnce) {
  Authenticator auth(sm, "", "");
  Next next;
  http::Handler guarded = auth.APIKeyMiddleware(next.handler());
  const size_t linesBefore = logs->lines().size();
  std::atomic<int> refused{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        http::Request req = testing::makeRequest("/api/v1/mqtt-publish");
        req.headers.set("X-API-Key", "");
        // Of 25 rounds, the 13 even ones send an empty key and the 12 odd ones something like
        // "anything-3".
        if (i % 2) req.headers.set("X-API-Key", "anything-" + std::to_string(t));
        ResponseRecorder w;
        testing::runHandler(guarded, req, w);
        if (w.code == 401 && w.body == "invalid or missing api key\n") ++refused;
      }
    });
  }
  for (auto& th : threads) th.join();
  // 8 threads times 25 requests; each must have got the full refusal, the one that caused the
  // warning included.
  EXPECT_EQ(refused.load(), 200);
  EXPECT_EQ(next.calls, 0);
  int warnings = 0;
  const auto lines = logs->lines();
  // Starts behind the lines written before the threads ran, so a warning from the set-up is not
  // counted.
  for (size_t i = linesBefore; i < lines.size(); ++i) {
    const auto& l = lines[i];
    if (l.level == Level::Warn) {
      ++warnings;
      EXPECT_NE(l.message.find("KORVANE_PROXY_API_KEY"), std::string::npos) << l.message;
      EXPECT_NE(l.message.find("/api/v1/mqtt-publish"), std::string::npos) << l.message;
    }
  }
  EXPECT_EQ(warnings, 1);
}

// Every guard counts what it refuses, by kind; the summary line says so at most once a minute,
// only when there was anything, and covers the time since the last line.
TEST_F(Guards, RefusalsAreCountedByKindAndSummedUpAtMostOnceAMinute) {
  using Clock = std::chrono::steady_clock;
  writeFile(dir / "kaid-token", "kaid-123");
  Authenticator auth(sm, "Key-42", dir / "kaid-token");
  // The times passed to Tick and Flush are this point plus an offset, so the test covers several
  // minutes without waiting.
  const Clock::time_point start = Clock::now();
  auto token = auth.GenerateToken("alice", "/home/alice/public_html");
  ASSERT_TRUE(token);

  struct Case {
    // A pointer to a guard method, so one loop can drive the three guards.
    http::Handler (Authenticator::*guard)(http::Handler) const;
    const char* header;
    std::string value;
    bool admitted;
  };
  // The refused rows add up to the first summary: two for bearer, three for kaid_token and one for
  // api_key, 6 in all. A missing credential counts like a wrong one.
  const Case cases[] = {
      {&Authenticator::Middleware, "Authorization", "Bearer " + *token, true},
      {&Authenticator::Middleware, "Authorization", "Bearer x.y.z", false},
      {&Authenticator::Middleware, "X-Other", "", false},
      {&Authenticator::KAIDAuthMiddleware, "X-Auth", "kaid-123", true},
      {&Authenticator::KAIDAuthMiddleware, "X-Auth", "kaid-999", false},
      {&Authenticator::KAIDAuthMiddleware, "X-Other", "", false},
      {&Authenticator::KAIDAuthMiddleware, "Authorization", "Basic a2FpZA==", false},
      {&Authenticator::APIKeyMiddleware, "X-API-Key", "Key-42", true},
      {&Authenticator::APIKeyMiddleware, "X-API-Key", "Key-43", false},
  };
  for (const Case& c : cases) {
    Next next;
    // The parentheses are needed: a call binds tighter than the .* operator.
    http::Handler guarded = (auth.*c.guard)(next.handler());
    http::Request req = testing::makeRequest();
    req.headers.set(c.header, c.value);
    ResponseRecorder w;
    testing::runHandler(guarded, req, w);
    EXPECT_EQ(next.calls, c.admitted ? 1 : 0) << c.header << ": " << c.value;
  }

  // Counts the summary lines by their prefix and level; the Debug lines that also start with
  // "auth: " are left out.
  auto summaries = [&] {
    int n = 0;
    for (const auto& l : logs->lines()) {
      n += l.message.starts_with("auth: ") && l.level == Level::Warn;
    }
    return n;
  };
  RefusalSummary& summary = auth.Refusals();
  EXPECT_FALSE(summary.Tick(start + std::chrono::seconds(59))) << "not a minute yet";
  ASSERT_TRUE(summary.Tick(start + std::chrono::seconds(61)));
  EXPECT_TRUE(logs->has(Level::Warn,
                        "auth: 6 refused credentials in the last 1m1s: bearer=2 kaid_token=3 "
                        "api_key=1"));
  // More than a minute has passed, but no refusal has come since the last line.
  EXPECT_FALSE(summary.Tick(start + std::chrono::seconds(200))) << "nothing since: no line";

  // One more refusal: the next line comes a minute after the last one, not at once.
  Next next;
  http::Handler guarded = auth.APIKeyMiddleware(next.handler());
  http::Request req = testing::makeRequest();
  ResponseRecorder w;
  testing::runHandler(guarded, req, w);
  EXPECT_FALSE(summary.Tick(start + std::chrono::seconds(90)));
  // The line at 61 s opened this period, and the fruitless calls at 200 s and 90 s did not move
  // it: 201 - 61 = 140 s, printed as 2m20s. At 90 s only 29 s had passed.
  ASSERT_TRUE(summary.Tick(start + std::chrono::seconds(201)));
  EXPECT_TRUE(logs->has(Level::Warn,
                        "auth: 1 refused credentials in the last 2m20s: bearer=0 kaid_token=0 "
                        "api_key=1"));
  EXPECT_FALSE(summary.Flush(start + std::chrono::seconds(202))) << "nothing left to flush";
  EXPECT_EQ(summaries(), 2);

  // At shutdown whatever was counted is written at once.
  testing::runHandler(guarded, req, w);
  // Flush does not wait for the minute. The period runs from the line at 201 s, so it prints 4s;
  // the Flush at 202 s wrote nothing and did not start a new period.
  EXPECT_TRUE(summary.Flush(start + std::chrono::seconds(205)));
  EXPECT_TRUE(logs->has(Level::Warn,
                        "auth: 1 refused credentials in the last 4s: bearer=0 kaid_token=0 "
                        "api_key=1"));
}

TEST_F(Guards, NewAuthenticatorTakesTheKeyOnceUntrimmed) {
  ::setenv("KORVANE_PROXY_API_KEY", " spaced-key ", 1);
  // The key is read from the environment here, so the change on the next line has no effect on
  // this object. Its blanks belong to it.
  auto auth = NewAuthenticator(sm, "");
  ::setenv("KORVANE_PROXY_API_KEY", "changed", 1);
  EXPECT_TRUE(auth->ValidateAPIKey(" spaced-key "));
  EXPECT_FALSE(auth->ValidateAPIKey("spaced-key"));
  EXPECT_FALSE(auth->ValidateAPIKey("changed"));
  ::unsetenv("KORVANE_PROXY_API_KEY");
  // With the variable unset the key is empty, and an empty key does not match an empty value.
  EXPECT_FALSE(NewAuthenticator(sm, "")->ValidateAPIKey(""));
}

}  // namespace
}  // namespace kap::auth
