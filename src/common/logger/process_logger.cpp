// The process-wide logger that logger.h declares last (Log, BaseLog, CreateLogger, Configure,
// Sync, Reopen); logger.cpp holds the Logger handle itself, and logger.h is the header of both.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/base/files.h"
#include "common/base/strfmt.h"
#include "common/base/text.h"
#include "common/logger/logger.h"
#include "common/logger/outputs.h"

namespace kap::logger {

namespace {

// The mutex guards the shared pointers, the retired list and the output paths. Each raw pointer
// mirrors its shared pointer, so Log() and BaseLog(), which run on every log call, can read it
// without taking the lock.
struct Handles {
  std::mutex mu;
  std::shared_ptr<Logger> log;
  std::shared_ptr<Logger> base;
  std::atomic<Logger*> logRaw{nullptr};
  std::atomic<Logger*> baseRaw{nullptr};
  // Every logger ever installed stays alive: Log() hands out plain references that callers may
  // still be using when start-up replaces the handle.
  std::vector<std::shared_ptr<Logger>> retired;
  // Entries accumulate across Configure calls: after {"a"} and then {"b"}, the second logger is
  // opened on both.
  std::vector<std::string> outputPaths;

  void setLog(std::shared_ptr<Logger> l) {
    std::lock_guard<std::mutex> lock(mu);
    if (log) retired.push_back(log);
    log = std::move(l);
    // The release store pairs with the acquire load in Log(), so a thread that sees the new
    // pointer also sees a fully built logger.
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
    // This runs inside the initialisation of a function-local static, so CreateLogger must not
    // call handles(): entering it again on the same thread is undefined.
    auto def = CreateLogger(false, {"stderr"}, Level::Info, 0, 0);
    // One logger serves under both names, so neither raw pointer is null once handles() has
    // returned.
    st->setBase(def);
    st->setLog(def);
    return st;
  }();
  return *h;
}

// Start the default logger with the module, before the service's entry point runs.
[[maybe_unused]] const bool kDefaultInstalled = (handles(), true);

// Only the word "true", in any letter case, turns debug on; "1" or "yes" leaves it off.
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

// The new logger must not be null, because Log() dereferences the raw pointer unchecked.
void setLog(std::shared_ptr<Logger> l) { handles().setLog(std::move(l)); }
void setBaseLog(std::shared_ptr<Logger> l) { handles().setBase(std::move(l)); }

std::vector<std::string> outputPaths() {
  Handles& h = handles();
  std::lock_guard<std::mutex> lock(h.mu);
  return h.outputPaths;
}

// A caller never gets null: outputs that cannot be opened end the process with status 2.
std::shared_ptr<Logger> CreateLogger(bool debug, const std::vector<std::string>& outputs,
                                     Level level, int64_t samplingInitial,
                                     int64_t samplingThereafter) {
  auto core = Core::open(debug, outputs, level, samplingInitial, samplingThereafter);
  if (!core) {
    std::string msg = core.error().text() + "\n";
    ssize_t n = ::write(STDERR_FILENO, msg.data(), msg.size());
    (void)n;
    // _Exit runs no destructors or exit handlers, so stdio buffers are flushed by hand first.
    std::fflush(nullptr);
    std::_Exit(2);
  }
  return std::make_shared<Logger>(std::move(*core));
}

// An entry whose directory cannot be made is skipped and the rest go on; if none is left,
// Core::open falls back to standard error. An entry that passes this step but cannot be opened
// still ends the process in CreateLogger.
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
    // After Configure both names share one core. Comparing addresses keeps its files from being
    // reopened twice and its errors from being listed twice.
    if (std::find(done.begin(), done.end(), core) != done.end()) continue;
    done.push_back(core);
    for (Error& e : core->reopenFiles()) errs.push_back(std::move(e));
  }
  return errs;
}

}  // namespace kap::logger
