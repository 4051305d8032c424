// The failure lines the user documentation quotes must be lines this build
// can print: each quoted line, with "..." standing for what varies (addresses,
// names, the system's words where they differ between systems), has to match
// a line built from the client's own formats, error texts and system error
// mapping. README.md speaks for the Linux build (its system words are
// Linux's); the Windows zip's README.txt for the Windows build.
#include <gtest/gtest.h>

#include <asio/error.hpp>
#include <asio/io_context.hpp>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "main/app_log.hpp"
#include "platform/base/error.hpp"
#include "platform/net/dial.hpp"
#include "platform/net/listener.hpp"
#include "platform/net/socket_error.hpp"
#include "platform/websocket/error_texts.hpp"
#include "tunnel/tunnel_log.hpp"
#include "user_docs.hpp"

#ifdef _WIN32
#include "platform/os/system_message_windows.hpp"
#include "platform/tls/cert_check_schannel.hpp"
#else
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#endif

namespace qm {
namespace {

constexpr std::string_view kLabel = "127.0.0.1:50000";
constexpr std::string_view kLocal = "192.0.2.7:50001";
constexpr std::string_view kRemote = "203.0.113.5:443";
constexpr std::string_view kRelayHost = "relay.example";
constexpr std::string_view kListenAddress = "127.0.0.1:5000";

// Whether text matches pattern, where each "..." in pattern stands for any
// run of characters (none included).
bool matchesQuote(std::string_view pattern, std::string_view text) {
  constexpr std::string_view kAny = "...";
  std::vector<std::string_view> pieces;
  for (std::size_t at = 0;;) {
    const std::size_t next = pattern.find(kAny, at);
    pieces.push_back(pattern.substr(at, next == std::string_view::npos ? std::string_view::npos : next - at));
    if (next == std::string_view::npos) break;
    at = next + kAny.size();
  }
  if (pieces.size() == 1) return pattern == text;
  if (!text.starts_with(pieces.front()) || text.size() < pieces.front().size() + pieces.back().size() ||
      !text.ends_with(pieces.back())) {
    return false;
  }
  std::size_t at = pieces.front().size();
  const std::size_t end = text.size() - pieces.back().size();
  for (std::size_t i = 1; i + 1 < pieces.size(); ++i) {
    const std::size_t found = text.substr(0, end).find(pieces[i], at);
    if (found == std::string_view::npos) return false;
    at = found + pieces[i].size();
  }
  return at <= end;
}

std::vector<std::string> lines(std::string_view doc) {
  std::vector<std::string> out;
  for (std::size_t at = 0; at < doc.size();) {
    std::size_t end = doc.find('\n', at);
    if (end == std::string_view::npos) end = doc.size();
    std::string line(doc.substr(at, end - at));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out.push_back(std::move(line));
    at = end + 1;
  }
  return out;
}

// README.md: every line of a ```log block.
[[maybe_unused]] std::vector<std::string> quotedInMarkdown(std::string_view doc) {
  std::vector<std::string> out;
  bool inLog = false;
  for (const std::string& line : lines(doc)) {
    if (line.starts_with("```")) {
      inLog = !inLog && line == "```log";
      continue;
    }
    if (inLog) out.push_back(line);
  }
  return out;
}

// README.txt: every line that starts, after its indent, with "> ".
[[maybe_unused]] std::vector<std::string> quotedInText(std::string_view doc) {
  std::vector<std::string> out;
  for (const std::string& line : lines(doc)) {
    const std::size_t start = line.find_first_not_of(' ');
    if (start != std::string::npos && line.compare(start, 2, "> ") == 0) out.push_back(line.substr(start + 2));
  }
  return out;
}

std::string sys(asio::error::netdb_errors e) { return systemErrorText(asio::error::make_error_code(e)); }

// The system's words for what a user's network can do to a socket.
std::vector<std::error_code> socketFailures() {
  using namespace asio::error;
  return {make_error_code(connection_refused), make_error_code(connection_reset), make_error_code(connection_aborted),
          make_error_code(timed_out),          make_error_code(broken_pipe),      make_error_code(network_unreachable),
          make_error_code(host_unreachable),   make_error_code(network_down),     make_error_code(no_descriptors),
          make_error_code(address_in_use),     make_error_code(access_denied)};
}

std::vector<Error> lookupCauses() {
  using namespace asio::error;
  std::vector<Error> out{timeoutCause(), Error::plain("no such host")};
  for (auto e : {host_not_found, host_not_found_try_again, no_recovery, no_data}) out.push_back(Error::plain(sys(e)));
  return out;
}

// What the TLS step can fail with, as this system's TLS layer words it.
std::vector<Error> tlsFailures() {
  std::vector<Error> out;
#ifdef _WIN32
  for (unsigned long bit : {CERT_TRUST_IS_NOT_TIME_VALID, CERT_TRUST_IS_REVOKED, CERT_TRUST_IS_UNTRUSTED_ROOT,
                            CERT_TRUST_IS_PARTIAL_CHAIN, CERT_TRUST_IS_NOT_VALID_FOR_USAGE}) {
    out.push_back(Error::plain("tls: certificate verify failed: " + win::chainStatusText(bit)));
  }
  // The TLS layer keeps these two texts to itself.
  out.push_back(Error::plain("tls: certificate verify failed: certificate is not valid for host ..."));
  out.push_back(Error::plain("tls: handshake failed: connection closed by the server"));
#else
  // The reason strings load with the library, which the client does before its first dial.
  OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
  const std::string verifyFailed =
      std::string("tls: ") + ERR_reason_error_string(ERR_PACK(ERR_LIB_SSL, 0, SSL_R_CERTIFICATE_VERIFY_FAILED));
  for (long result : {X509_V_ERR_CERT_HAS_EXPIRED, X509_V_ERR_CERT_NOT_YET_VALID,
                      X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY, X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN,
                      X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT, X509_V_ERR_HOSTNAME_MISMATCH, X509_V_ERR_CERT_REVOKED}) {
    out.push_back(Error::plain(verifyFailed + ": " + X509_verify_cert_error_string(result)));
  }
  out.push_back(Error::plain("tls: handshake: " + Error::eof().message()));
  for (const std::error_code& ec : socketFailures()) out.push_back(Error::plain("tls: handshake: " + ec.message()));
#endif
  return out;
}

// Every failure line this build can print, with sample values where they vary.
std::vector<std::string> printableLines() {
  const std::string label(kLabel), local(kLocal), remote(kRemote);
  std::vector<Error> dialFailures{ws::badHandshakeError(), ws::invalidCompressionError(),
                                  Error::plain(std::string(ws::droppedError().closeReason())),
                                  dialTimeoutError(remote)};
  for (const Error& cause : lookupCauses()) {
    dialFailures.push_back(Error::net("dial", "tcp", "", "", Error::wrap("lookup " + std::string(kRelayHost), cause)));
  }
  for (const std::error_code& ec : socketFailures()) {
    dialFailures.push_back(Error::net("dial", "tcp", "", remote, socketCause(ec, false)));
    dialFailures.push_back(socketError("read", local, remote, ec, false));
    dialFailures.push_back(socketError("write", local, remote, ec, false));
  }
  for (const Error& err : tlsFailures()) dialFailures.push_back(err);

  std::vector<Error> streamFailures{ws::droppedError(),        ws::writeTimeoutError(), ws::readLimitError(),
                                    ws::corruptMessageError(), ws::closeSentError(),    ws::protocolError("...")};
  for (int code : {1002, 1003, 1005, 1007, 1008, 1009, 1010, 1011, 1015}) {
    streamFailures.push_back(Error::close(code, ""));
    streamFailures.push_back(Error::close(code, "..."));
  }
  for (const std::error_code& ec : socketFailures()) {
    streamFailures.push_back(socketError("read", local, remote, ec, false));
    streamFailures.push_back(socketError("write", local, remote, ec, false));
  }
  streamFailures.push_back(socketError("read", local, remote, asio::error::make_error_code(asio::error::eof), false));

  std::vector<std::string> out;
  for (const Error& err : dialFailures) out.push_back(dialFailedLine(label, err));
  for (std::string_view prefix : {kTcpReadPrefix, kWsWritePrefix, kWsReadPrefix, kTcpWritePrefix}) {
    for (const Error& err : streamFailures)
      out.push_back(tunnelFailedLine(label, Error::wrap(std::string(prefix), err)));
  }

  // A real listen on a port that is taken, then the other ways a bind fails.
  asio::io_context io;
  auto [holder, holdErr] = Listener::listen(io, "127.0.0.1:0");
  EXPECT_FALSE(holdErr) << holdErr.message();
  if (holder) {
    const std::string taken = "127.0.0.1:" + std::to_string(holder->port());
    auto [second, err] = Listener::listen(io, taken);
    EXPECT_TRUE(err) << "a second listener opened on " << taken;
    if (err) out.push_back(listenFailedLine(taken, err));
  }
  for (const std::error_code& ec : socketFailures()) {
    const Error bindErr =
        Error::net("listen", "tcp", std::string(kListenAddress), "", Error::plain("bind: " + systemErrorText(ec)));
    out.push_back(listenFailedLine(kListenAddress, bindErr));
    out.push_back(
        acceptFailedLine(Error::net("accept", "tcp", std::string(kListenAddress), "", socketCause(ec, false))));
  }
  return out;
}

std::vector<std::string> unprintable(const std::vector<std::string>& quoted) {
  const std::vector<std::string> printable = printableLines();
  std::vector<std::string> out;
  for (const std::string& q : quoted) {
    bool found = false;
    for (const std::string& p : printable) found = found || matchesQuote(q, p);
    if (!found) out.push_back(q);
  }
  return out;
}

std::string joined(const std::vector<std::string>& texts) {
  std::string out;
  for (const std::string& t : texts) out += "\n  " + t;
  return out;
}

TEST(TroubleshootingTexts, QuoteMatchesOnlyWhatItSays) {
  struct Case {
    std::string_view pattern, text;
    bool matches;
  } cases[] = {
      {"a: b", "a: b", true},
      {"a: b", "a: b ", false},
      {"隧道连接失败 [...]: x", "隧道连接失败 [127.0.0.1:1]: x", true},
      {"隧道连接失败 [...]: x", "隧道连接失败 [127.0.0.1:1]: xy", false},
      {"dial tcp ...: ...", "dial tcp 1.2.3.4:443: refused", true},
      {"dial tcp ...: ...", "dial tcp: lookup x", false},
      {"a...b...c", "abc", true},
      {"a...b...c", "ac", false},
      {"ab...bc", "abc", false},
  };
  for (const auto& c : cases) EXPECT_EQ(matchesQuote(c.pattern, c.text), c.matches) << c.pattern << " / " << c.text;
}

TEST(TroubleshootingTexts, LinesTheClientCannotPrintAreCaught) {
  const std::vector<std::string> wrong{
      "隧道连接失败 [...]: websocket: bad handshak",               // a typo
      "隧道异常 [...]: websocket: bad handshake",                  // a failed dial is not a failed tunnel
      "隧道连接失败 [...]: WS读取错误: websocket: bad handshake",  // nor is it wrapped
      "监听 ... 失败: bind: ...",                                  // the record's "listen tcp" left out
  };
  EXPECT_EQ(unprintable(wrong), wrong);
}

#ifdef _WIN32
TEST(TroubleshootingTexts, WindowsReadmeQuotesOnlyPrintableLines) {
  const std::vector<std::string> quoted = quotedInText(docs::kReadmeTxt);
  ASSERT_FALSE(quoted.empty()) << "README.txt quotes no failure line";
  EXPECT_EQ(unprintable(quoted), std::vector<std::string>()) << "not printable:" << joined(unprintable(quoted));
}
#else
TEST(TroubleshootingTexts, ReadmeQuotesOnlyPrintableLines) {
  const std::vector<std::string> quoted = quotedInMarkdown(docs::kReadmeMd);
  ASSERT_FALSE(quoted.empty()) << "README.md quotes no failure line";
  const std::vector<std::string> wrong = unprintable(quoted);
  EXPECT_TRUE(wrong.empty()) << "not printable:" << joined(wrong);
}
#endif

}  // namespace
}  // namespace qm
