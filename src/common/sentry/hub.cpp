/*
 * Keeps the process's client in a shared pointer behind a mutex; callers copy it out under the
 * lock, so Flush waits without holding the lock, and a failed Init leaves the earlier client
 * current.
 */
#include "common/sentry/hub.h"

#include <mutex>
#include <utility>

namespace kap::sentry {

namespace {

std::mutex hubMu;
std::shared_ptr<Client> hubClient;

}  // namespace

Result<std::shared_ptr<Client>> Init(Options o) {
  auto c = Client::Create(std::move(o));
  if (!c) return c;
  std::lock_guard<std::mutex> lock(hubMu);
  hubClient = *c;
  return c;
}

std::shared_ptr<Client> CurrentClient() {
  std::lock_guard<std::mutex> lock(hubMu);
  return hubClient;
}

bool Flush(std::chrono::nanoseconds timeout) {
  auto c = CurrentClient();
  return c ? c->Flush(timeout) : true;
}

}  // namespace kap::sentry
