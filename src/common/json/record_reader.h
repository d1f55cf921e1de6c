// Reading a record out of a decoded JSON value by the service's rules: a key matches exactly or
// under Unicode simple case folding, the last repeated member counts, a wrong type is an error.
//
//   auto v = json::parseRecord(body);           // Result<Value>
//   json::RecordReader r(*v);                   // errors when *v is neither object nor null
//   r.field("username", rec.Username);          // exact key, else case-folded; last one counts
//   if (!r.ok()) return fail(r.error());
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/errors.h"
#include "common/json/value.h"

namespace kap::json {

// True when `candidate` equals the ASCII text `asciiKey` under Unicode simple case folding
// (letter case ignored; U+017F long s matches s, U+212A Kelvin sign matches k).
bool equalFold(std::string_view candidate, std::string_view asciiKey);

// Fills a record from a decoded value by the service's rules. Construct it on the decoded value:
// an object is read member by member, null leaves every field untouched, anything else makes
// `error()` non-empty. Each `field` call takes the members named by one record key (exactly or
// under `equalFold`) in document order, as if each set the field in turn, and any of them of the
// wrong type sets the error. For a text, number or bool field a null member changes nothing, so
// the latest non-null one counts; a null member empties a list or object field, so there the
// latest member counts, null or not. Absent members leave the field untouched. An object field
// receives each of its keys once (last wins).
class RecordReader {
 public:
  explicit RecordReader(const Value& v);

  void field(std::string_view key, std::string& out);
  void field(std::string_view key, double& out);
  void field(std::string_view key,
             uint64_t& out);  // whole non-negative number, no fraction/exponent
  void field(std::string_view key, bool& out);
  void field(std::string_view key, std::vector<std::string>& out);  // array of strings, or null
  void field(std::string_view key, Object& out);                    // object, or null
  // The latest member matching `key` (exactly or under `equalFold`, null included), or nullptr.
  const Value* member(std::string_view key) const;

  const Error& error() const { return err_; }
  bool ok() const { return err_.ok(); }

 private:
  const Object* obj_ = nullptr;
  Error err_;
};

}  // namespace kap::json
