// The JSON writer: compact output; objects of the value model are written with their keys in
// ascending byte order (last repeated key wins); records are written member by member in the
// order the caller gives. <, >, &, U+2028, U+2029 are escaped, invalid UTF-8 becomes \ufffd.
//
//   json::Writer w; w.beginObject(); w.key("status"); w.string("ok"); w.endObject();
//   std::string out = w.take();
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "common/json/value.h"

namespace kap::json {

class Writer {
 public:
  Writer() = default;
  void beginObject();
  void endObject();
  void beginArray();
  void endArray();
  void key(std::string_view k);
  void string(std::string_view s);
  // Shortest round-trip form, exponent outside [1e-6, 1e21); -0 is written as 0.
  void number(double d);
  void integer(int64_t i);
  void unsignedInteger(uint64_t u);
  void boolean(bool b);
  void null();
  void value(const Value& v);  // objects with sorted keys, at every level
  // Raw JSON text inserted as one value (must already be valid JSON).
  void raw(std::string_view json);

  void reserve(size_t n) { out_.reserve(n); }
  const std::string& str() const { return out_; }
  std::string take() { return std::move(out_); }
  // True once a value could not be written (a NaN or infinite number, written as null in its
  // place); the text is then not a faithful encoding and should not be sent.
  bool failed() const { return failed_; }

 private:
  void separator();
  // Whether a comma comes before the next value or key; notes that one is coming.
  bool takeSeparator();
  void closeContainer();
  std::string out_;
  bool failed_ = false;
  size_t depth_ = 0;       // open containers
  bool topEmpty_ = false;  // the innermost open container has no member yet
  bool afterKey_ = false;
};

// Convenience: the compact text of one value (a non-finite number is written as null).
std::string write(const Value& v);
// Appends the escaped JSON string literal of `s` (with quotes) to `out`.
void appendString(std::string& out, std::string_view s);
// Appends the number text of `d` (as `Writer::number`). Non-finite values are an error.
bool appendNumber(std::string& out, double d);

}  // namespace kap::json
