// Splits the head of a raw HTTP message, for test peers that read the bytes a server or client
// really sent instead of trusting a parser of ours.
//
//   auto head = kap::testing::parseHttpHead("HTTP/1.1 200 OK\r\nAllow: GET");
//   head.startLine;  // "HTTP/1.1 200 OK"
//   head.fields;     // {{"Allow", "GET"}}
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kap::testing {

struct HttpHead {
  std::string startLine;
  // In the order sent, names as sent; leading spaces of each value dropped.
  std::vector<std::pair<std::string, std::string>> fields;
};

// `head` runs up to, not including, the blank line that ends it. A field line without a colon
// is skipped.
inline HttpHead parseHttpHead(std::string_view head) {
  HttpHead out;
  size_t lineEnd = head.find("\r\n");
  out.startLine = std::string(head.substr(0, lineEnd));
  size_t pos = lineEnd == std::string_view::npos ? head.size() : lineEnd + 2;
  while (pos < head.size()) {
    size_t e = head.find("\r\n", pos);
    if (e == std::string_view::npos) e = head.size();
    std::string_view line = head.substr(pos, e - pos);
    size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      out.fields.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }
    pos = e + 2;
  }
  return out;
}

}  // namespace kap::testing
