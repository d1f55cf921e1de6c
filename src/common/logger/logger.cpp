#include "common/logger/logger.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/stacktrace.hpp>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "common/base/files.h"
#include "common/base/text.h"
#include "common/json/json.h"
#include "common/logger/core.h"
#include "common/base/strfmt.h"

namespace kap::logger {

namespace {

std::string errnoText(int err) { return kap::errnoText(err, ErrnoStyle::System); }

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
  for (std::string_view inner :
       {"kap::logger::Logger::", "kap::logger::Core::", "kap::logger::formatLine",
        "kap::logger::callerStack", "(kap::logger::Entry const&)", "boost::stacktrace::"}) {
    if (name.find(inner) != std::string_view::npos) return true;
  }
  return false;
}

// Writes all of `data` to fd. SIGPIPE is kept from ending the process when a reader of a pipe
// or socket output has gone away: a failed write must never stop the service.
int writeAll(const Core::Output& o, std::string_view data) {
  sigset_t pipeSet, old;
  bool masked = false;
  bool wasPending = false;
  if (o.pipe) {
    sigemptyset(&pipeSet);
    sigaddset(&pipeSet, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    wasPending = sigismember(&pending, SIGPIPE);
    masked = pthread_sigmask(SIG_BLOCK, &pipeSet, &old) == 0;
  }
  int err = 0;
  while (!data.empty()) {
    ssize_t n = o.socket ? ::send(o.fd, data.data(), data.size(), MSG_NOSIGNAL)
                         : ::write(o.fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  if (masked) {
    if (err == EPIPE && !wasPending) {
      struct timespec zero = {0, 0};
      sigtimedwait(&pipeSet, nullptr, &zero);
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
  }
  return err;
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
  switch (static_cast<int>(l)) {
    case 3:
      return "LEVEL(3)";
    case 4:
      return "LEVEL(4)";
  }
  return "LEVEL(?)";
}

// ---- line encoding ----

void appendTime(std::string& out, std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  time_t secs = static_cast<time_t>(ns / 1'000'000'000);
  int64_t rem = ns % 1'000'000'000;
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
  if (slash != std::string_view::npos && slash > 0) {
    size_t prev = path.rfind('/', slash - 1);
    path.remove_prefix(prev == std::string_view::npos ? 0 : prev + 1);
  }
  return fmt::format("{}:{}", path, loc.line());
}

std::vector<StackFrame> callerStack() { return callerStack(boost::stacktrace::stacktrace()); }

std::vector<StackFrame> callerStack(const boost::stacktrace::stacktrace& st) {
  std::vector<StackFrame> frames;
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
      out += f.function.empty() ? std::string_view("unknown") : std::string_view(f.function);
      out += "\n\t";
      out += f.file.empty() ? std::string_view("unknown") : std::string_view(f.file);
      fmt::format_to(std::back_inserter(out), ":{}", f.line);
    }
  }
  out.push_back('\n');
  return out;
}

// ---- the journal's stream form ----

int journalPriority(Level l) {
  if (l <= Level::Debug) return 7;
  if (l == Level::Info) return 6;
  if (l == Level::Warn) return 4;
  if (l < Level::Fatal) return 3;
  return 2;
}

std::string journalLine(Level l, std::string_view line) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  std::string out;
  out.reserve(line.size() + 8);
  fmt::format_to(std::back_inserter(out), "<{}>", journalPriority(l));
  for (char c : line) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\0') {
      out += "\\x00";
    } else {
      out.push_back(c);
    }
  }
  out.push_back('\n');
  return out;
}

bool isJournalStream(int fd) {
  const char* v = std::getenv("JOURNAL_STREAM");
  if (v == nullptr) return false;
  std::string_view s(v);
  size_t colon = s.find(':');
  if (colon == std::string_view::npos) return false;
  auto number = [](std::string_view t, uint64_t& out) {
    auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
    return !t.empty() && ec == std::errc() && ptr == t.data() + t.size();
  };
  uint64_t dev = 0, ino = 0;
  if (!number(s.substr(0, colon), dev) || !number(s.substr(colon + 1), ino)) return false;
  struct stat st {};
  if (fstat(fd, &st) != 0) return false;
  return static_cast<uint64_t>(st.st_dev) == dev && static_cast<uint64_t>(st.st_ino) == ino;
}

// ---- outputs ----

Result<std::string> outputFilePath(std::string_view entry) {
  if (!entry.starts_with("file:")) return std::string(entry);
  std::string_view rest = entry.substr(5);
  if (rest.find('?') != std::string_view::npos) {
    return fail(newError("query parameters are not allowed in file URLs"));
  }
  if (rest.find('#') != std::string_view::npos) {
    return fail(newError("fragments are not allowed in file URLs"));
  }
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    size_t slash = rest.find('/');
    std::string_view host = rest.substr(0, slash);
    if (!host.empty() && host != "localhost") {
      return fail(newError("file URLs must leave the host empty or use localhost"));
    }
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  if (rest.empty()) return fail(newError("file URL without a path"));
  std::string path;
  for (size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] == '%') {
      auto hexv = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
      };
      if (i + 2 >= rest.size() + 0 || hexv(rest[i + 1]) < 0 || hexv(rest[i + 2]) < 0) {
        return fail(newError("invalid escape in file URL"));
      }
      path.push_back(static_cast<char>(hexv(rest[i + 1]) * 16 + hexv(rest[i + 2])));
      i += 2;
    } else {
      path.push_back(rest[i]);
    }
  }
  return path;
}

std::string outputDirectory(std::string_view entry) {
  std::string path(entry);
  if (entry.starts_with("file:")) {
    auto p = outputFilePath(entry);
    // A malformed URL fails later, when it is opened; its directory is not ours to create.
    if (!p) return ".";
    path = *p;
  }
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

Core::Core(bool debug, Level level, int64_t initial, int64_t thereafter)
    : debug_(debug), level_(debug ? Level::Debug : level) {
  if (!debug) {
    sampler_ = std::make_unique<Sampler>(std::chrono::seconds(1), initial > 0 ? initial : 25,
                                         thereafter > 0 ? thereafter : 25);
  }
}

Core::~Core() {
  for (Output& o : outputs_) {
    if (o.owned) ::close(o.fd);
  }
}

Result<std::shared_ptr<Core>> Core::open(bool debug, const std::vector<std::string>& outputs,
                                         Level level, int64_t samplingInitial,
                                         int64_t samplingThereafter) {
  std::shared_ptr<Core> core(new Core(debug, level, samplingInitial, samplingThereafter));
  std::vector<std::string> entries = outputs;
  if (entries.empty()) entries.push_back("stderr");
  for (const std::string& entry : entries) {
    Output o;
    o.entry = entry;
    if (entry == "stdout") {
      o.fd = STDOUT_FILENO;
      o.journal = isJournalStream(STDOUT_FILENO);
      core->hasJournal_ = core->hasJournal_ || o.journal;
    } else if (entry == "stderr") {
      o.fd = STDERR_FILENO;
    } else {
      auto path = outputFilePath(entry);
      if (!path) {
        return fail(newError(
            fmt::format("cannot open log output {}: {}", kap::quote(entry), path.error().text())));
      }
      int fd = ::open(path->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
      if (fd < 0) {
        int err = errno;
        return fail(newError(fmt::format("cannot open log output {}: open {}: {}",
                                         kap::quote(entry), kap::quote(*path), errnoText(err))));
      }
      o.fd = fd;
      o.owned = true;
      o.path = *path;
    }
    struct stat st {};
    if (fstat(o.fd, &st) == 0) {
      o.socket = S_ISSOCK(st.st_mode);
      o.pipe = S_ISFIFO(st.st_mode);
    }
    core->outputs_.push_back(std::move(o));
  }
  return core;
}

void Core::write(const Entry& e) {
  if (sampler_) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(e.time.time_since_epoch());
    if (!sampler_->check(e.level, e.message, ns.count())) return;
  }
  writeLine(e.level, formatLine(e, debug_));
}

void Core::writeLine(Level l, std::string_view text) {
  // Built before the lock: only outputs that are the journal take this form.
  const std::string journalText = hasJournal_ ? journalLine(l, text) : std::string();
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::pair<size_t, int>> failed;
  for (size_t i = 0; i < outputs_.size(); ++i) {
    const Output& o = outputs_[i];
    if (int err = writeAll(o, o.journal ? std::string_view(journalText) : text)) {
      failed.emplace_back(i, err);
    }
  }
  // A failed write is reported on the outputs that still work; logging goes on.
  for (const auto& [idx, err] : failed) {
    std::string note;
    appendTime(note, std::chrono::system_clock::now());
    note +=
        fmt::format(" write error: {}: {}\n", kap::logSafe(outputs_[idx].entry), errnoText(err));
    for (size_t i = 0; i < outputs_.size(); ++i) {
      bool alsoFailed = false;
      for (const auto& f : failed) alsoFailed = alsoFailed || f.first == i;
      if (alsoFailed) continue;
      writeAll(outputs_[i], outputs_[i].journal ? journalLine(Level::Error, note) : note);
    }
  }
}

std::vector<Error> Core::reopen() {
  std::vector<Error> errs;
  // The list of outputs and their paths never change after open; only the file behind an
  // output's descriptor does, and only under the lock.
  for (Output& o : outputs_) {
    if (!o.owned) continue;
    int fd = ::open(o.path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) {
      int err = errno;
      errs.push_back(
          newError(fmt::format("cannot reopen log output {}: open {}: {}", kap::quote(o.entry),
                               kap::quote(o.path), errnoText(err))));
      continue;
    }
    struct stat st {};
    const bool known = fstat(fd, &st) == 0;
    {
      std::lock_guard<std::mutex> lock(mu_);
      // The output keeps its descriptor number; the new file takes the old one's place
      // atomically, so a writer never sees a closed or half-replaced descriptor.
      if (dup3(fd, o.fd, O_CLOEXEC) < 0) {
        int err = errno;
        errs.push_back(newError(
            fmt::format("cannot reopen log output {}: {}", kap::quote(o.entry), errnoText(err))));
      } else if (known) {
        o.socket = S_ISSOCK(st.st_mode);
        o.pipe = S_ISFIFO(st.st_mode);
      }
    }
    ::close(fd);
  }
  return errs;
}

Error Core::sync() { return {}; }

// ---- Logger ----

namespace {

// Sends each entry to two hooks (a logger given a second tee keeps its first).
class BothHooks final : public Hook {
 public:
  BothHooks(std::shared_ptr<Hook> a, std::shared_ptr<Hook> b)
      : a_(std::move(a)), b_(std::move(b)) {}
  bool enabled(Level l) const override { return a_->enabled(l) || b_->enabled(l); }
  void write(const Entry& e) override {
    if (a_->enabled(e.level)) a_->write(e);
    if (b_->enabled(e.level)) b_->write(e);
  }
  Error sync() override {
    Error ea = a_->sync();
    Error eb = b_->sync();
    return eb ? eb : ea;
  }

 private:
  std::shared_ptr<Hook> a_, b_;
};

}  // namespace

Logger::Logger(std::shared_ptr<Core> core, std::shared_ptr<Hook> tee, std::string name)
    : core_(std::move(core)), tee_(std::move(tee)), name_(std::move(name)) {}

bool Logger::enabled(Level l) const {
  return (core_ && core_->enabled(l)) || (tee_ && tee_->enabled(l));
}

void Logger::log(Level l, std::string_view message, std::span<const Field> fields,
                 const SourceLocation& loc) {
  bool toCore = core_ && core_->enabled(l);
  bool toTee = tee_ && tee_->enabled(l);
  if (toCore || toTee) {
    Entry e;
    e.level = l;
    e.time = std::chrono::system_clock::now();
    e.name = name_;
    e.message = message;
    e.fields = fields;
    e.location = loc;
    if (toCore) core_->write(e);
    if (toTee) tee_->write(e);
  }
  if (l >= Level::Fatal) fatalExit();
}

std::shared_ptr<Logger> Logger::named(std::string_view name) const {
  std::string full = name_.empty()  ? std::string(name)
                     : name.empty() ? name_
                                    : name_ + "." + std::string(name);
  return std::make_shared<Logger>(core_, tee_, std::move(full));
}

std::shared_ptr<Logger> Logger::withTee(std::shared_ptr<Hook> tee) const {
  if (!tee) return std::make_shared<Logger>(core_, tee_, name_);
  if (!tee_) return std::make_shared<Logger>(core_, std::move(tee), name_);
  return std::make_shared<Logger>(core_, std::make_shared<BothHooks>(tee_, std::move(tee)), name_);
}

kap::Error Logger::sync() const {
  Error err;
  if (core_) err = core_->sync();
  if (tee_) {
    if (Error te = tee_->sync()) err = te;
  }
  return err;
}

void Logger::fatalExit() const {
  sync();
  std::fflush(nullptr);
  // No destructor or shutdown step of the service may run after a fatal entry.
  std::_Exit(1);
}

// ---- process-wide handles ----

namespace {

struct Handles {
  std::mutex mu;
  std::shared_ptr<Logger> log;
  std::shared_ptr<Logger> base;
  std::atomic<Logger*> logRaw{nullptr};
  std::atomic<Logger*> baseRaw{nullptr};
  // Every logger ever installed stays alive: Log() hands out plain references that callers may
  // still be using when start-up replaces the handle.
  std::vector<std::shared_ptr<Logger>> retired;
  std::vector<std::string> outputPaths;

  void setLog(std::shared_ptr<Logger> l) {
    std::lock_guard<std::mutex> lock(mu);
    if (log) retired.push_back(log);
    log = std::move(l);
    logRaw.store(log.get(), std::memory_order_release);
  }
  void setBase(std::shared_ptr<Logger> l) {
    std::lock_guard<std::mutex> lock(mu);
    if (base) retired.push_back(base);
    base = std::move(l);
    baseRaw.store(base.get(), std::memory_order_release);
  }
};

Handles& handles() {
  // Never destroyed: threads may log while static objects are being torn down at exit.
  static Handles* h = [] {
    auto* st = new Handles();
    auto def = CreateLogger(false, {"stderr"}, Level::Info, 0, 0);
    st->setBase(def);
    st->setLog(def);
    return st;
  }();
  return *h;
}

// Start the default logger with the module, before the service's entry point runs.
[[maybe_unused]] const bool kDefaultInstalled = (handles(), true);

bool debugFromEnv() {
  const char* v = std::getenv("DEBUG");
  if (v == nullptr) return false;
  return equalFoldASCII(v, "true");
}

}  // namespace

Logger& Log() { return *handles().logRaw.load(std::memory_order_acquire); }
Logger& BaseLog() { return *handles().baseRaw.load(std::memory_order_acquire); }

std::shared_ptr<Logger> LogPtr() {
  Handles& h = handles();
  std::lock_guard<std::mutex> lock(h.mu);
  return h.log;
}

std::shared_ptr<Logger> BaseLogPtr() {
  Handles& h = handles();
  std::lock_guard<std::mutex> lock(h.mu);
  return h.base;
}

void setLog(std::shared_ptr<Logger> l) { handles().setLog(std::move(l)); }
void setBaseLog(std::shared_ptr<Logger> l) { handles().setBase(std::move(l)); }

std::vector<std::string> outputPaths() {
  Handles& h = handles();
  std::lock_guard<std::mutex> lock(h.mu);
  return h.outputPaths;
}

std::shared_ptr<Logger> CreateLogger(bool debug, const std::vector<std::string>& outputs,
                                     Level level, int64_t samplingInitial,
                                     int64_t samplingThereafter) {
  auto core = Core::open(debug, outputs, level, samplingInitial, samplingThereafter);
  if (!core) {
    std::string msg = core.error().text() + "\n";
    ssize_t n = ::write(STDERR_FILENO, msg.data(), msg.size());
    (void)n;
    std::fflush(nullptr);
    std::_Exit(2);
  }
  return std::make_shared<Logger>(std::move(*core));
}

void Configure(const Options& opts) {
  Handles& h = handles();
  std::vector<std::string> paths;
  bool debug = debugFromEnv();
  for (const std::string& entry : opts.outputs) {
    if (Error e = makeDirectories(outputDirectory(entry), 0755, ErrnoStyle::System)) {
      std::string msg =
          fmt::format("Failed to ensure log directory existance (continuing without logfile): {}\n",
                      kap::logSafe(e.text()));
      ssize_t n = ::write(STDERR_FILENO, msg.data(), msg.size());
      (void)n;
      continue;
    }
    std::lock_guard<std::mutex> lock(h.mu);
    h.outputPaths.push_back(entry);
  }
  {
    std::lock_guard<std::mutex> lock(h.mu);
    paths = h.outputPaths;
  }
  auto l = CreateLogger(debug, paths, opts.level, opts.samplingInitial, opts.samplingThereafter);
  h.setBase(l);
  h.setLog(l);
}

kap::Error Sync() {
  BaseLog().sync();
  return Log().sync();
}

std::vector<kap::Error> Reopen() {
  std::vector<kap::Error> errs;
  std::vector<const Core*> done;
  for (const std::shared_ptr<Logger>& l : {LogPtr(), BaseLogPtr()}) {
    if (!l || !l->core()) continue;
    Core* core = l->core().get();
    if (std::find(done.begin(), done.end(), core) != done.end()) continue;
    done.push_back(core);
    for (Error& e : core->reopen()) errs.push_back(std::move(e));
  }
  return errs;
}

}  // namespace kap::logger
