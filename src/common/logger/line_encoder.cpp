/*
 * Builds the text of one log entry by appending its parts, separated by tabs, to a single string.
 * formatLine drives the appending helpers and, for debug output at warn or above, walks the stack
 * through callerStack. That walk must recognise the logger's own frames, by file or by function
 * name, to start at the code that logged. No state is shared between calls, so Core::write can
 * format a line before the output lock is taken.
 */
#include "common/logger/line_encoder.h"

#include <time.h>

#include <boost/stacktrace.hpp>
#include <cmath>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/json.h"

namespace kap::logger {

namespace {

void appendFieldValue(std::string& out, const FieldValue& v) {
  std::visit(
      [&out](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) {
          json::appendString(out, x);
        } else if constexpr (std::is_same_v<T, kap::Error>) {
          json::appendString(out, x.text());
        } else if constexpr (std::is_same_v<T, bool>) {
          out += x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, double>) {
          // Non-finite numbers have no JSON form; they are written as texts.
          if (!json::appendNumber(out, x)) {
            json::appendString(out, std::isnan(x) ? "NaN" : x > 0 ? "+Inf" : "-Inf");
          }
        } else {
          // Only int64_t and uint64_t are left here; both are written as plain decimals.
          fmt::format_to(std::back_inserter(out), "{}", x);
        }
      },
      v);
}

bool isLoggerFrame(std::string_view file) {
  return file.find("/common/logger/") != std::string_view::npos ||
         file.find("boost/stacktrace") != std::string_view::npos;
}

// Logger code inlined into the caller's object has no file of ours, so it is known by name. A
// hook's `write(const Entry&)` is part of the logging call too, wherever the hook lives.
bool isLoggerFunction(std::string_view name) {
  // These are substring matches, because a frame's name may carry a return type or a parameter
  // list around the text.
  for (std::string_view inner :
       {"kap::logger::Logger::", "kap::logger::Core::", "kap::logger::formatLine",
        "kap::logger::callerStack", "(kap::logger::Entry const&)", "boost::stacktrace::"}) {
    if (name.find(inner) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace

std::string_view levelWord(Level l) {
  switch (l) {
    case Level::Debug:
      return "DEBUG";
    case Level::Info:
      return "INFO";
    case Level::Warn:
      return "WARN";
    case Level::Error:
      return "ERROR";
    case Level::Fatal:
      return "FATAL";
  }
  // Values 3 and 4 lie between Error (2) and Fatal (5) without a name of their own. Literals are
  // returned because the view must outlive this call.
  switch (static_cast<int>(l)) {
    case 3:
      return "LEVEL(3)";
    case 4:
      return "LEVEL(4)";
  }
  return "LEVEL(?)";
}

void appendTime(std::string& out, std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  time_t secs = static_cast<time_t>(ns / 1'000'000'000);
  int64_t rem = ns % 1'000'000'000;
  // Division rounds toward zero, so a time before 1970 leaves a negative remainder: -1 ns gives 0
  // s and -1 ns, corrected to -1 s and 999999999 ns, which prints as .999.
  if (rem < 0) {
    rem += 1'000'000'000;
    --secs;
  }
  struct tm tm {};
  localtime_r(&secs, &tm);
  fmt::format_to(std::back_inserter(out), "{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}.{:03d}",
                 tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                 static_cast<int>(rem / 1'000'000));
  long off = tm.tm_gmtoff;
  if (off == 0) {
    out.push_back('Z');
    return;
  }
  char sign = off < 0 ? '-' : '+';
  // The sign is already taken, so the divisions work on a positive offset: 19800 s becomes 330
  // minutes, written +0530.
  if (off < 0) off = -off;
  off /= 60;
  fmt::format_to(std::back_inserter(out), "{}{:02d}{:02d}", sign, off / 60, off % 60);
}

void appendFields(std::string& out, std::span<const Field> fields) {
  out.push_back('{');
  bool first = true;
  for (const Field& f : fields) {
    if (!first) out += ", ";
    first = false;
    json::appendString(out, f.key);
    out += ": ";
    appendFieldValue(out, f.value);
  }
  out.push_back('}');
}

std::string callSite(const SourceLocation& loc) {
  std::string_view path = loc.file_name();
  size_t slash = path.rfind('/');
  // A slash at index 0 has nothing before it to search, so it is left out and slash - 1 cannot
  // wrap. "/src/mqtt/client.cpp" becomes "mqtt/client.cpp", and "mqtt/client.cpp" stays whole.
  if (slash != std::string_view::npos && slash > 0) {
    size_t prev = path.rfind('/', slash - 1);
    path.remove_prefix(prev == std::string_view::npos ? 0 : prev + 1);
  }
  return fmt::format("{}:{}", path, loc.line());
}

// The capture happens inside this function, so its own frame is on the stack and is dropped by
// name.
std::vector<StackFrame> callerStack() { return callerStack(boost::stacktrace::stacktrace()); }

std::vector<StackFrame> callerStack(const boost::stacktrace::stacktrace& st) {
  std::vector<StackFrame> frames;
  // True only until the first outside frame. Logger frames further out are then kept, since they
  // are part of how the caller was reached.
  bool inLogger = true;
  for (const auto& f : st) {
    std::string file = f.source_file();
    if (inLogger) {
      // Everything up to the first frame outside the logger belongs to the logging call itself.
      std::string name = f.name();
      if (isLoggerFrame(file) || isLoggerFunction(name)) {
        continue;
      }
      inLogger = false;
    }
    frames.push_back(StackFrame{f.name(), std::move(file), static_cast<unsigned>(f.source_line())});
  }
  return frames;
}

std::string formatLine(const Entry& e, bool debug) {
  std::string out;
  out.reserve(96 + e.message.size());
  appendTime(out, e.time);
  out.push_back('\t');
  out += levelWord(e.level);
  if (!e.name.empty()) {
    out.push_back('\t');
    out += e.name;
  }
  if (debug) {
    out.push_back('\t');
    out += callSite(e.location);
  }
  out.push_back('\t');
  out += e.message;
  if (!e.fields.empty()) {
    out.push_back('\t');
    appendFields(out, e.fields);
  }
  if (debug && e.level >= Level::Warn) {
    for (const StackFrame& f : callerStack()) {
      out.push_back('\n');
      // A frame without debug information can lack its name or file; "unknown" holds the place so
      // that each frame still takes two lines.
      out += f.function.empty() ? std::string_view("unknown") : std::string_view(f.function);
      out += "\n\t";
      out += f.file.empty() ? std::string_view("unknown") : std::string_view(f.file);
      fmt::format_to(std::back_inserter(out), ":{}", f.line);
    }
  }
  out.push_back('\n');
  return out;
}

}  // namespace kap::logger
