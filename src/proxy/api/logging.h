// Debug logging of every request and its answer (method, URL, body; status, duration, body).
#pragma once

#include <string>
#include <string_view>

#include "common/http/http.h"

namespace kap::api {

http::Handler RequestResponseLogger(http::Handler next);

// The text that stands for an issued token's value in the debug response line.
inline constexpr std::string_view kTokenMask = "[REDACTED]";
// Stands for the body in the request line of a request answered on its head alone.
inline constexpr std::string_view kBodyNotRead = "(not read)";

// Replaces the value of every "token" member in a compact JSON text with kTokenMask.
std::string maskTokens(std::string_view json);

}  // namespace kap::api
