// Micro-benchmarks of the per-request auth work: token validation (one and two secrets), token
// issuance and the path policy.
#include <benchmark/benchmark.h>

#include <chrono>

#include "common/logger/logger.h"
#include "proxy/auth/authenticator.h"
#include "proxy/auth/policy.h"
#include "proxy/auth/token.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace kap::auth;
using kap::testing::TempDir;
using kap::testing::writeFile;

// dir is declared first and so destroyed last, after the manager and authenticator built from its
// paths.
struct Setup {
  TempDir dir;
  std::shared_ptr<SecretManager> sm;
  std::shared_ptr<Authenticator> auth;
  explicit Setup(bool withOld) {
    kap::logger::setLog(std::make_shared<kap::logger::Logger>(nullptr, nullptr));
    writeFile(dir / "jwt-secret", "benchmark-current-secret-0123456789abcdef");
    // The old secret's path goes to the manager either way; without withOld it names a file that
    // was never written, which is the one-secret case.
    if (withOld) writeFile(dir / "jwt-secret.old", "benchmark-old-secret-0123456789abcdef");
    sm = *NewSecretManager(dir / "jwt-secret", dir / "jwt-secret.old");
    auth = std::make_shared<Authenticator>(sm, "", "");
  }
};

// Callers build the request before their timed loop, so its cost is not measured and every
// iteration validates the same header and context.
kap::http::Request bearer(const std::string& token) {
  kap::http::Request r;
  r.ctx = kap::http::Context::make();
  r.headers.set("Authorization", "Bearer " + token);
  return r;
}

void BM_ValidateRequestOneSecret(benchmark::State& state) {
  Setup s(false);
  auto req = bearer(*s.auth->GenerateToken("alice", "/home/alice/public_html"));
  // DoNotOptimize makes the result count as used, so the compiler cannot drop the call being
  // timed.
  for (auto _ : state) benchmark::DoNotOptimize(s.auth->ValidateRequest(req));
}
BENCHMARK(BM_ValidateRequestOneSecret);

// The worst case with two secrets: a token signed with the old one fails the current first.
void BM_ValidateRequestOldSecret(benchmark::State& state) {
  Setup s(true);
  Claims c;
  // Expiry is in Unix seconds, one hour ahead, so the token does not run out during the
  // measurement.
  c.ExpiresAt = std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count() +
                3600;
  c.Username = "alice";
  c.SitePath = "/home/alice/public_html";
  // This text must equal what Setup writes to jwt-secret.old. GenerateToken takes no secret
  // argument, so the token is signed directly here.
  auto req = bearer(*signToken(c, "benchmark-old-secret-0123456789abcdef"));
  // Checked once before timing, because a rejected token would measure the refusal path instead.
  // After SkipWithError the loop below runs no iterations.
  if (!s.auth->ValidateRequest(req)) state.SkipWithError("token not accepted");
  for (auto _ : state) benchmark::DoNotOptimize(s.auth->ValidateRequest(req));
}
BENCHMARK(BM_ValidateRequestOldSecret);

void BM_GenerateToken(benchmark::State& state) {
  Setup s(false);
  for (auto _ : state) {
    benchmark::DoNotOptimize(s.auth->GenerateToken("alice", "/home/alice/public_html"));
  }
}
BENCHMARK(BM_GenerateToken);

// The policy needs just claims and a path, so there is no Setup and no file. The tested path lies
// two directories below the site path.
void BM_PathAllowed(benchmark::State& state) {
  Claims c;
  c.SitePath = "/home/alice/public_html";
  for (auto _ : state) {
    benchmark::DoNotOptimize(PathAllowed(c, "/home/alice/public_html/wp-content/uploads/a.php"));
  }
}
BENCHMARK(BM_PathAllowed);

}  // namespace

BENCHMARK_MAIN();
