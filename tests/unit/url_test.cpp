/*
 * Checks that a token spliced into the relay endpoint by buildRelayUrl comes back through parseUrl
 * with no escaping. What precedes the first '#' lands in the query as it is, and what follows
 * becomes the fragment, with its percent escapes decoded. A failure to read the URL back quotes
 * only the endpoint, never the token. Host, port and request-target forms are checked on their
 * own.
 */
#include "platform/websocket/url.hpp"

#include <gtest/gtest.h>

#include "tunnel/tunnel.hpp"

namespace qm {
namespace {

constexpr std::string_view kEndpoint = "wss://relay.example.test/qm/ws/tunnel";

TEST(RelayUrl, TokenReachesTheQueryUnencoded) {
  // Each case gives the token, the request target parseUrl returns and the fragment it splits off.
  // A token with no '#' leaves the fragment empty.
  struct Case {
    std::string token;
    std::string target;    // what the request line carries
    std::string fragment;  // what stays behind
  } cases[] = {
      {"abc", "/qm/ws/tunnel?token=abc", ""},
      {"a&b=c", "/qm/ws/tunnel?token=a&b=c", ""},
      {"a?b", "/qm/ws/tunnel?token=a?b", ""},
      {"100%", "/qm/ws/tunnel?token=100%", ""},
      {"with space", "/qm/ws/tunnel?token=with space", ""},
      {"%zz", "/qm/ws/tunnel?token=%zz", ""},
      {"ab#cd", "/qm/ws/tunnel?token=ab", "cd"},
      {"ab#c%41", "/qm/ws/tunnel?token=ab", "cA"},
      {"#all", "/qm/ws/tunnel?token=", "all"},
      {"ab#c\x01", "/qm/ws/tunnel?token=ab", "c\x01"},
  };
  for (const auto& c : cases) {
    // Every case must parse, the last one included: a control byte after '#' is accepted in the
    // fragment.
    const auto [url, err] = parseUrl(buildRelayUrl(kEndpoint, c.token));
    ASSERT_FALSE(err) << c.token << ": " << err.message();
    EXPECT_EQ(url.requestTarget(), c.target);
    EXPECT_EQ(url.fragment, c.fragment);
    EXPECT_EQ(url.hostname(), "relay.example.test");
    EXPECT_EQ(url.port(), "");
    EXPECT_EQ(url.scheme, "wss");
  }
}

// Control bytes fail only before '#' ("sec\x01ret" fails while "ab#c\x01" parses). A bad escape
// fails only after '#' ("%zz" alone parses). In both cases the message quotes the endpoint without
// the token.
TEST(RelayUrl, ReadBackFailuresNeverShowTheToken) {
  struct Case {
    std::string token;
    std::string error;
  } cases[] = {
      {"sec\x01ret", "parse \"wss://relay.example.test/qm/ws/tunnel\": invalid control character in URL"},
      {"secret\x7f", "parse \"wss://relay.example.test/qm/ws/tunnel\": invalid control character in URL"},
      {"sec\nret#x", "parse \"wss://relay.example.test/qm/ws/tunnel\": invalid control character in URL"},
      {"secret#%zz", "parse \"wss://relay.example.test/qm/ws/tunnel\": invalid URL escape"},
      {"secret#%4", "parse \"wss://relay.example.test/qm/ws/tunnel\": invalid URL escape"},
  };
  for (const auto& c : cases) {
    const auto [url, err] = parseUrl(buildRelayUrl(kEndpoint, c.token));
    ASSERT_TRUE(err) << c.token;
    EXPECT_EQ(err.message(), c.error);
  }
}

TEST(Url, HostAndPortForms) {
  const auto [withPort, e1] = parseUrl("wss://localhost:47443/qm/ws/tunnel?token=x");
  ASSERT_FALSE(e1);
  EXPECT_EQ(withPort.host, "localhost:47443");
  EXPECT_EQ(withPort.hostname(), "localhost");
  EXPECT_EQ(withPort.port(), "47443");
  EXPECT_EQ(withPort.textWithoutQuery(), "wss://localhost:47443/qm/ws/tunnel");

  // hostname() drops the brackets of an IPv6 literal.
  const auto [v6, e2] = parseUrl("wss://[::1]:9/p");
  ASSERT_FALSE(e2);
  EXPECT_EQ(v6.hostname(), "::1");
  EXPECT_EQ(v6.port(), "9");
  EXPECT_EQ(v6.requestTarget(), "/p");

  // With no path, the request target falls back to "/".
  const auto [bare, e3] = parseUrl("wss://h");
  ASSERT_FALSE(e3);
  EXPECT_EQ(bare.requestTarget(), "/");

  // A URL is refused if it has no scheme, an empty host or user info.
  EXPECT_TRUE(parseUrl("relay.example.test/qm").second);
  EXPECT_TRUE(parseUrl("wss:///qm").second);
  EXPECT_TRUE(parseUrl("wss://user@host/qm").second);
}

}  // namespace
}  // namespace qm
