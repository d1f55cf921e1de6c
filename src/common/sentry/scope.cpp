/*
 * Keeps the latest breadcrumbs in a deque under one mutex, trimming the front after each push, so
 * a limit of 0 keeps none; lists are copies that later pushes don't change.
 */
#include "common/sentry/scope.h"

#include <utility>

namespace kap::sentry {

void Scope::addBreadcrumb(Breadcrumb b) {
  std::lock_guard<std::mutex> lock(mu_);
  crumbs_.push_back(std::move(b));
  while (crumbs_.size() > max_) crumbs_.pop_front();
}

std::vector<Breadcrumb> Scope::addAndList(Breadcrumb b) {
  std::lock_guard<std::mutex> lock(mu_);
  crumbs_.push_back(std::move(b));
  while (crumbs_.size() > max_) crumbs_.pop_front();
  return {crumbs_.begin(), crumbs_.end()};
}

std::vector<Breadcrumb> Scope::breadcrumbs() const {
  std::lock_guard<std::mutex> lock(mu_);
  return {crumbs_.begin(), crumbs_.end()};
}

}  // namespace kap::sentry
