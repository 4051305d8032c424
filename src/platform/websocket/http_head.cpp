/*
 * Parses just enough of an HTTP/1.x response head for the WebSocket handshake. findHeadEnd finds
 * where the head ends in a receive buffer. parseResponseHead splits that head into a status and an
 * ordered list of fields, folding continuation lines into the field before them. find, anyLists
 * and bodyFraming then look fields up by case-insensitive name. The character helpers are shared
 * with the extension parser in the handshake.
 */
#include "platform/websocket/http_head.hpp"

namespace qm::http {

namespace {

// Only ASCII letters are folded; bytes at or above 0x80 compare unchanged.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!isTokenChar(c)) return false;
  }
  return true;
}

// Whether a comma-separated header value lists token, compared without regard to ASCII case.
bool listHas(std::string_view value, std::string_view token) {
  while (true) {
    const std::size_t comma = value.find(',');
    if (equalsIgnoreCase(trimOws(value.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) return false;
    value.remove_prefix(comma + 1);
  }
}

bool parseStatusLine(std::string_view line, int& status) {
  // The minimum is "HTTP/1.x NNN", 12 characters, and the reason phrase may be missing entirely.
  if (line.size() < 12 || line.substr(0, 7) != "HTTP/1." || !isDigit(line[7]) || line[8] != ' ') return false;
  const std::string_view code = line.substr(9, 3);
  if (!isDigit(code[0]) || !isDigit(code[1]) || !isDigit(code[2])) return false;
  // The character after the code must be a space, so "HTTP/1.1 1010" is refused rather than read
  // as 101.
  if (line.size() > 12 && line[12] != ' ') return false;
  status = (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
  return true;
}

std::optional<std::uint64_t> parseContentLength(std::string_view s) {
  // The largest 18-digit number, just under 10^18, fits easily in 64 bits, whose limit is about
  // 1.8 × 10^19. Signs, spaces and empty values are refused.
  if (s.empty() || s.size() > 18) return std::nullopt;  // 18 digits cannot overflow
  std::uint64_t v = 0;
  for (char c : s) {
    if (!isDigit(c)) return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return v;
}

}  // namespace

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool isOws(char c) { return c == ' ' || c == '\t'; }

std::string_view trimOws(std::string_view s) {
  while (!s.empty() && isOws(s.front())) s.remove_prefix(1);
  while (!s.empty() && isOws(s.back())) s.remove_suffix(1);
  return s;
}

bool isTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || isDigit(c)) return true;
  // Letters, digits and these symbols together form the tchar set of RFC 7230.
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// When a name repeats, the first field wins.
const Field* ResponseHead::find(std::string_view name) const {
  for (const Field& f : fields) {
    if (equalsIgnoreCase(f.name, name)) return &f;
  }
  return nullptr;
}

// Unlike find, every field with the name is checked, so the token may sit in any repeated header.
bool ResponseHead::anyLists(std::string_view name, std::string_view token) const {
  for (const Field& f : fields) {
    if (equalsIgnoreCase(f.name, name) && listHas(f.value, token)) return true;
  }
  return false;
}

// Returns the offset just past the first empty line, which may end in either "\n" or "\r\n". A
// result of 0 means the head is not complete yet.
std::size_t findHeadEnd(std::string_view buf) {
  std::size_t pos = 0;
  while (true) {
    const std::size_t nl = buf.find('\n', pos);
    if (nl == std::string_view::npos) return 0;
    const std::size_t lineSize = nl - pos;
    if (lineSize == 0 || (lineSize == 1 && buf[pos] == '\r')) return nl + 1;
    pos = nl + 1;
  }
}

std::optional<ResponseHead> parseResponseHead(std::string_view head) {
  ResponseHead out;
  bool first = true;
  while (!head.empty()) {
    const std::size_t nl = head.find('\n');
    std::string_view line = head.substr(0, nl);
    head = nl == std::string_view::npos ? std::string_view() : head.substr(nl + 1);
    // Bare "\n" and "\r\n" line endings are both accepted.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (first) {
      if (!parseStatusLine(line, out.status)) return std::nullopt;
      first = false;
      continue;
    }
    // The first empty line ends the head, and anything after it is ignored.
    if (line.empty()) return out;
    if (isOws(line.front())) {
      // obs-fold: a continuation of the previous field's value (RFC 7230 section 3.2.4).
      if (out.fields.empty()) return std::nullopt;
      std::string& value = out.fields.back().value;
      const std::string_view more = trimOws(line);
      if (!more.empty()) {
        // The folded pieces are joined with a single space: "a" followed by "  b" gives "a b".
        if (!value.empty()) value += ' ';
        value += more;
      }
      continue;
    }
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const std::string_view name = line.substr(0, colon);
    // An empty name, as in ": x", is refused here too.
    if (!isToken(name)) return std::nullopt;  // also refuses whitespace before the colon
    out.fields.push_back({name, std::string(trimOws(line.substr(colon + 1)))});
  }
  // Empty input has no status line and is refused. Without a closing empty line, the fields read
  // so far are returned.
  if (first) return std::nullopt;
  return out;
}

BodyFraming bodyFraming(const ResponseHead& head) {
  BodyFraming out;
  if (const Field* te = head.find("Transfer-Encoding")) {
    // Chunked when it is the last coding; then Content-Length does not apply.
    std::string_view last = te->value;
    // For "gzip, chunked" the last coding is "chunked". Only the first Transfer-Encoding field is
    // read.
    if (const std::size_t comma = last.rfind(','); comma != std::string_view::npos) last = last.substr(comma + 1);
    out.chunked = equalsIgnoreCase(trimOws(last), "chunked");
    if (out.chunked) return out;
  }
  // A malformed Content-Length leaves contentLength empty rather than failing the head.
  if (const Field* cl = head.find("Content-Length")) out.contentLength = parseContentLength(cl->value);
  return out;
}

}  // namespace qm::http
