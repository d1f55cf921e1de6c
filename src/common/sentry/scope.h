// The breadcrumbs kept for the next error reports: the latest entries of the log, oldest dropped
// first.
//
//   sentry::Scope scope;  // at most 100
//   std::vector<sentry::Breadcrumb> crumbs = scope.addAndList(std::move(crumb));
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <vector>

#include "common/sentry/event.h"

namespace kap::sentry {

// Breadcrumbs kept for reports, oldest dropped first beyond `max`. Safe for concurrent use.
class Scope {
 public:
  explicit Scope(size_t max = 100) : max_(max) {}
  void addBreadcrumb(Breadcrumb b);
  std::vector<Breadcrumb> breadcrumbs() const;
  // Adds `b` and returns the list with it as one step, so that a report built from the result
  // always ends with its own entry, whatever other threads add meanwhile.
  std::vector<Breadcrumb> addAndList(Breadcrumb b);

 private:
  size_t max_;
  mutable std::mutex mu_;
  std::deque<Breadcrumb> crumbs_;
};

}  // namespace kap::sentry
