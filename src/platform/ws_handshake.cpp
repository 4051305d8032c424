#include "platform/ws_handshake.hpp"

#include <array>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "platform/crypto.hpp"

namespace qm {
namespace {

constexpr std::string_view kAcceptGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
constexpr std::string_view kBadHandshake = "websocket: bad handshake";
constexpr std::string_view kBadCompression = "websocket: invalid compression negotiation";

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool isOws(char c) { return c == ' ' || c == '\t'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && isOws(s.front())) s.remove_prefix(1);
  while (!s.empty() && isOws(s.back())) s.remove_suffix(1);
  return s;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// tchar of RFC 7230 section 3.2.6.
bool isTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || isDigit(c)) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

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
    if (equalsIgnoreCase(trim(value.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) return false;
    value.remove_prefix(comma + 1);
  }
}

struct Field {
  std::string_view name;
  std::string value;  // trimmed; folded lines joined with a space
};

struct Head {
  int status = 0;
  std::vector<Field> fields;
};

// "HTTP/1.x SP 3DIGIT [SP reason]"
bool parseStatusLine(std::string_view line, int& status) {
  if (line.size() < 12 || line.substr(0, 7) != "HTTP/1." || !isDigit(line[7]) || line[8] != ' ') return false;
  const std::string_view code = line.substr(9, 3);
  if (!isDigit(code[0]) || !isDigit(code[1]) || !isDigit(code[2])) return false;
  if (line.size() > 12 && line[12] != ' ') return false;
  status = (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
  return true;
}

// Reads the head up to its empty line; false when any line is malformed.
bool parseHead(std::string_view head, Head& out) {
  bool first = true;
  while (!head.empty()) {
    const std::size_t nl = head.find('\n');
    std::string_view line = head.substr(0, nl);
    head = nl == std::string_view::npos ? std::string_view() : head.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (first) {
      if (!parseStatusLine(line, out.status)) return false;
      first = false;
      continue;
    }
    if (line.empty()) return true;
    if (isOws(line.front())) {
      // obs-fold: a continuation of the previous field's value (RFC 7230 section 3.2.4).
      if (out.fields.empty()) return false;
      std::string& value = out.fields.back().value;
      const std::string_view more = trim(line);
      if (!more.empty()) {
        if (!value.empty()) value += ' ';
        value += more;
      }
      continue;
    }
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return false;
    const std::string_view name = line.substr(0, colon);
    if (!isToken(name)) return false;  // also refuses whitespace before the colon
    out.fields.push_back({name, std::string(trim(line.substr(colon + 1)))});
  }
  return !first;
}

// A reader of extension lists (RFC 6455 section 9.1) that stops at the first
// syntax error; what it read before the error stands.
class ExtensionList {
 public:
  explicit ExtensionList(std::string_view s) : s_(s) {}

  // Moves to the next extension and gives its name, or false at the end.
  bool next(std::string_view& name) {
    if (inElement_ && !skipRestOfElement()) return false;
    while (true) {
      skipOws();
      if (i_ >= s_.size()) return false;
      if (s_[i_] != ',') break;
      ++i_;  // an empty list element
    }
    name = token();
    if (name.empty()) return stop();
    inElement_ = true;
    return true;
  }

  // Gives the current extension's next parameter, or false after its last.
  bool param(std::string_view& name, bool& hasValue) {
    if (!inElement_) return false;
    skipOws();
    if (i_ >= s_.size() || s_[i_] != ';') return endElement();
    ++i_;
    skipOws();
    name = token();
    if (name.empty()) return stop();
    skipOws();
    hasValue = i_ < s_.size() && s_[i_] == '=';
    if (hasValue) {
      ++i_;
      skipOws();
      if (i_ < s_.size() && s_[i_] == '"') {
        if (!quotedString()) return stop();
      } else if (token().empty()) {
        return stop();
      }
    }
    return true;
  }

 private:
  void skipOws() {
    while (i_ < s_.size() && isOws(s_[i_])) ++i_;
  }

  std::string_view token() {
    const std::size_t start = i_;
    while (i_ < s_.size() && isTokenChar(s_[i_])) ++i_;
    return s_.substr(start, i_ - start);
  }

  bool quotedString() {
    ++i_;  // the opening quote
    while (i_ < s_.size()) {
      const char c = s_[i_++];
      if (c == '"') return true;
      if (c == '\\') {
        if (i_ >= s_.size()) return false;
        ++i_;
      }
    }
    return false;
  }

  // After the last parameter only a comma or the end may follow.
  bool endElement() {
    inElement_ = false;
    if (i_ >= s_.size()) return false;
    if (s_[i_] != ',') return stop();
    ++i_;
    return false;
  }

  bool skipRestOfElement() {
    std::string_view name;
    bool hasValue;
    while (param(name, hasValue)) {
    }
    return !stopped_;
  }

  bool stop() {
    stopped_ = true;
    inElement_ = false;
    i_ = s_.size();
    return false;
  }

  std::string_view s_;
  std::size_t i_ = 0;
  bool inElement_ = false;
  bool stopped_ = false;
};

enum class Deflate { NotSelected, Usable, Unusable };

// The first permessage-deflate in the extension headers decides.
Deflate selectedDeflate(const Head& head) {
  for (const Field& f : head.fields) {
    if (!equalsIgnoreCase(f.name, "Sec-WebSocket-Extensions")) continue;
    ExtensionList list(f.value);
    std::string_view name;
    while (list.next(name)) {
      if (!equalsIgnoreCase(name, "permessage-deflate")) continue;
      bool serverNoTakeover = false;
      bool clientNoTakeover = false;
      std::string_view param;
      bool hasValue = false;
      while (list.param(param, hasValue)) {
        // Both parameters take no value; one with a value is not the parameter.
        if (hasValue) continue;
        if (equalsIgnoreCase(param, "server_no_context_takeover")) serverNoTakeover = true;
        if (equalsIgnoreCase(param, "client_no_context_takeover")) clientNoTakeover = true;
      }
      return serverNoTakeover && clientNoTakeover ? Deflate::Usable : Deflate::Unusable;
    }
  }
  return Deflate::NotSelected;
}

const Field* findField(const Head& head, std::string_view name) {
  for (const Field& f : head.fields) {
    if (equalsIgnoreCase(f.name, name)) return &f;
  }
  return nullptr;
}

bool anyFieldLists(const Head& head, std::string_view name, std::string_view token) {
  for (const Field& f : head.fields) {
    if (equalsIgnoreCase(f.name, name) && listHas(f.value, token)) return true;
  }
  return false;
}

std::optional<std::uint64_t> parseContentLength(std::string_view s) {
  if (s.empty() || s.size() > 18) return std::nullopt;  // 18 digits cannot overflow
  std::uint64_t v = 0;
  for (char c : s) {
    if (!isDigit(c)) return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return v;
}

void readBodyFraming(const Head& head, UpgradeCheck& out) {
  if (const Field* te = findField(head, "Transfer-Encoding")) {
    // Chunked when it is the last coding; then Content-Length does not apply (RFC 7230 section 3.3.3).
    std::string_view last = te->value;
    if (const std::size_t comma = last.rfind(','); comma != std::string_view::npos) last = last.substr(comma + 1);
    out.chunked = equalsIgnoreCase(trim(last), "chunked");
    if (out.chunked) return;
  }
  if (const Field* cl = findField(head, "Content-Length")) out.contentLength = parseContentLength(cl->value);
}

}  // namespace

std::string makeChallengeKey() {
  std::array<std::uint8_t, 16> nonce;
  randomBytes(nonce);
  return base64Encode(nonce);
}

std::string computeAcceptKey(std::string_view key) {
  std::string input(key);
  input += kAcceptGuid;
  return base64Encode(sha1(input));
}

std::string buildUpgradeRequest(std::string_view host, std::string_view target, std::string_view key) {
  std::string req;
  req.reserve(160 + host.size() + target.size() + key.size());
  req.append("GET ").append(target).append(" HTTP/1.1\r\n");
  req.append("Host: ").append(host).append("\r\n");
  req.append("User-Agent: quillmesh-client/1.0\r\n");
  req.append("Connection: Upgrade\r\n");
  req.append("Sec-WebSocket-Key: ").append(key).append("\r\n");
  req.append("Sec-WebSocket-Version: 13\r\n");
  req.append("Upgrade: websocket\r\n");
  req.append("\r\n");
  return req;
}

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

UpgradeCheck checkUpgradeResponse(std::string_view head, std::string_view key) {
  UpgradeCheck out;
  Head parsed;
  if (!parseHead(head, parsed)) {
    out.err = Error::plain(std::string(kBadHandshake));
    return out;
  }
  out.status = parsed.status;
  readBodyFraming(parsed, out);
  const Field* accept = findField(parsed, "Sec-WebSocket-Accept");
  if (parsed.status != 101 || !anyFieldLists(parsed, "Upgrade", "websocket") ||
      !anyFieldLists(parsed, "Connection", "upgrade") || accept == nullptr || accept->value != computeAcceptKey(key)) {
    out.err = Error::plain(std::string(kBadHandshake));
    return out;
  }
  switch (selectedDeflate(parsed)) {
    case Deflate::NotSelected: break;
    case Deflate::Usable: out.compression = true; break;
    case Deflate::Unusable: out.err = Error::plain(std::string(kBadCompression)); break;
  }
  return out;
}

}  // namespace qm
