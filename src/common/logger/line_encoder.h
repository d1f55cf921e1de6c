// The log line's text: time, level word, name, call site, message, fields and, in debug mode, the
// caller's stack. The output set writes what formatLine returns; the error-reporting hook reads
// the caller's stack with callerStack.
//
//   std::string line = formatLine(entry, /*debug=*/false);
//   // "2026-03-01T14:05:09.123+0100\tINFO\tmqtt\tconnected\n"
#pragma once

#include <boost/stacktrace/stacktrace.hpp>
#include <chrono>
#include <span>
#include <string>
#include <vector>

#include "common/logger/logger.h"

namespace kap::logger {

// One frame of a call stack, innermost first in a list.
struct StackFrame {
  std::string function;
  std::string file;
  unsigned line = 0;
};

// The calling thread's stack, starting at the frame that called into the logger.
std::vector<StackFrame> callerStack();
// The same from frames captured earlier (resolving names and lines is the costly part).
std::vector<StackFrame> callerStack(const boost::stacktrace::stacktrace& captured);

// Appends "2026-03-01T14:05:09.123+0100" (local time; "Z" when the offset is zero).
void appendTime(std::string& out, std::chrono::system_clock::time_point t);
// Appends the fields as {"key": value, ...}.
void appendFields(std::string& out, std::span<const Field> fields);
// "dir/file.cpp:123": the last directory of the source path, the file name and the line.
std::string callSite(const SourceLocation& loc);
// The whole line of `e` with its trailing newline; `debug` adds the call site and, at warn and
// above, the stack.
std::string formatLine(const Entry& e, bool debug);

}  // namespace kap::logger
