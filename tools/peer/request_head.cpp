/*
 * Finds where an HTTP request head ends, splits it into the request line and its headers, and
 * looks headers up by name without regard to ASCII case.
 */
#include "peer/request_head.hpp"

namespace qm::peer {

namespace {

char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (asciiLower(a[i]) != asciiLower(b[i])) return false;
  }
  return true;
}

std::string_view trimOws(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::optional<std::string> findHeader(const std::vector<Header>& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (equalsIgnoringCase(key, name)) return value;
  }
  return std::nullopt;
}

std::size_t requestHeadSize(std::string_view bytes) {
  const std::size_t at = bytes.find("\r\n\r\n");
  return at == std::string_view::npos ? 0 : at + 4;
}

RequestHead parseRequestHead(std::string_view head) {
  RequestHead out;
  std::size_t at = 0;
  while (at < head.size()) {
    std::size_t end = head.find("\r\n", at);
    if (end == std::string_view::npos) end = head.size();
    const std::string_view line = head.substr(at, end - at);
    // The empty line ends the head, and anything after it is ignored.
    if (line.empty()) break;
    if (at == 0) {
      out.requestLine = line;
      // For example, "GET /a?b HTTP/1.1" gives method GET and target /a?b. A line without a space
      // is all method, with an empty target.
      const std::size_t space = line.find(' ');
      out.method = line.substr(0, space);
      if (space != std::string_view::npos) {
        const std::string_view rest = line.substr(space + 1);
        out.target = rest.substr(0, rest.find(' '));
      }
    } else {
      const std::size_t colon = line.find(':');
      const std::string_view value = colon == std::string_view::npos ? "" : trimOws(line.substr(colon + 1));
      // With no colon, substr(0, npos) takes the whole line as the name.
      out.headers.emplace_back(line.substr(0, colon), value);
    }
    // A last line without CRLF set end to the head's size, so at moves past it and the loop ends.
    at = end + 2;
  }
  return out;
}

}  // namespace qm::peer
