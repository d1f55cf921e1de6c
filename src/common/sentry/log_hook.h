// Error reporting for the process logger: a hook on `Log` that sends entries at error level and
// above to Sentry as reports, with earlier entries at info and above as breadcrumbs.
//
// Start-up, after logger::Configure and the start-up line:
//
//   auto client = kap::sentry::Init(opts);                  // see common/sentry/hub.h
//   if (!client) Log().errorf("Sentry initialization failed: {}", client.error().text());
//   else if (Error e = kap::sentry::AddSentryHandler(*client, {.tagsPath = cfg.SentryTagsPath,
//                                                             ...})) ...;  // Log now reports
//   ...
//   kap::logger::Sync();                  // also flushes the hook, at most 5 seconds
//   (*client)->Flush(std::chrono::seconds(2));
//
// `BaseLog` and the process default never carry the hook.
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
#include "common/sentry/scope.h"

namespace kap::sentry {

// How the hook samples and tags its reports. Zero or negative counts and periods: the defaults.
struct LogHookOptions {
  std::string tagsPath;
  std::chrono::nanoseconds samplePeriod = std::chrono::minutes(10);
  int64_t firstN = 100;
  int64_t thereafter = 100;
};

// Puts the hook on `Log`, built over `BaseLog` with `opts`.
kap::Error AddSentryHandler(std::shared_ptr<Client> client, const LogHookOptions& opts);

// A logger writing to `base`'s outputs as before and also, sampled per window of
// `opts.samplePeriod` (zero or negative values: 10 minutes, 100, 100), to a hook over `client`
// with its own breadcrumb scope and the tags of `opts.tagsPath`.
Result<std::shared_ptr<logger::Logger>> modifyToSentryLogger(std::shared_ptr<logger::Logger> base,
                                                             std::shared_ptr<Client> client,
                                                             const LogHookOptions& opts);

// The tags of the tags file (a JSON object): every member but "name", "version", "firewall" and
// "strategy", as text. A file that cannot be read or decoded is logged and gives no tags.
std::map<std::string, std::string> LoadSentryTags(const std::string& path);

// The hook itself: samples, keeps breadcrumbs, sends reports.
class LogHook final : public logger::Hook {
 public:
  static constexpr size_t kMaxBreadcrumbs = 100;
  static constexpr std::chrono::seconds kFlushLimit{5};
  static constexpr size_t kMaxLinkedErrors = 10;

  LogHook(std::shared_ptr<Client> client, std::map<std::string, std::string> tags,
          std::chrono::nanoseconds window, int64_t first, int64_t thereafter);

  bool enabled(logger::Level l) const override { return l >= logger::Level::Info; }
  void write(const logger::Entry& e) override;
  // Flushes pending reports, waiting at most kFlushLimit.
  kap::Error sync() override;

  const Scope& scope() const { return scope_; }
  const logger::Sampler& sampler() const { return sampler_; }

 private:
  std::shared_ptr<Client> client_;
  std::map<std::string, std::string> tags_;
  logger::Sampler sampler_;
  Scope scope_{kMaxBreadcrumbs};
};

}  // namespace kap::sentry
