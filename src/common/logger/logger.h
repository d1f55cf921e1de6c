// The process-wide logger: outputs, line format, level, sampling, named children and a tee
// hook (a second destination for entries, such as an error reporter).
//
//   kap::logger::Log().infof("Listening on {}", addr);                 // fmt syntax, "%v" -> "{}"
//   kap::logger::Log().warnf("got={} want={}", kap::quote(k), kap::quote(w));  // "%q" -> quote()
//   kap::logger::Log().errorw("Failed to read sentry tags file",
//                             {{"path", path}, {"error", err}});       // structured fields
//   auto mqttLog = kap::logger::Log().named("mqtt");
//   kap::logger::Configure({.outputs = cfg.LogFilePaths, .level = cfg.GetLogLevel()});
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <version>
#if defined(__cpp_lib_source_location)
#include <source_location>
#endif
#include <utility>
#include <variant>
#include <vector>

#include "common/base/errors.h"

namespace kap::logger {

// The call site of a log entry: the standard type where the standard library has it; a stand-in
// with the same members otherwise (the fuzzing build's clang lacks it; call sites matter little
// there).
#if defined(__cpp_lib_source_location)
using SourceLocation = std::source_location;
#else
struct SourceLocation {
  static constexpr SourceLocation current(const char* file = __builtin_FILE(),
                                          unsigned line = __builtin_LINE(),
                                          const char* function = __builtin_FUNCTION()) {
    SourceLocation l;
    l.file_ = file;
    l.line_ = line;
    l.function_ = function;
    return l;
  }
  constexpr const char* file_name() const { return file_; }
  constexpr unsigned line() const { return line_; }
  constexpr unsigned column() const { return 0; }
  constexpr const char* function_name() const { return function_; }

  const char* file_ = "";
  unsigned line_ = 0;
  const char* function_ = "";
};
#endif

enum class Level : int8_t { Debug = -1, Info = 0, Warn = 1, Error = 2, Fatal = 5 };

// "DEBUG", "INFO", "WARN", "ERROR", "FATAL".
std::string_view levelWord(Level l);

// A structured field value. An Error value keeps its chain (error reporting reads it).
using FieldValue = std::variant<std::string, int64_t, uint64_t, double, bool, kap::Error>;

struct Field {
  std::string key;
  FieldValue value;
  Field(std::string k, std::string v) : key(std::move(k)), value(std::move(v)) {}
  Field(std::string k, std::string_view v) : key(std::move(k)), value(std::string(v)) {}
  Field(std::string k, const char* v) : key(std::move(k)), value(std::string(v)) {}
  Field(std::string k, kap::Error v) : key(std::move(k)), value(std::move(v)) {}
  Field(std::string k, bool v) : key(std::move(k)), value(v) {}
  Field(std::string k, double v) : key(std::move(k)), value(v) {}
  template <typename I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool>) Field(std::string k, I v)
      : key(std::move(k)) {
    if constexpr (std::is_signed_v<I>)
      value = static_cast<int64_t>(v);
    else
      value = static_cast<uint64_t>(v);
  }
};

// One log entry as the outputs and the tee branch see it.
struct Entry {
  Level level = Level::Info;
  std::chrono::system_clock::time_point time;
  std::string_view name;     // child logger name, empty for the root
  std::string_view message;  // formatted message text
  std::span<const Field> fields;
  SourceLocation location;
};

// A second destination for entries (an error reporter, for one). Must be safe for concurrent use.
class Hook {
 public:
  virtual ~Hook() = default;
  virtual bool enabled(Level l) const = 0;
  // Takes an entry that passed `enabled`.
  virtual void write(const Entry& e) = 0;
  virtual kap::Error sync() = 0;
};

// Outputs, minimum level, sampling and line format of one built logger.
class Core;

// A format string that also captures the call site.
template <typename... Args>
struct FormatAt {
  fmt::format_string<Args...> fmt;
  SourceLocation loc;
  template <typename S>
  requires std::is_convertible_v<const S&, std::string_view>
  consteval FormatAt(const S& s, SourceLocation l = SourceLocation::current()) : fmt(s), loc(l) {}
};

// A message (no formatting) that also captures the call site.
struct MessageAt {
  std::string_view msg;
  SourceLocation loc;
  MessageAt(std::string_view m, SourceLocation l = SourceLocation::current()) : msg(m), loc(l) {}
  MessageAt(const std::string& m, SourceLocation l = SourceLocation::current()) : msg(m), loc(l) {}
  MessageAt(const char* m, SourceLocation l = SourceLocation::current()) : msg(m), loc(l) {}
};

class Logger {
 public:
  Logger(std::shared_ptr<Core> core, std::shared_ptr<Hook> tee = nullptr, std::string name = {});

  // True when an entry of this level would reach the outputs or the tee.
  bool enabled(Level l) const;
  // Writes one entry (level check, sampling and the tee included). Fatal ends the process.
  void writeEntry(Level l, std::string_view message, std::span<const Field> fields,
                  const SourceLocation& loc);

  // Formatted entries: templates use fmt syntax; arguments are formatted only when enabled.
  template <typename... Args>
  void debugf(FormatAt<std::type_identity_t<Args>...> f, Args&&... args) {
    logf(Level::Debug, f, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void infof(FormatAt<std::type_identity_t<Args>...> f, Args&&... args) {
    logf(Level::Info, f, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void warnf(FormatAt<std::type_identity_t<Args>...> f, Args&&... args) {
    logf(Level::Warn, f, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void errorf(FormatAt<std::type_identity_t<Args>...> f, Args&&... args) {
    logf(Level::Error, f, std::forward<Args>(args)...);
  }
  // Writes, flushes every output (and the tee), then ends the process with status 1.
  template <typename... Args>
  [[noreturn]] void fatalf(FormatAt<std::type_identity_t<Args>...> f, Args&&... args) {
    logf(Level::Fatal, f, std::forward<Args>(args)...);
    fatalExit();
  }

  // Print-style entries: the text is written unchanged.
  void debug(MessageAt m) { writeEntry(Level::Debug, m.msg, {}, m.loc); }
  void info(MessageAt m) { writeEntry(Level::Info, m.msg, {}, m.loc); }
  void warn(MessageAt m) { writeEntry(Level::Warn, m.msg, {}, m.loc); }

  // An error entry with structured fields.
  void errorw(MessageAt m, std::initializer_list<Field> fields) {
    writeEntry(Level::Error, m.msg, std::span<const Field>(fields.begin(), fields.size()), m.loc);
  }
  // Any level with structured fields.
  void logw(Level l, MessageAt m, std::initializer_list<Field> fields) {
    writeEntry(l, m.msg, std::span<const Field>(fields.begin(), fields.size()), m.loc);
  }

  // A child whose lines carry `name` between the level and the message.
  std::shared_ptr<Logger> named(std::string_view name) const;
  // A logger writing to this one's outputs and also to `tee`.
  std::shared_ptr<Logger> withTee(std::shared_ptr<Hook> tee) const;

  // Flushes the outputs, then the tee; returns the tee's error when there is one.
  kap::Error sync() const;

  const std::shared_ptr<Core>& core() const { return core_; }
  const std::shared_ptr<Hook>& tee() const { return tee_; }
  const std::string& name() const { return name_; }

 private:
  template <typename... Args>
  void logf(Level l, const FormatAt<std::type_identity_t<Args>...>& f, Args&&... args) {
    if (!enabled(l)) return;
    if constexpr (sizeof...(Args) == 0) {
      fmt::string_view text = f.fmt;
      writeEntry(l, std::string_view(text.data(), text.size()), {}, f.loc);
    } else {
      std::string msg = fmt::format(f.fmt, std::forward<Args>(args)...);
      writeEntry(l, msg, {}, f.loc);
    }
  }
  [[noreturn]] void fatalExit() const;

  std::shared_ptr<Core> core_;
  std::shared_ptr<Hook> tee_;
  std::string name_;
};

// The formatted handle every module logs through, and the structured base handle.
Logger& Log();
Logger& BaseLog();
std::shared_ptr<Logger> LogPtr();
std::shared_ptr<Logger> BaseLogPtr();
// Replace the handles (start-up only, and tests).
void setLog(std::shared_ptr<Logger> l);
void setBaseLog(std::shared_ptr<Logger> l);

// The output entries that Configure accepted, in order.
std::vector<std::string> outputPaths();

// Builds a logger. Outputs: "stdout", "stderr", file paths or file: URLs; empty means stderr.
// An output that cannot be opened ends the process with its error on stderr and status 2.
std::shared_ptr<Logger> CreateLogger(bool debug, const std::vector<std::string>& outputs,
                                     Level level, int64_t samplingInitial,
                                     int64_t samplingThereafter);

// What Configure builds the process logger from.
struct Options {
  // Output entries as CreateLogger takes them; each one's directory is created first (0755).
  std::vector<std::string> outputs;
  Level level = Level::Info;
  // Log sampling per second: the first `samplingInitial` entries of one message, then every
  // `samplingThereafter`-th (zero: the defaults).
  int64_t samplingInitial = 0;
  int64_t samplingThereafter = 0;
};

// Builds the process logger from `opts` and installs it as Log and BaseLog. An output whose
// directory cannot be created is left out with a line on standard error.
void Configure(const Options& opts);

// Flushes BaseLog, then Log; returns the error of the second flush.
kap::Error Sync();

// Reopens the file outputs of Log and BaseLog (for log rotation: the service calls it on
// SIGHUP). Returns one error for each file that could not be reopened; that output goes on
// writing to its old file.
std::vector<kap::Error> Reopen();

}  // namespace kap::logger
