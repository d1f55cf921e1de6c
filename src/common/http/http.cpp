#include "common/http/http.h"

#include <algorithm>

#include "common/base/text.h"

namespace kap::http {

std::string Headers::get(std::string_view name) const {
  for (const auto& [n, v] : fields_) {
    if (equalFoldASCII(n, name)) return v;
  }
  return {};
}

bool Headers::has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const auto& f) { return equalFoldASCII(f.first, name); });
}

void Headers::set(std::string_view name, std::string_view value) {
  del(name);
  fields_.emplace_back(std::string(name), std::string(value));
}

void Headers::add(std::string_view name, std::string_view value) {
  fields_.emplace_back(std::string(name), std::string(value));
}

void Headers::del(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return equalFoldASCII(f.first, name); });
}

std::vector<std::string> Headers::values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [n, v] : fields_) {
    if (equalFoldASCII(n, name)) out.push_back(v);
  }
  return out;
}

void writePlainError(ResponseWriter& w, int status, std::string_view message) {
  Headers& h = w.header();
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
