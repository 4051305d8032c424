#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The relay's reading of a client's HTTP request head: lenient, since it is
// there to record what a client sent and to answer an upgrade, not to judge.
namespace qm::peer {

using Header = std::pair<std::string, std::string>;  // name as sent, value without surrounding OWS

// The first header of that name, compared without regard to ASCII case.
std::optional<std::string> findHeader(const std::vector<Header>& headers, std::string_view name);

struct RequestHead {
  std::string requestLine;
  std::string method;
  std::string target;           // as sent, query included
  std::vector<Header> headers;  // in order, as received, repeats kept

  std::optional<std::string> header(std::string_view name) const { return findHeader(headers, name); }
  // The target without its query.
  std::string_view path() const { return std::string_view(target).substr(0, target.find('?')); }
  // The key an upgrade answers; empty when there is none.
  std::string webSocketKey() const { return header("Sec-WebSocket-Key").value_or(""); }
};

// The size of the head at the start of bytes, through its empty line, or 0
// while that line has not arrived. Scans all of bytes: the caller bounds them.
std::size_t requestHeadSize(std::string_view bytes);

// Reads a head as requestHeadSize measures it: the request line, then one
// header a line up to the empty line. Lines end in CRLF. A line without a
// colon is a header of that name with an empty value.
RequestHead parseRequestHead(std::string_view head);

}  // namespace qm::peer
