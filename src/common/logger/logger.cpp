/*
 * Routes each entry to the core's outputs and to an optional hook, each with its own level test. A
 * Logger holds only shared pointers and a name, so named and withTee return new loggers over the
 * same core and leave this one unchanged. A fatal entry flushes both destinations and ends the
 * process.
 */
#include "common/logger/logger.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "common/logger/outputs.h"

namespace kap::logger {

namespace {

// Sends each entry to two hooks (a logger given a second tee keeps its first).
class BothHooks final : public Hook {
 public:
  BothHooks(std::shared_ptr<Hook> a, std::shared_ptr<Hook> b)
      : a_(std::move(a)), b_(std::move(b)) {}
  bool enabled(Level l) const override { return a_->enabled(l) || b_->enabled(l); }
  void write(const Entry& e) override {
    // Each hook is asked again, since the joint enabled is true when just one of them wants the
    // level.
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

void Logger::writeEntry(Level l, std::string_view message, std::span<const Field> fields,
                        const SourceLocation& loc) {
  bool toCore = core_ && core_->enabled(l);
  bool toTee = tee_ && tee_->enabled(l);
  if (toCore || toTee) {
    // The entry only views the name, message and fields, so a hook that keeps them after write
    // returns must copy them.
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
  // This stands outside the check above: a fatal call ends the process even when no destination
  // takes the level.
  if (l >= Level::Fatal) fatalExit();
}

std::shared_ptr<Logger> Logger::named(std::string_view name) const {
  // "mqtt" under "app" gives "app.mqtt"; an empty part adds no dot.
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
  // _Exit skips the usual flush of stdio buffers, so it is done here.
  std::fflush(nullptr);
  // No destructor or shutdown step of the service may run after a fatal entry.
  std::_Exit(1);
}

}  // namespace kap::logger
