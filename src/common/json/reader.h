// The JSON reader: reads the first JSON value of a text into the value model. Numbers are held as
// doubles (a number outside the double range is an error; -0 stays -0); objects keep every member
// in document order, repeated keys included (`find` returns the last).
//
//   auto v = json::parseFirst(body);            // Result<Value>; bytes after the value are ignored
//   auto w = json::parseWhole(text);            // only JSON white space may follow the value
#pragma once

#include <cstddef>
#include <string_view>

#include "common/base/errors.h"
#include "common/json/value.h"

namespace kap::json {

// Deepest nesting accepted by the reader; deeper input is a decoding error.
inline constexpr int kMaxDepth = 1000;

// Reads the first JSON value of `text`. Empty input, malformed JSON, a value cut short, nesting
// deeper than kMaxDepth or a number outside the double range is an error. Bytes after the first
// complete value are not examined. When `consumed` is given it receives the offset just past the
// first value.
Result<Value> parseFirst(std::string_view text, size_t* consumed = nullptr);

// parseFirst for bodies that are then read with RecordReader: a number too large for a double
// does not fail the read but is kept, marked `outOfRange`, so that under a key the record does
// not use it is ignored like the rest of that key's value. RecordReader refuses it wherever a
// field takes it, also deep inside an object field.
Result<Value> parseRecord(std::string_view text, size_t* consumed = nullptr);

// Refusal of parseWhole when the value is followed by more than white space. The error it
// returns reads "invalid character %q after top-level value" and keeps this one reachable, so a
// caller with its own wording can tell the case with `is`.
extern const Error ErrAfterTopLevelValue;
// parseFirst for texts that must hold one value and nothing but JSON white space after it.
Result<Value> parseWhole(std::string_view text);

}  // namespace kap::json
