/*
 * Keeps header fields in a vector whose first count_ entries are live, with spent entries behind
 * them for reuse. Lookups scan the live part in order and compare names without regard to ASCII
 * case. The two answer writers set their fields first, then the status, then the body.
 */
#include "common/http/http.h"

#include <algorithm>

#include "common/base/text.h"

namespace kap::http {

std::string Headers::get(std::string_view name) const {
  for (const auto& [n, v] : all()) {
    if (equalFoldASCII(n, name)) return v;
  }
  return {};
}

bool Headers::has(std::string_view name) const {
  const auto fields = all();
  return std::any_of(fields.begin(), fields.end(),
                     [&](const Field& f) { return equalFoldASCII(f.first, name); });
}

// A replaced field moves to the end. Neither argument may view a string held in these headers,
// since del swaps them and add overwrites them.
void Headers::set(std::string_view name, std::string_view value) {
  del(name);
  add(name, value);
}

void Headers::add(std::string_view name, std::string_view value) {
  if (count_ < fields_.size()) {
    setText(fields_[count_].first, name);
    setText(fields_[count_].second, value);
  } else {
    fields_.emplace_back(std::string(name), std::string(value));
  }
  ++count_;
}

// Keeps the order of the others; the removed ones move past count_ with their storage.
void Headers::del(std::string_view name) {
  size_t kept = 0;
  for (size_t i = 0; i < count_; ++i) {
    if (equalFoldASCII(fields_[i].first, name)) continue;
    // Removing B from A, B, C swaps C into slot 1 and B into slot 2; count_ becomes 2 and the next
    // add overwrites B's slot.
    if (kept != i) std::swap(fields_[kept], fields_[i]);
    ++kept;
  }
  count_ = kept;
}

std::vector<std::string> Headers::values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [n, v] : all()) {
    if (equalFoldASCII(n, name)) out.push_back(v);
  }
  return out;
}

void writePlainError(ResponseWriter& w, int status, std::string_view message) {
  Headers& h = w.header();
  // A length set earlier for another body would not match this one.
  h.del("Content-Length");
  h.set("Content-Type", "text/plain; charset=utf-8");
  h.set("X-Content-Type-Options", "nosniff");
  w.writeHeader(status);
  std::string body;
  body.reserve(message.size() + 1);
  body.append(message);
  body.push_back('\n');
  w.write(body);
}

void writeJSON(ResponseWriter& w, int status, std::string_view json) {
  w.header().set("Content-Type", "application/json");
  w.writeHeader(status);
  w.write(json);
  w.write("\n");
}

}  // namespace kap::http
