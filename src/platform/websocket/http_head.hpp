#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The HTTP/1.1 response head grammar (RFC 7230), as much of it as the
// WebSocket upgrade needs to read a server's answer. Pure: no I/O.
namespace qm::http {

struct Field {
  std::string_view name;  // a view into the head that was parsed
  std::string value;      // trimmed; folded lines joined with a space
};

struct ResponseHead {
  int status = 0;
  std::vector<Field> fields;  // in order, repeats kept

  // The first field of that name, compared without regard to ASCII case.
  const Field* find(std::string_view name) const;
  // Whether any field of that name lists token in its comma-separated value.
  bool anyLists(std::string_view name, std::string_view token) const;
};

// The size of the head at the start of buf, up to and including its empty
// line, or 0 while the empty line has not arrived. Lines end in CRLF or a
// bare LF. Scans all of buf: the caller bounds how much it gathers.
std::size_t findHeadEnd(std::string_view buf);

// Reads a head as measured by findHeadEnd: "HTTP/1.x SP 3DIGIT [SP reason]",
// then fields. Nothing when any line is malformed.
std::optional<ResponseHead> parseResponseHead(std::string_view head);

// How the body that follows the head is framed (RFC 7230 section 3.3.3):
// chunked when that is the last transfer coding, else by Content-Length if
// it is a valid number.
struct BodyFraming {
  std::optional<std::uint64_t> contentLength;
  bool chunked = false;
};
BodyFraming bodyFraming(const ResponseHead& head);

bool equalsIgnoreCase(std::string_view a, std::string_view b);
// OWS: spaces and tabs.
bool isOws(char c);
std::string_view trimOws(std::string_view s);
// tchar of RFC 7230 section 3.2.6.
bool isTokenChar(char c);

}  // namespace qm::http
