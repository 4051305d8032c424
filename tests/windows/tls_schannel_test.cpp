// TLS over Schannel against the TLS servers that run-wine-tests.sh
// starts on the Linux side (tls_test_server.py), with certificates from a test
// CA that the script has added to the user's trusted roots.
// The Windows headers depend on their order.
// clang-format off
#define SECURITY_WIN32
#include <winsock2.h>
#include <windows.h>
#include <subauth.h>
#include <schannel.h>
#include <security.h>
// clang-format on

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "main/closed_error.hpp"
#include "platform/base/scope_exit.hpp"
#include "platform/net/socket_error.hpp"
#include "platform/tls/cert_check_schannel.hpp"
#include "platform/tls/schannel_policy_windows.hpp"
#include "support/cancel_contract.hpp"
#include "support/tls_connect.hpp"
#include "windows/run_task.hpp"
#include "windows/test_servers.hpp"

namespace qm {
namespace {

using StreamResult = std::pair<std::unique_ptr<ByteStream>, Error>;

constexpr std::string_view kVerifyFailed = "tls: certificate verify failed: ";

Task<StreamResult> dial(std::string host, std::string port, std::chrono::milliseconds budget) {
  auto ex = co_await asio::this_coro::executor;
  co_return co_await test::connectTls(ex, host, port, std::chrono::steady_clock::now() + budget);
}

// Reads until the stream ends; the text read and the error that ended it.
Task<std::pair<std::string, Error>> readToEnd(ByteStream* stream) {
  std::string text;
  char buf[7];  // small, so records are handed out in pieces
  for (;;) {
    auto [n, err] = co_await stream->readSome(asio::buffer(buf));
    if (err) co_return std::pair{text, err};
    text.append(buf, n);
  }
}

Task<Error> writeAll(ByteStream* stream, const std::vector<char>* data) {
  co_return co_await stream->writeAll(asio::buffer(*data));
}

Task<std::pair<std::vector<char>, Error>> readExactly(ByteStream* stream, std::size_t size) {
  std::vector<char> got(size);
  std::size_t have = 0;
  while (have < size) {
    auto [n, err] = co_await stream->readSome(asio::buffer(got.data() + have, size - have));
    if (err) co_return std::pair{got, err};
    have += n;
  }
  co_return std::pair{got, Error()};
}

Task<std::tuple<Error, std::pair<std::vector<char>, Error>>> writeAndReadBack(ByteStream* stream,
                                                                              const std::vector<char>* data) {
  using namespace asio::experimental::awaitable_operators;
  co_return co_await (writeAll(stream, data) && readExactly(stream, data->size()));
}

class SchannelTls : public ::testing::Test {
 protected:
  void SetUp() override {
    if (test::testServerPort("echo").empty()) GTEST_SKIP() << test::kNeedsTestServers;
  }

  std::string port(const std::string& server) {
    std::string p = test::testServerPort(server);
    EXPECT_FALSE(p.empty()) << "no test server " << server;
    return p;
  }

  StreamResult connect(const std::string& server, std::chrono::milliseconds budget = std::chrono::seconds(10),
                       const std::string& host = "localhost") {
    auto result = test::runTask(io_, dial(host, port(server), budget));
    if (!result) return {nullptr, Error::plain("dial did not complete")};
    return std::move(*result);
  }

  asio::io_context io_;
};

TEST_F(SchannelTls, CarriesAMebibyteEachWayIntact) {
  auto [stream, err] = connect("echo");
  ASSERT_TRUE(stream) << err.message();
  // Not a multiple of the record size, and not repeating at it.
  std::vector<char> sent(1024 * 1024 + 77);
  for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>((i * 7919) >> 5);

  // The echo server answers while we still write, so both run at once.
  auto result = test::runTask(io_, writeAndReadBack(stream.get(), &sent));
  ASSERT_TRUE(result);
  const auto& [writeErr, echoed] = *result;
  EXPECT_FALSE(writeErr) << writeErr.message();
  EXPECT_FALSE(echoed.second) << echoed.second.message();
  EXPECT_TRUE(echoed.first == sent);
  stream->close();
}

TEST_F(SchannelTls, SendsServerNameOffersNoAlpnAndReadsCloseAlertAsEof) {
  auto [stream, err] = connect("info");
  ASSERT_TRUE(stream) << err.message();
  auto result = test::runTask(io_, readToEnd(stream.get()));
  ASSERT_TRUE(result);
  // A default build offers TLS 1.2 alone, everywhere; with TLS 1.3 built in,
  // Windows 11 may agree on it (wine's Schannel stops at 1.2).
  if (QM_SCHANNEL_TLS13) {
    EXPECT_TRUE(result->first == "sni=localhost version=TLSv1.2 alpn=None" ||
                result->first == "sni=localhost version=TLSv1.3 alpn=None")
        << result->first;
  } else {
    EXPECT_EQ(result->first, "sni=localhost version=TLSv1.2 alpn=None");
  }
  EXPECT_TRUE(result->second.isEof()) << result->second.message();
  // The end is final.
  auto again = test::runTask(io_, readToEnd(stream.get()));
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->second.isEof());
}

// Every dial shares one credentials handle and names its host as the
// target, which is what Schannel's session cache keys on.
TEST_F(SchannelTls, ASecondDialResumesTheSessionOfTheFirst) {
  std::vector<std::string> said;
  for (int i = 0; i < 2; ++i) {
    auto [stream, err] = connect("resume");
    ASSERT_TRUE(stream) << err.message();
    auto result = test::runTask(io_, readToEnd(stream.get()));
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->second.isEof()) << result->second.message();
    said.push_back(result->first);
  }
  EXPECT_EQ(said[0], "resumed=False");
  // wine's Schannel makes a full handshake every time (the test server does
  // resume for other clients): only Windows shows this.
  if (win::underWine() && said[1] == "resumed=False") GTEST_SKIP() << "wine's Schannel does not resume sessions";
  EXPECT_EQ(said[1], "resumed=True");
}

TEST_F(SchannelTls, PlainTcpEndReadsAsEof) {
  auto [stream, err] = connect("drop");
  ASSERT_TRUE(stream) << err.message();
  auto result = test::runTask(io_, readToEnd(stream.get()));
  ASSERT_TRUE(result);
  EXPECT_EQ(result->first, "x");
  EXPECT_TRUE(result->second.isEof()) << result->second.message();
}

TEST_F(SchannelTls, RefusesCertificatesThatDoNotCheckOut) {
  struct Case {
    const char* server;
    std::string reason;
  } cases[] = {
      {"otherhost", "certificate is not valid for host localhost"},
      {"expired", "certificate has expired or is not yet valid"},
      {"untrusted", "certificate signed by unknown authority"},
      // localhost in the CN alone: the system's SSL policy would take it.
      {"cnonly", "certificate is not valid for host localhost"},
  };
  for (const auto& c : cases) {
    auto [stream, err] = connect(c.server);
    EXPECT_FALSE(stream) << c.server;
    EXPECT_EQ(err.message(), std::string(kVerifyFailed) + c.reason) << c.server;
  }
}

TEST_F(SchannelTls, RefusesTls11) {
  auto [stream, err] = connect("tls11");
  EXPECT_FALSE(stream);
  EXPECT_EQ(err.message().rfind("tls: ", 0), 0u) << err.message();
}

TEST_F(SchannelTls, SilentServerFailsAtTheDeadline) {
  // The server never answers the hello nor hangs up: only the deadline ends this.
  auto [stream, err] = connect("silent", std::chrono::milliseconds(300));
  EXPECT_FALSE(stream);
  // As on every system: the handshake is still part of the dial.
  EXPECT_EQ(err.message(), "dial tcp 127.0.0.1:" + port("silent") + ": i/o timeout");
}

TEST_F(SchannelTls, RefusedConnectionIsADialError) {
  // A port that was just free; nothing listens on it.
  std::string freePort;
  {
    asio::ip::tcp::acceptor probe(io_, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    freePort = std::to_string(probe.local_endpoint().port());
  }
  auto result = test::runTask(io_, dial("127.0.0.1", freePort, std::chrono::seconds(10)));
  ASSERT_TRUE(result);
  EXPECT_FALSE(result->first);
  EXPECT_EQ(result->second.message(),
            "dial tcp 127.0.0.1:" + freePort + ": " + systemErrorText(asio::error::connection_refused));
}

Task<ReadResult> readOnce(ByteStream* stream) {
  char buf[16];
  co_return co_await stream->readSome(asio::buffer(buf));
}

Task<std::pair<ReadResult, Error>> closeWhileReading(ByteStream* stream) {
  auto ex = co_await asio::this_coro::executor;
  auto read = std::make_shared<std::optional<ReadResult>>();
  asio::co_spawn(ex, readOnce(stream), [read](std::exception_ptr, ReadResult r) { *read = std::move(r); });
  co_await asio::post(ex, asio::use_awaitable);  // the read is now waiting on the socket
  stream->close();
  while (!read->has_value()) co_await asio::post(ex, asio::use_awaitable);
  static const std::vector<char> kData{'h', 'i'};
  Error writeErr = co_await stream->writeAll(asio::buffer(kData));
  co_return std::pair{**read, writeErr};
}

TEST_F(SchannelTls, CloseFailsAPendingReadAtOnceAndLaterWrites) {
  auto [stream, err] = connect("echo");
  ASSERT_TRUE(stream) << err.message();
  auto result = test::runTask(io_, closeWhileReading(stream.get()));
  ASSERT_TRUE(result);
  const Error& readErr = result->first.err;
  EXPECT_TRUE(isClosedError(readErr)) << readErr.message();
  EXPECT_EQ(readErr.message().rfind("read tcp 127.0.0.1:", 0), 0u) << readErr.message();
  EXPECT_TRUE(isClosedError(result->second)) << result->second.message();
  EXPECT_EQ(result->second.message().rfind("write tcp 127.0.0.1:", 0), 0u) << result->second.message();
}

TEST_F(SchannelTls, CancelEndsThePendingAndEveryLaterReadAndWrite) {
  auto [stream, err] = connect("stall");
  ASSERT_TRUE(stream) << err.message();
  auto answers = test::runTask(io_, test::cancelThenClose(*stream));
  ASSERT_TRUE(answers);
  test::expectCancelContract(*answers);
}

TEST_F(SchannelTls, CloseWhenIdleSendsTheCloseAlert) {
  auto [first, err] = connect("goodbye");
  ASSERT_TRUE(first) << err.message();
  first->close();
  first.reset();  // the alert goes out in the background, after the handle is gone
  io_.restart();
  io_.run();

  auto [second, err2] = connect("goodbye");
  ASSERT_TRUE(second) << err2.message();
  auto verdict = test::runTask(io_, readToEnd(second.get()));
  ASSERT_TRUE(verdict);
  EXPECT_EQ(verdict->first, "clean");
}

// The chain check may fetch certificates from the network and take as long as
// that takes: it runs beside the loop, so other tunnels on the loop go on,
// and the dial still ends at its budget.
namespace slowcheck {
std::mutex mu;
std::condition_variable changed;
bool entered = false, released = false, returned = false;
unsigned long timeoutGiven = 0;

Error heldUntilReleased(PCCERT_CONTEXT, const std::wstring&, unsigned long retrievalTimeoutMs) {
  std::unique_lock lock(mu);
  entered = true;
  timeoutGiven = retrievalTimeoutMs;
  changed.notify_all();
  changed.wait(lock, [] { return released; });
  returned = true;
  changed.notify_all();
  return Error();
}

bool is(const bool& flag) {
  std::lock_guard lock(mu);
  return flag;
}
}  // namespace slowcheck

TEST_F(SchannelTls, ASlowCertificateCheckHoldsUpNeitherTheLoopNorTheBudget) {
  {
    std::lock_guard lock(slowcheck::mu);
    slowcheck::entered = slowcheck::released = slowcheck::returned = false;
  }
  auto [other, err] = connect("echo");
  ASSERT_TRUE(other) << err.message();
  const win::CertificateCheck real = win::setCertificateCheck(slowcheck::heldUntilReleased);
  // On every way out, so a failed check leaves no worker held and no check replaced.
  const ScopeExit restore([real] {
    {
      std::lock_guard lock(slowcheck::mu);
      slowcheck::released = true;
    }
    slowcheck::changed.notify_all();
    win::setCertificateCheck(real);
  });

  // Room for the connect and the handshake on a busy machine; an address, so no lookup runs.
  constexpr auto kBudget = std::chrono::milliseconds(3000);
  const auto start = std::chrono::steady_clock::now();
  std::optional<StreamResult> slow;
  std::chrono::steady_clock::duration took{};
  asio::co_spawn(io_, dial("127.0.0.1", port("echo"), kBudget), [&](std::exception_ptr, StreamResult r) {
    took = std::chrono::steady_clock::now() - start;
    slow.emplace(std::move(r));
  });
  io_.restart();
  // A dial that ends before its check would leave nothing to wait for.
  ASSERT_TRUE(test::runUntil(io_, [&] { return slowcheck::is(slowcheck::entered) || slow; }));
  ASSERT_FALSE(slow) << "the dial ended before its certificate check: " << slow->second.message();

  // While the check is held, another stream on the same loop carries bytes.
  const std::vector<char> ping(1000, 'p');
  for (int i = 0; i < 20; ++i) {
    auto echoed = test::runTask(io_, writeAndReadBack(other.get(), &ping));
    ASSERT_TRUE(echoed) << "the loop stood still during the check";
    EXPECT_EQ(std::get<1>(*echoed).first, ping);
  }
  ASSERT_TRUE(test::runUntil(io_, [&] { return slow.has_value(); }));
  EXPECT_FALSE(slow->first);
  EXPECT_EQ(slow->second.message(), "dial tcp 127.0.0.1:" + port("echo") + ": i/o timeout");
  EXPECT_GE(took, kBudget);
  EXPECT_FALSE(slowcheck::is(slowcheck::returned));
  EXPECT_GT(slowcheck::timeoutGiven, 0u);
  EXPECT_LE(slowcheck::timeoutGiven, static_cast<unsigned long>(kBudget.count()));

  {
    std::lock_guard lock(slowcheck::mu);
    slowcheck::released = true;
  }
  slowcheck::changed.notify_all();
  // The late answer reaches the loop and is dropped there.
  ASSERT_TRUE(test::runUntil(io_, [] { return slowcheck::is(slowcheck::returned); }));
  io_.restart();
  io_.run_for(std::chrono::milliseconds(50));
  other->close();
}

TEST(SchannelPolicy, Tls13OnlyWhereTheSystemsOwnIsSound) {
  struct Case {
    unsigned long build;
    bool tls13;
  } cases[] = {
      {0, false},      // unknown
      {17763, false},  // Windows 10 1809
      {19045, false},  // Windows 10 22H2, with its experimental TLS 1.3
      {20348, true},   // Server 2022
      {22000, true},   // Windows 11
      {26100, true},
  };
  for (const auto& c : cases) {
    const unsigned long protocols = win::clientProtocols(c.build);
    EXPECT_TRUE(protocols & SP_PROT_TLS1_2_CLIENT) << c.build;
    EXPECT_EQ((protocols & SP_PROT_TLS1_3_CLIENT) != 0, c.tls13) << c.build;
    EXPECT_EQ(protocols & ~(SP_PROT_TLS1_2_CLIENT | SP_PROT_TLS1_3_CLIENT), 0u) << c.build;
  }
}

TEST(SchannelPolicy, ADefaultBuildOffersTls12AloneOnEveryWindows) {
  for (const unsigned long build : {0ul, 17763ul, 19045ul, 20348ul, 22000ul, 26100ul}) {
    const unsigned long offered = win::offeredProtocols(build);
    if (QM_SCHANNEL_TLS13) {
      EXPECT_EQ(offered, win::clientProtocols(build)) << build;
    } else {
      EXPECT_EQ(offered, static_cast<unsigned long>(SP_PROT_TLS1_2_CLIENT)) << build;
    }
  }
}

TEST(SchannelPolicy, AHandshakeMustGrantEveryAttributeThatKeepsTheStreamSound) {
  const unsigned long all = ISC_RET_SEQUENCE_DETECT | ISC_RET_REPLAY_DETECT | ISC_RET_CONFIDENTIALITY |
                            ISC_RET_ALLOCATED_MEMORY | ISC_RET_STREAM;
  EXPECT_TRUE(win::grantsRequestedAttributes(all));
  EXPECT_TRUE(win::grantsRequestedAttributes(all | ISC_RET_EXTENDED_ERROR | ISC_RET_USED_SUPPLIED_CREDS));
  for (const unsigned long missing : {ISC_RET_SEQUENCE_DETECT, ISC_RET_REPLAY_DETECT, ISC_RET_CONFIDENTIALITY,
                                      ISC_RET_ALLOCATED_MEMORY, ISC_RET_STREAM}) {
    EXPECT_FALSE(win::grantsRequestedAttributes(all & ~missing)) << std::hex << missing;
  }
}

}  // namespace
}  // namespace qm
