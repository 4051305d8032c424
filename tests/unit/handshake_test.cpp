/*
 * Tests the client half of the WebSocket opening handshake: the accept key derived from a
 * challenge, random challenge keys, the exact upgrade request text, and checkUpgradeResponse. That
 * function validates the server's response head, the permessage-deflate negotiation, and the body
 * framing of a refusal. The response helper builds a valid 101 head carrying kAccept, so most
 * cases vary only the status line or the extra fields. Errors are compared by message text, so
 * changing either message constant's wording breaks these tests.
 */
#include "platform/websocket/handshake.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <string>

namespace qm {
namespace {

// RFC 6455 section 1.3.
constexpr std::string_view kKey = "dGhlIHNhbXBsZSBub25jZQ==";
// kAccept is the answer derived from kKey, so a head holding it passes only when checked against
// kKey.
constexpr std::string_view kAccept = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";

constexpr std::string_view kBadHandshake = "websocket: bad handshake";
constexpr std::string_view kBadCompression = "websocket: invalid compression negotiation";

TEST(Handshake, AcceptKeyOfTheRfcExample) { EXPECT_EQ(computeAcceptKey(kKey), kAccept); }

// Two calls differing shows the key is not fixed.
TEST(Handshake, ChallengeKeysAreFreshBase64OfSixteenBytes) {
  const std::string a = makeChallengeKey();
  const std::string b = makeChallengeKey();
  EXPECT_NE(a, b);
  for (const std::string& key : {a, b}) {
    // 16 bytes are five 3-byte groups (20 characters) plus one byte (2 characters), padded with
    // "==" to 24.
    ASSERT_EQ(key.size(), 24u);
    EXPECT_EQ(key.substr(22), "==");
    for (char c : key.substr(0, 22))
      EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/') << key;
    // 16 bytes leave only the top two bits in the last character.
    EXPECT_NE(std::string_view("AQgw").find(key[21]), std::string_view::npos) << key;
  }
}

// The path is copied verbatim, with no escaping of space, & or %. The comparison is exact, so
// field order and every header value are fixed.
TEST(Handshake, RequestHoldsExactlyTheseLines) {
  EXPECT_EQ(buildUpgradeRequest("relay.example", "/qm/ws/tunnel?token=a&b c%", kKey),
            "GET /qm/ws/tunnel?token=a&b c% HTTP/1.1\r\n"
            "Host: relay.example\r\n"
            "User-Agent: quillmesh-client/1.0\r\n"
            "Connection: Upgrade\r\n"
            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
            "Sec-WebSocket-Version: 13\r\n"
            "Upgrade: websocket\r\n"
            "\r\n");
}

// Appends the three required upgrade fields after statusLine, then extraFields, then the blank
// line. With an empty statusLine the result begins with "\r\n", which the fold case strips with
// substr(2).
std::string response(std::string_view statusLine, std::string_view extraFields) {
  std::string r(statusLine);
  r += "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: ";
  r += kAccept;
  r += "\r\n";
  r += extraFields;
  r += "\r\n";
  return r;
}

// Accepted: status 101 with or without a reason, HTTP/1.0 or 1.1, bare LF line ends, field names
// and tokens in any case, comma token lists, tokens spread over repeated fields, trimmed
// whitespace and folded continuation lines. Rejected: any other or malformed status, a protocol
// other than upper-case HTTP/1, malformed or folded-first fields, missing tokens, and an accept
// value that differs, even only in case.
TEST(Handshake, AcceptsOnlyAProperUpgrade) {
  // Used with substr(0, size - 2) to swap the CRLF for a bare LF.
  const std::string accept = "Sec-WebSocket-Accept: " + std::string(kAccept) + "\r\n";
  struct Case {
    const char* name;
    std::string head;
    bool ok;
  } cases[] = {
      {"RFC example answer", response("HTTP/1.1 101 Switching Protocols", ""), true},
      {"status line without reason", response("HTTP/1.1 101", ""), true},
      {"HTTP/1.0", response("HTTP/1.0 101 Switching Protocols", ""), true},
      {"bare LF line ends",
       "HTTP/1.1 101 OK\nUpgrade: websocket\nConnection: Upgrade\n" + accept.substr(0, accept.size() - 2) + "\n\n",
       true},
      {"names and tokens in any case",
       "HTTP/1.1 101 OK\r\nuPGRADE: WebSocket\r\nconnection: UPGRADE\r\nsec-websocket-accept: " + std::string(kAccept) +
           "\r\n\r\n",
       true},
      {"token lists",
       "HTTP/1.1 101 OK\r\nUpgrade: h2c , websocket\r\nConnection: keep-alive,Upgrade\r\n" + accept + "\r\n", true},
      {"tokens across several lines",
       "HTTP/1.1 101 OK\r\nUpgrade: h2c\r\nConnection: keep-alive\r\nUpgrade: websocket\r\nConnection: upgrade\r\n" +
           accept + "\r\n",
       true},
      {"value around whitespace",
       "HTTP/1.1 101 OK\r\nUpgrade:websocket\t\r\nConnection:  Upgrade \r\n" + accept + "\r\n", true},
      {"folded value", "HTTP/1.1 101 OK\r\nUpgrade: h2c,\r\n  websocket\r\nConnection: Upgrade\r\n" + accept + "\r\n",
       true},
      {"status 200", response("HTTP/1.1 200 OK", ""), false},
      {"redirect", response("HTTP/1.1 302 Found", "Location: https://elsewhere/\r\n"), false},
      {"status 100", response("HTTP/1.1 100 Continue", ""), false},
      {"four-digit status", response("HTTP/1.1 1010 Odd", ""), false},
      {"no space after the status", response("HTTP/1.1 101x", ""), false},
      {"not HTTP/1", response("HTTP/2 101 Switching Protocols", ""), false},
      {"lower-case protocol", response("http/1.1 101 Switching Protocols", ""), false},
      {"empty head", "", false},
      {"field without colon", response("HTTP/1.1 101 OK", "Oops\r\n"), false},
      {"space before colon", response("HTTP/1.1 101 OK", "X-Thing : 1\r\n"), false},
      {"fold before any field", "HTTP/1.1 101 OK\r\n folded\r\n" + response("", "").substr(2), false},
      {"no Upgrade", "HTTP/1.1 101 OK\r\nConnection: Upgrade\r\n" + accept + "\r\n", false},
      {"Upgrade names something else",
       "HTTP/1.1 101 OK\r\nUpgrade: websocketx\r\nConnection: Upgrade\r\n" + accept + "\r\n", false},
      {"no Connection", "HTTP/1.1 101 OK\r\nUpgrade: websocket\r\n" + accept + "\r\n", false},
      {"Connection without upgrade", "HTTP/1.1 101 OK\r\nUpgrade: websocket\r\nConnection: close\r\n" + accept + "\r\n",
       false},
      {"no accept", "HTTP/1.1 101 OK\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n", false},
      {"wrong accept",
       "HTTP/1.1 101 OK\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: "
       "s3pPLMBiTxaQ9kYGzzhZRbK+xOp=\r\n\r\n",
       false},
      {"accept in another case",
       "HTTP/1.1 101 OK\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: "
       "S3PPLMBITXAQ9KYGZZHZRBK+XOO=\r\n\r\n",
       false},
  };
  for (const auto& c : cases) {
    const UpgradeCheck r = checkUpgradeResponse(c.head, kKey);
    if (c.ok) {
      EXPECT_FALSE(r.err) << c.name << ": " << r.err.message();
    } else {
      EXPECT_EQ(r.err.message(), kBadHandshake) << c.name;
    }
    // None of these heads holds an extensions field.
    EXPECT_FALSE(r.compression) << c.name;
  }
  // The accept value depends on the key, so the same head fails against another key.
  EXPECT_EQ(checkUpgradeResponse(response("HTTP/1.1 101 OK", ""), "another key").err.message(), kBadHandshake);
}

// Compression is granted only when the first permessage-deflate offer carries both
// no_context_takeover parameters without values. Window-bits parameters are tolerated, quoted
// strings may hold commas and semicolons without splitting the list, several extension fields are
// read together, and other extensions are ignored.
TEST(Handshake, CompressionOnlyWithoutContextTakeoverBothWays) {
  struct Case {
    const char* name;
    std::string fields;
    const char* error;  // nullptr: accepted
    bool compression;
  } cases[] = {
      {"none selected", "", nullptr, false},
      {"both parameters",
       "Sec-WebSocket-Extensions: permessage-deflate; server_no_context_takeover; client_no_context_takeover\r\n",
       nullptr, true},
      {"parameters in another order and case, no spaces",
       "Sec-WebSocket-Extensions: Permessage-Deflate;CLIENT_NO_CONTEXT_TAKEOVER;server_no_context_takeover\r\n",
       nullptr, true},
      {"with window bits, quoted and not",
       "Sec-WebSocket-Extensions: permessage-deflate; server_max_window_bits=\"10\"; server_no_context_takeover; "
       "client_max_window_bits = 15; client_no_context_takeover\r\n",
       nullptr, true},
      {"after another extension whose quoted value holds a comma and a semicolon",
       "Sec-WebSocket-Extensions: x-other; a=\"b,c;\\\"d\", permessage-deflate; server_no_context_takeover; "
       "client_no_context_takeover\r\n",
       nullptr, true},
      {"on a second header line",
       "Sec-WebSocket-Extensions: x-other\r\nSec-WebSocket-Extensions: permessage-deflate; "
       "server_no_context_takeover; client_no_context_takeover\r\n",
       nullptr, true},
      {"other extensions are ignored", "Sec-WebSocket-Extensions: x-webkit-deflate-frame, foo; bar=1\r\n", nullptr,
       false},
      {"no parameters", "Sec-WebSocket-Extensions: permessage-deflate\r\n", kBadCompression.data(), false},
      {"server parameter only", "Sec-WebSocket-Extensions: permessage-deflate; server_no_context_takeover\r\n",
       kBadCompression.data(), false},
      {"client parameter only", "Sec-WebSocket-Extensions: permessage-deflate; client_no_context_takeover\r\n",
       kBadCompression.data(), false},
      {"parameters given values",
       "Sec-WebSocket-Extensions: permessage-deflate; server_no_context_takeover=1; client_no_context_takeover\r\n",
       kBadCompression.data(), false},
      {"the first one decides",
       "Sec-WebSocket-Extensions: permessage-deflate; server_no_context_takeover, permessage-deflate; "
       "server_no_context_takeover; client_no_context_takeover\r\n",
       kBadCompression.data(), false},
      {"parameters of another extension do not count",
       "Sec-WebSocket-Extensions: x-other; server_no_context_takeover; client_no_context_takeover, "
       "permessage-deflate\r\n",
       kBadCompression.data(), false},
  };
  for (const auto& c : cases) {
    // Each case's fields are added to an otherwise valid 101 head.
    const UpgradeCheck r = checkUpgradeResponse(response("HTTP/1.1 101 Switching Protocols", c.fields), kKey);
    if (c.error == nullptr) {
      EXPECT_FALSE(r.err) << c.name << ": " << r.err.message();
    } else {
      EXPECT_EQ(r.err.message(), c.error) << c.name;
    }
    EXPECT_EQ(r.compression, c.compression) << c.name;
  }
  // The handshake is judged before the extensions.
  EXPECT_EQ(
      checkUpgradeResponse(response("HTTP/1.1 403 Forbidden", "Sec-WebSocket-Extensions: permessage-deflate\r\n"), kKey)
          .err.message(),
      kBadHandshake);
}

// A refused upgrade still reports how its body is delimited. contentLength is set only for an
// all-digit value. chunked is set only when chunked is the last transfer coding, and then
// Content-Length is not reported. When chunked is not last, Content-Length still counts.
TEST(Handshake, BodyFramingOfARefusal) {
  struct Case {
    const char* fields;
    std::optional<std::uint64_t> contentLength;
    bool chunked;
  } cases[] = {
      {"", std::nullopt, false},
      {"Content-Length: 12\r\n", 12, false},
      {"content-length:0\r\n", 0, false},
      {"Content-Length: 12x\r\n", std::nullopt, false},
      {"Transfer-Encoding: chunked\r\n", std::nullopt, true},
      {"Transfer-Encoding: gzip, Chunked\r\nContent-Length: 5\r\n", std::nullopt, true},
      {"Transfer-Encoding: chunked, gzip\r\nContent-Length: 5\r\n", 5, false},
  };
  for (const auto& c : cases) {
    // Status 401 always fails the handshake, so only the framing fields differ between cases.
    const UpgradeCheck r = checkUpgradeResponse(std::string("HTTP/1.1 401 Unauthorized\r\n") + c.fields + "\r\n", kKey);
    EXPECT_EQ(r.err.message(), kBadHandshake) << c.fields;
    EXPECT_EQ(r.contentLength, c.contentLength) << c.fields;
    EXPECT_EQ(r.chunked, c.chunked) << c.fields;
  }
}

}  // namespace
}  // namespace qm
