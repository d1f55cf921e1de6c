// Feature flags: answers whether a named flag is on in the host's JSON feature-flag file.
//
//   if (kap::featureflags::Enabled(cfg.FeatureFlagsPath, "message_loss_observability")) ...
//
// The file is read and decoded on every question (nothing is cached), so a change is seen at
// the next question. Every failure (missing, unreadable or malformed file) reads as off.
#pragma once

#include <string_view>

#include "common/json/json.h"

namespace kap::featureflags {

// True when the flag `name` is on in the file at `path`. Never fails: errors read as off.
bool Enabled(std::string_view path, std::string_view name);

// Judges one decoded value: a list (array, or an object's "flags" array) holding the name as a
// string, or an object whose member `name` is truthy.
bool flagSet(const json::Value& value, std::string_view name);
// true; a non-zero number; a non-empty string. Everything else is off.
bool truthy(const json::Value& value);

}  // namespace kap::featureflags
