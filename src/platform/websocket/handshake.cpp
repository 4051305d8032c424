/*
 * Builds the client side of the WebSocket opening handshake and judges the server's answer. A
 * random key goes into the request line and headers from buildUpgradeRequest. checkUpgradeResponse
 * then parses the response head with http_head, checks the status, the Upgrade and Connection
 * tokens and the accept hash derived from the same key. Finally it scans Sec-WebSocket-Extensions
 * with ExtensionList to decide whether permessage-deflate can be used.
 */
#include "platform/websocket/handshake.hpp"

#include <array>
#include <cstdint>

#include "platform/crypto/base64.hpp"
#include "platform/crypto/random.hpp"
#include "platform/crypto/sha1.hpp"
#include "platform/websocket/error_texts.hpp"
#include "platform/websocket/http_head.hpp"

namespace qm {
namespace {

using http::equalsIgnoreCase;
using http::isOws;
using http::isTokenChar;

// This is the fixed GUID that RFC 6455 appends to the client key before hashing.
constexpr std::string_view kAcceptGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// A reader of extension lists (RFC 6455 section 9.1) that stops at the first
// syntax error; what it read before the error stands.
class ExtensionList {
 public:
  explicit ExtensionList(std::string_view s) : s_(s) {}

  // Moves to the next extension and gives its name, or false at the end.
  bool next(std::string_view& name) {
    // If the previous element's leftover parameters hit a syntax error, the whole list ends here.
    if (inElement_ && !skipRestOfElement()) return false;
    while (true) {
      skipOws();
      if (i_ >= s_.size()) return false;
      if (s_[i_] != ',') break;
      // Elements like ", ,permessage-deflate" are skipped without error.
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
    // This is reached at a comma or at the end of the element. endElement consumes the comma, so
    // the following next starts on the next extension.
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
      // A backslash escapes the following character, so \" does not end the string. A backslash as
      // the last character makes the string unterminated.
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
    // Jumping to the end makes every later next and param call return false.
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
Deflate selectedDeflate(const http::ResponseHead& head) {
  for (const http::Field& f : head.fields) {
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
      // Only the first permessage-deflate offer is judged, even if later fields name it again. For
      // "permessage-deflate; server_no_context_takeover; client_no_context_takeover" both flags
      // are set and the result is Usable. If a syntax error stops the list before the second flag,
      // the result is Unusable.
      return serverNoTakeover && clientNoTakeover ? Deflate::Usable : Deflate::Unusable;
    }
  }
  return Deflate::NotSelected;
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
  // 160 covers the roughly 148 bytes of fixed text below, so the request is built with a single
  // allocation.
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

UpgradeCheck checkUpgradeResponse(std::string_view head, std::string_view key) {
  UpgradeCheck out;
  const std::optional<http::ResponseHead> parsed = http::parseResponseHead(head);
  if (!parsed) {
    out.err = ws::badHandshakeError();
    return out;
  }
  out.status = parsed->status;
  // Body framing and status are recorded before the checks below, so a refused response still
  // tells the caller how to drain its body.
  const http::BodyFraming framing = http::bodyFraming(*parsed);
  out.contentLength = framing.contentLength;
  out.chunked = framing.chunked;
  const http::Field* accept = parsed->find("Sec-WebSocket-Accept");
  if (parsed->status != 101 || !parsed->anyLists("Upgrade", "websocket") ||
      !parsed->anyLists("Connection", "upgrade") || accept == nullptr || accept->value != computeAcceptKey(key)) {
    out.err = ws::badHandshakeError();
    return out;
  }
  switch (selectedDeflate(*parsed)) {
    case Deflate::NotSelected: break;
    case Deflate::Usable: out.compression = true; break;
    // An unusable offer sets the error and leaves compression false.
    case Deflate::Unusable: out.err = ws::invalidCompressionError(); break;
  }
  return out;
}

}  // namespace qm
