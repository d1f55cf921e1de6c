// Error reporting branch of the process logger: entries of `Log` at error level and above go
// to Sentry as reports, with earlier entries at info and above as breadcrumbs.
//
// Start-up, after Configure and the start-up line:
//
//   auto client = kap::sentry::Init(opts);                  // see common/sentry/client.h
//   if (!client) Log().errorf("Sentry initialization failed: {}", client.error().text());
//   else if (Error e = kap::logger::AddSentryHandler(*client)) ...;  // Log now reports
//   ...
//   kap::logger::Sync();                  // also flushes the branch, at most 5 seconds
//   (*client)->Flush(std::chrono::seconds(2));
//
// `BaseLog` and the process default never carry the branch.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "common/base/errors.h"
#include "common/logger/logger.h"
#include "common/logger/sampler.h"
#include "common/sentry/client.h"

namespace kap::logger {

// Puts the branch on `Log`, built over `BaseLog` with the settings given to Configure.
kap::Error AddSentryHandler(std::shared_ptr<sentry::Client> client);

// A logger writing to `base`'s outputs as before and also, sampled per window (zero or negative
// values: 10 minutes, 100, 100), to a branch over `client` with its own breadcrumb scope.
Result<std::shared_ptr<Logger>> modifyToSentryLogger(std::shared_ptr<Logger> base,
                                                     std::shared_ptr<sentry::Client> client,
                                                     std::chrono::nanoseconds window, int64_t first,
                                                     int64_t thereafter);

// The tags of the tags file (a JSON object): every member but "name", "version", "firewall" and
// "strategy", as text. A file that cannot be read or decoded is logged and gives no tags.
std::map<std::string, std::string> LoadSentryTags(const std::string& path);

// The branch itself: samples, keeps breadcrumbs, sends reports.
class SentryBranch final : public Hook {
 public:
  static constexpr size_t kMaxBreadcrumbs = 100;
  static constexpr std::chrono::seconds kFlushLimit{5};
  static constexpr size_t kMaxLinkedErrors = 10;

  SentryBranch(std::shared_ptr<sentry::Client> client, std::map<std::string, std::string> tags,
               std::chrono::nanoseconds window, int64_t first, int64_t thereafter);

  bool enabled(Level l) const override { return l >= Level::Info; }
  void write(const Entry& e) override;
  // Flushes pending reports, waiting at most kFlushLimit.
  kap::Error sync() override;

  const sentry::Scope& scope() const { return scope_; }
  const Sampler& sampler() const { return sampler_; }

 private:
  std::shared_ptr<sentry::Client> client_;
  std::map<std::string, std::string> tags_;
  Sampler sampler_;
  sentry::Scope scope_{kMaxBreadcrumbs};
};

}  // namespace kap::logger
