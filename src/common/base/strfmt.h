// Text helpers shared by every module: double-quoted escaping, short duration texts and
// log-safe rendering of caller-supplied text.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace kap {

// The text in double quotes with backslash escapes: \" \\ \a \b \f \n \r \t \v, other control
// and non-printable characters as \xNN, \uNNNN or \UNNNNNNNN, invalid UTF-8 bytes as \xNN.
// Printable UTF-8 is kept as is. Same output as a printf "%q" verb.
std::string quote(std::string_view s);

// The short duration text: "0s", "1ns", "1.5µs", "1.5ms", "2s", "2m3.5s", "1h0m0s", "-1.5s".
std::string durationText(std::chrono::nanoseconds d);

// Caller-supplied text made safe to place inside a log line: control characters (including
// line feed, carriage return and tab) and invalid UTF-8 are escaped as in `quote`, without
// the surrounding quotes. Text without such bytes is returned unchanged.
std::string logSafe(std::string_view s);

// The most bytes of one caller-supplied text that a log line carries, counted after escaping.
inline constexpr size_t kLogTextLimit = 256;

enum class LogTextForm {
  Plain,   // escaped as by logSafe
  Quoted,  // quoted as by quote (the "%q" form); the limit counts what is inside the quotes
};

// Caller-supplied text for a log line, bounded whatever its size. Escaped in the given form;
// when the escaped text is longer than kLogTextLimit bytes, only the whole characters and
// escapes that fit in kLogTextLimit bytes are kept, followed by "…(N bytes)" where N is the
// length of `s` in bytes. Use it for every request-borne text a log line carries.
std::string logText(std::string_view s, LogTextForm form = LogTextForm::Plain);

}  // namespace kap
