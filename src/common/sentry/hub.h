// The process's current Sentry client: made by Init, read by whoever reports or flushes.
//
//   auto client = sentry::Init(opts);      // Result<std::shared_ptr<Client>>; also the current
//   if (!client) ... client.error().text() // hub's client. The error never repeats the DSN.
//   ...
//   sentry::Flush(std::chrono::seconds(2));  // at the end of an orderly shutdown
#pragma once

#include <chrono>
#include <memory>

#include "common/base/errors.h"
#include "common/sentry/client.h"

namespace kap::sentry {

// Creates a client from the options and makes it the current hub's client.
Result<std::shared_ptr<Client>> Init(Options o);
// The current hub's client, or null before a successful Init.
std::shared_ptr<Client> CurrentClient();
// Flushes the current hub's client; true when it drained (or there is none).
bool Flush(std::chrono::nanoseconds timeout);

}  // namespace kap::sentry
