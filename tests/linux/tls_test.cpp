#include "platform/tls/tls.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <atomic>
#include <cstring>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "support/cancel_contract.hpp"
#include "support/run_task.hpp"
#include "support/test_relay.hpp"
#include "support/tls_connect.hpp"

namespace qm {
namespace {

using test::PeerEnd;
using test::RelayOptions;
using test::RelaySession;
using test::TestRelay;
using ::testing::HasSubstr;
using ::testing::StartsWith;

using Connected = std::pair<std::unique_ptr<ByteStream>, Error>;

TimePoint in(std::chrono::milliseconds d) { return std::chrono::steady_clock::now() + d; }

Task<void> rawEcho(RelaySession& s) {
  if (auto err = co_await s.startTls()) co_return;
  for (;;) {
    const auto bytes = co_await s.readRaw();
    if (bytes.empty()) co_return;
    if (auto err = co_await s.sendRaw({reinterpret_cast<const char*>(bytes.data()), bytes.size()})) co_return;
  }
}

// Completes the TLS handshake, then neither reads nor writes until told "go".
Task<void> handshakeThenWait(RelaySession& s) {
  if (auto err = co_await s.startTls()) co_return;
  co_await s.waitTrigger("go");
  co_await s.waitPeerEnd();
}

Task<void> handshakeThenRead(RelaySession& s) {
  if (auto err = co_await s.startTls()) co_return;
  co_await s.waitPeerEnd();
}

Task<Error> readExactly(ByteStream& stream, std::span<std::uint8_t> out) {
  std::size_t got = 0;
  while (got < out.size()) {
    const ReadResult r = co_await stream.readSome(asio::buffer(out.data() + got, out.size() - got));
    if (r.err) co_return r.err;
    got += r.n;
  }
  co_return Error();
}

class TlsTest : public ::testing::Test {
 protected:
  Connected connect(const std::string& host, const std::string& port,
                    std::chrono::milliseconds budget = std::chrono::seconds(10)) {
    return test::runTask(io_, test::connectTls(io_.get_executor(), host, port, in(budget)));
  }

  // A stream to relay at localhost; fails the test if there is none.
  std::unique_ptr<ByteStream> connectTo(const TestRelay& relay) {
    auto [stream, err] = connect("localhost", relay.portText());
    EXPECT_FALSE(err) << err.message();
    return std::move(stream);
  }

  asio::io_context io_;
};

TEST_F(TlsTest, CarriesDataBothWaysIntact) {
  for (const auto versions : {test::TlsVersions::Default, test::TlsVersions::Tls12Only}) {
    RelayOptions options;
    options.versions = versions;
    TestRelay relay(rawEcho, options);
    ASSERT_FALSE(relay.error()) << relay.error().message();
    auto stream = connectTo(relay);
    ASSERT_TRUE(stream);

    const std::string hello = "hello";
    EXPECT_FALSE(test::runTask(io_, stream->writeAll(asio::buffer(hello))));
    std::vector<std::uint8_t> echoed(hello.size());
    EXPECT_FALSE(test::runTask(io_, readExactly(*stream, echoed)));
    EXPECT_EQ(std::string(echoed.begin(), echoed.end()), hello);

    // 1 MiB out in one write while the echo comes back.
    std::vector<std::uint8_t> out(1 << 20);
    std::mt19937 rng(7);
    for (auto& b : out) b = static_cast<std::uint8_t>(rng());
    std::vector<std::uint8_t> back(out.size());
    auto both = [&]() -> Task<std::tuple<Error, Error>> {
      using namespace asio::experimental::awaitable_operators;
      co_return co_await (stream->writeAll(asio::buffer(out)) && readExactly(*stream, back));
    };
    const auto [writeErr, readErr] = test::runTask(io_, both());
    EXPECT_FALSE(writeErr) << writeErr.message();
    EXPECT_FALSE(readErr) << readErr.message();
    EXPECT_TRUE(out == back);
  }
}

TEST_F(TlsTest, NamesTheServerByNameAndChecksIpLiteralsByAddress) {
  struct Case {
    std::string host;
    test::CertKind cert;
    std::string error;  // empty: the connection succeeds
    std::string sni;
  } cases[] = {
      {"localhost", test::CertKind::Localhost, "", "localhost"},
      {"127.0.0.1", test::CertKind::Localhost, "", ""},
      {"127.0.0.1", test::CertKind::WrongHost, "tls: certificate verify failed: IP address mismatch", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    TestRelay relay(handshakeThenRead, {.cert = c.cert});
    auto [stream, err] = connect(c.host, relay.portText());
    EXPECT_EQ(err.message(), c.error.empty() ? "<nil>" : c.error);
    EXPECT_EQ(stream != nullptr, c.error.empty());
    if (!stream) continue;
    const auto log = relay.waitSession(0, [](const test::SessionLog& l) { return l.tlsDone; });
    ASSERT_TRUE(log);
    EXPECT_EQ(log->sni, c.sni);
  }
}

TEST_F(TlsTest, RefusesServersThatCannotBeTrusted) {
  struct Case {
    const char* name;
    RelayOptions options;
    std::string error;
  } cases[] = {
      {"untrusted CA",
       {.cert = test::CertKind::UntrustedCa},
       "tls: certificate verify failed: unable to get local issuer certificate"},
      {"wrong host", {.cert = test::CertKind::WrongHost}, "tls: certificate verify failed: hostname mismatch"},
      {"expired", {.cert = test::CertKind::Expired}, "tls: certificate verify failed: certificate has expired"},
      {"self-signed", {.cert = test::CertKind::SelfSigned}, "tls: certificate verify failed: self-signed certificate"},
      {"TLS 1.1 only", {.versions = test::TlsVersions::Tls11Only}, "tls: tlsv1 alert protocol version"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestRelay relay(handshakeThenRead, c.options);
    ASSERT_FALSE(relay.error()) << relay.error().message();
    auto [stream, err] = connect("localhost", relay.portText());
    EXPECT_EQ(stream, nullptr);
    EXPECT_EQ(err.message(), c.error);
    // The server hears why, so the refusal was the client's check and not a broken handshake.
    const auto log = relay.waitSession(0, [](const test::SessionLog& l) { return !l.tlsError.empty(); });
    EXPECT_TRUE(log);
  }
}

TEST_F(TlsTest, ServerThatNeverSpeaksTlsRunsIntoTheDeadline) {
  // Accepts TCP and never answers the client's hello.
  TestRelay relay([](RelaySession& s) { return s.waitPeerEnd(); });
  const auto start = std::chrono::steady_clock::now();
  auto [stream, err] = connect("127.0.0.1", relay.portText(), std::chrono::milliseconds(300));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
  EXPECT_EQ(stream, nullptr);
  EXPECT_EQ(err.message(), "dial tcp 127.0.0.1:" + relay.portText() + ": i/o timeout");
  EXPECT_EQ(err.inner().message(), "i/o timeout");
  // The abandoned handshake let go of the socket.
  EXPECT_TRUE(relay.waitSession(0, [](const test::SessionLog& l) { return l.end == PeerEnd::TcpEnd; }));
}

TEST_F(TlsTest, DialFailuresNameOnlyHostAndPort) {
  // Bound but not listening: connections to it are refused, and nobody else can take the port.
  asio::ip::tcp::socket reserved(io_);
  reserved.open(asio::ip::tcp::v4());
  reserved.bind({asio::ip::address_v4::loopback(), 0});
  const std::string port = std::to_string(reserved.local_endpoint().port());
  // A label longer than 63 bytes fails in the local resolver, before any query is sent.
  const std::string badName = std::string(70, 'a') + ".invalid";

  struct Case {
    std::string host, port, error;
  } cases[] = {
      {"127.0.0.1", port, "dial tcp 127.0.0.1:" + port + ": Connection refused"},
      {badName, "443", "dial tcp: lookup " + badName + ": Host not found (authoritative)"},
      {"127.0.0.1", "99999", "dial tcp: address 99999: invalid port"},
      {"127.0.0.1", "https", "dial tcp: address https: invalid port"},
  };
  for (const auto& c : cases) {
    auto [stream, err] = connect(c.host, c.port);
    EXPECT_EQ(stream, nullptr);
    EXPECT_EQ(err.message(), c.error);
  }
}

TEST_F(TlsTest, CloseFailsAPendingReadAtOnceAndStillSendsTheCloseAlert) {
  TestRelay relay(handshakeThenRead);
  auto stream = connectTo(relay);
  ASSERT_TRUE(stream);

  std::optional<ReadResult> result;
  std::uint8_t buf[16];
  asio::co_spawn(io_, stream->readSome(asio::buffer(buf)), [&](std::exception_ptr, ReadResult r) { result = r; });
  ASSERT_GT(test::runReady(io_), 0u);  // the read is now waiting: the relay sends nothing
  ASSERT_FALSE(result);
  stream->close();
  ASSERT_TRUE(test::runUntil(io_, [&] { return result.has_value(); }));
  EXPECT_THAT(result->err.message(), StartsWith("read tcp 127.0.0.1:"));
  EXPECT_THAT(result->err.message(),
              HasSubstr("->127.0.0.1:" + relay.portText() + ": use of closed network connection"));
  EXPECT_EQ(result->err.netOp(), "read");

  EXPECT_TRUE(test::runUntil(io_, [&] { return relay.session(0).end != PeerEnd::Open; }));
  EXPECT_EQ(relay.session(0).end, PeerEnd::CloseAlert);
}

TEST_F(TlsTest, IdleCloseSendsTheCloseAlertAndEndsTheStream) {
  TestRelay relay(handshakeThenRead);
  auto stream = connectTo(relay);
  ASSERT_TRUE(stream);
  stream->close();
  stream->close();  // a second close changes nothing

  const std::string data = "late";
  const Error writeErr = test::runTask(io_, stream->writeAll(asio::buffer(data)));
  EXPECT_THAT(writeErr.message(), StartsWith("write tcp 127.0.0.1:"));
  EXPECT_THAT(writeErr.message(), HasSubstr(": use of closed network connection"));
  std::uint8_t buf[16];
  const ReadResult r = test::runTask(io_, stream->readSome(asio::buffer(buf)));
  EXPECT_THAT(r.err.message(), HasSubstr(": use of closed network connection"));

  // The alert goes out in the background, even after the stream object is gone.
  stream.reset();
  EXPECT_TRUE(test::runUntil(io_, [&] { return relay.session(0).end != PeerEnd::Open; }));
  EXPECT_EQ(relay.session(0).end, PeerEnd::CloseAlert);
}

TEST_F(TlsTest, AWriteInProgressIsAbortedWithoutACloseAlert) {
  struct Case {
    bool cancelFirst;  // else close at once
    const char* cause;
  } cases[] = {
      {false, ": use of closed network connection"},
      {true, ": i/o timeout"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cancelFirst ? "cancel, then close" : "close");
    TestRelay relay(handshakeThenWait);
    auto stream = connectTo(relay);
    ASSERT_TRUE(stream);
    // Far more than the socket buffers hold while the relay is not reading.
    const std::vector<std::uint8_t> big(32 << 20, 0x5a);
    std::optional<Error> writeErr;
    asio::co_spawn(io_, stream->writeAll(asio::buffer(big)), [&](std::exception_ptr, Error e) { writeErr = e; });
    ASSERT_GT(test::runReady(io_), 0u);  // the write has started
    ASSERT_FALSE(writeErr);
    if (c.cancelFirst) {
      stream->cancel();
      ASSERT_TRUE(test::runUntil(io_, [&] { return writeErr.has_value(); }));
    }
    stream->close();
    // Once the relay reads, a write that was left running would finish, and an alert could follow it.
    relay.fire("go");
    ASSERT_TRUE(test::runUntil(io_, [&] { return writeErr.has_value(); }));
    EXPECT_THAT(writeErr->message(), StartsWith("write tcp 127.0.0.1:"));
    EXPECT_THAT(writeErr->message(), HasSubstr(c.cause));

    EXPECT_TRUE(test::runUntil(io_, [&] { return relay.session(0).end != PeerEnd::Open; }));
    const PeerEnd end = relay.session(0).end;
    EXPECT_TRUE(end == PeerEnd::TcpEnd || end == PeerEnd::Reset) << static_cast<int>(end);
  }
}

TEST_F(TlsTest, CancelEndsThePendingAndEveryLaterReadAndWrite) {
  TestRelay relay(handshakeThenWait);
  auto stream = connectTo(relay);
  ASSERT_TRUE(stream);
  test::expectCancelContract(test::runTask(io_, test::cancelThenClose(*stream)));
  relay.fire("go");
}

TEST_F(TlsTest, RecordsWaitingTogetherArriveInOneReadAndTheEndAfterThem) {
  std::atomic<bool> sent{false};
  TestRelay relay([&sent](RelaySession& s) -> Task<void> {
    if (auto err = co_await s.startTls()) co_return;
    for (const char* record : {"one", "two", "three"}) {
      if (auto err = co_await s.sendRaw(record)) co_return;
    }
    sent = true;
    co_await s.drop();
  });
  auto stream = connectTo(relay);
  ASSERT_TRUE(stream);
  // All three records are in the socket before the first read.
  ASSERT_TRUE(test::runUntil(io_, [&] { return sent.load(); }));
  std::uint8_t buf[64];
  const ReadResult first = test::runTask(io_, stream->readSome(asio::buffer(buf)));
  ASSERT_FALSE(first.err) << first.err.message();
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf), first.n), "onetwothree");
  const ReadResult end = test::runTask(io_, stream->readSome(asio::buffer(buf)));
  EXPECT_EQ(end.n, 0u);
  EXPECT_TRUE(end.err.isEof()) << end.err.message();
}

// Records cut by the end of what one recv brought, reads smaller than a record
// and larger than everything waiting, and the close alert behind the data: the
// bytes come out whole and in order, then the end, on TLS 1.3 and 1.2.
TEST_F(TlsTest, ALongStreamReadInRaggedPiecesArrivesIntactThenItsEnd) {
  std::string sent(3 * 1024 * 1024 + 4321, '\0');
  std::mt19937 rng(11);
  for (auto& c : sent) c = static_cast<char>(rng());
  for (const auto versions : {test::TlsVersions::Default, test::TlsVersions::Tls12Only}) {
    RelayOptions options;
    options.versions = versions;
    TestRelay relay(
        [&sent](RelaySession& s) -> Task<void> {
          if (auto err = co_await s.startTls()) co_return;
          // Pieces of odd sizes, so records of every length come between full ones.
          for (std::size_t at = 0, piece = 1; at < sent.size(); at += piece, piece = piece * 7 % 100'003 + 1) {
            piece = std::min(piece, sent.size() - at);
            if (auto err = co_await s.sendRaw(std::string_view(sent).substr(at, piece))) co_return;
          }
          co_await s.drop();
        },
        options);
    auto stream = connectTo(relay);
    ASSERT_TRUE(stream);
    std::vector<std::uint8_t> got(sent.size() + 1);
    std::size_t have = 0;
    const std::size_t sizes[] = {1, 5, 16'384, 16'406, 70'000, 300'000, 3};
    Error end;
    for (std::size_t i = 0; !end && have <= sent.size(); ++i) {
      const std::size_t want = std::min(sizes[i % std::size(sizes)], got.size() - have);
      const ReadResult r = test::runTask(io_, stream->readSome(asio::buffer(got.data() + have, want)));
      have += r.n;
      end = r.err;
    }
    EXPECT_TRUE(end.isEof()) << end.message();
    ASSERT_EQ(have, sent.size());
    EXPECT_EQ(std::memcmp(sent.data(), got.data(), sent.size()), 0);
  }
}

TEST_F(TlsTest, PeerEndsReadAsEofUnlessReset) {
  struct Case {
    const char* name;
    bool sendsFirst;
    Task<void> (*end)(RelaySession&);
    std::string error;  // after "read tcp <local>-><remote>: ", or "EOF"
  } cases[] = {
      {"close alert and TCP end", true, [](RelaySession& s) { return s.drop(); }, "EOF"},
      {"TCP end without close alert", true, [](RelaySession& s) { return s.closeTcp(); }, "EOF"},
      {"reset", false,
       [](RelaySession& s) -> Task<void> {
         s.reset();
         co_return;
       },
       "Connection reset by peer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestRelay relay([&c](RelaySession& s) -> Task<void> {
      if (auto err = co_await s.startTls()) co_return;
      if (c.sendsFirst) {
        if (auto err = co_await s.sendRaw("bye")) co_return;
      }
      co_await c.end(s);
    });
    auto stream = connectTo(relay);
    ASSERT_TRUE(stream);
    if (c.sendsFirst) {
      std::vector<std::uint8_t> bye(3);
      EXPECT_FALSE(test::runTask(io_, readExactly(*stream, bye)));
      EXPECT_EQ(std::string(bye.begin(), bye.end()), "bye");
    }
    std::uint8_t buf[16];
    const ReadResult r = test::runTask(io_, stream->readSome(asio::buffer(buf)));
    EXPECT_EQ(r.n, 0u);
    if (c.error == "EOF") {
      EXPECT_TRUE(r.err.isEof()) << r.err.message();
    } else {
      EXPECT_EQ(r.err.netOp(), "read");
      EXPECT_EQ(r.err.inner().message(), c.error);
    }
  }
}

TEST_F(TlsTest, AWriteReachesThePeerAsFullRecordsThenTheRest) {
  constexpr std::size_t kFull = 16'384;
  // Message-sized writes and ones that end just short of, on and just past a record.
  const std::size_t sizes[] = {kFull, kFull + 1, 65'550, 5 * kFull - 1, 5 * kFull, 5 * kFull + 1, 1 << 20};
  for (const auto versions : {test::TlsVersions::Default, test::TlsVersions::Tls12Only}) {
    SCOPED_TRACE(versions == test::TlsVersions::Default ? "TLS 1.3" : "TLS 1.2");
    TestRelay relay(rawEcho, {.versions = versions});
    auto stream = connectTo(relay);
    ASSERT_TRUE(stream);
    // One byte first: its record shows what a record adds to its data.
    std::vector<std::size_t> plain = {1};
    std::vector<std::uint8_t> out(1, 0x42);
    for (const std::size_t size : sizes) {
      for (std::size_t left = size; left > 0; left -= std::min(left, kFull)) plain.push_back(std::min(left, kFull));
    }
    std::mt19937 rng(11);
    for (const std::size_t size : sizes) {
      for (std::size_t i = 0; i < size; ++i) out.push_back(static_cast<std::uint8_t>(rng()));
    }
    std::vector<std::uint8_t> back(out.size());
    auto exchange = [&]() -> Task<std::tuple<Error, Error>> {
      using namespace asio::experimental::awaitable_operators;
      auto writes = [&]() -> Task<Error> {
        std::size_t at = 1;
        if (Error err = co_await stream->writeAll(asio::buffer(out.data(), 1))) co_return err;
        for (const std::size_t size : sizes) {
          if (Error err = co_await stream->writeAll(asio::buffer(out.data() + at, size))) co_return err;
          at += size;
        }
        co_return Error();
      };
      co_return co_await (writes() && readExactly(*stream, back));
    };
    const auto [writeErr, readErr] = test::runTask(io_, exchange());
    ASSERT_FALSE(writeErr) << writeErr.message();
    ASSERT_FALSE(readErr) << readErr.message();
    EXPECT_TRUE(out == back);

    const auto log =
        relay.waitSession(0, [&](const test::SessionLog& l) { return l.recordLengths.size() >= plain.size(); });
    ASSERT_TRUE(log);
    const std::size_t overhead = log->recordLengths[0] - 1;
    std::vector<std::size_t> expected;
    for (const std::size_t n : plain) expected.push_back(n + overhead);
    EXPECT_EQ(log->recordLengths, expected);
  }
}

Task<void> dropWithAlert(RelaySession& s) { return s.drop(); }

// Completes the handshake and sends "hi" (after any session tickets), then,
// once the test fires "end", ends the first connection as firstEnd says and
// every later one with a close alert.
test::RelayScript greetThen(Task<void> (*firstEnd)(RelaySession&)) {
  auto connections = std::make_shared<int>(0);  // the relay's thread only
  return [firstEnd, connections](RelaySession& s) -> Task<void> {
    const bool first = (*connections)++ == 0;
    if (auto err = co_await s.startTls()) co_return;
    if (auto err = co_await s.sendRaw("hi")) co_return;
    co_await s.waitTrigger("end");
    co_await (first ? firstEnd : dropWithAlert)(s);
  };
}

class TlsSessionTest : public TlsTest {
 protected:
  // Dials host at relay's port, reads the greeting (and with it any tickets),
  // then closes, which sends our close alert. The relay's log of that connection.
  test::SessionLog greeted(TestRelay& relay, const std::string& host) {
    const std::size_t index = relay.sessionCount();
    auto [stream, err] = connect(host, relay.portText());
    EXPECT_FALSE(err) << err.message();
    if (!stream) return {};
    std::vector<std::uint8_t> hi(2);
    EXPECT_FALSE(test::runTask(io_, readExactly(*stream, hi)));
    stream->close();
    const auto log = relay.waitSession(index, [](const test::SessionLog& l) { return l.tlsDone; });
    EXPECT_TRUE(log);
    return log.value_or(test::SessionLog{});
  }

  static std::string randomTicketKeys() {
    std::mt19937 rng(std::random_device{}());
    std::string keys(80, '\0');
    for (char& c : keys) c = static_cast<char>(rng());
    return keys;
  }
};

constexpr test::TlsVersions kBothVersions[] = {test::TlsVersions::Default, test::TlsVersions::Tls12Only};

const char* versionName(test::TlsVersions v) { return v == test::TlsVersions::Default ? "TLS 1.3" : "TLS 1.2"; }

TEST_F(TlsSessionTest, TheNextDialToTheSameHostAndPortResumesAndATls13TicketServesOnce) {
  for (const auto versions : kBothVersions) {
    SCOPED_TRACE(versionName(versions));
    TestRelay relay(greetThen(dropWithAlert), {.versions = versions});
    relay.fire("end");
    EXPECT_FALSE(greeted(relay, "localhost").resumed);
    // Two at once, before either has read the tickets it brings: only the first dial's can serve.
    auto second = connectTo(relay);
    auto third = connectTo(relay);
    const auto done = [](const test::SessionLog& l) { return l.tlsDone; };
    const auto secondLog = relay.waitSession(1, done);
    const auto thirdLog = relay.waitSession(2, done);
    ASSERT_TRUE(secondLog && thirdLog);
    EXPECT_TRUE(secondLog->resumed);
    EXPECT_TRUE(thirdLog->resumed);
    // A TLS 1.2 session serves again; a TLS 1.3 ticket never does.
    if (versions == test::TlsVersions::Default) {
      EXPECT_NE(secondLog->offeredTicket, thirdLog->offeredTicket);
    }
  }
}

TEST_F(TlsSessionTest, ARelayThatRefusesResumptionGetsAFullHandshake) {
  for (const auto versions : kBothVersions) {
    SCOPED_TRACE(versionName(versions));
    TestRelay relay(greetThen(dropWithAlert), {.versions = versions, .refuseResumption = true});
    relay.fire("end");
    greeted(relay, "localhost");
    const test::SessionLog second = greeted(relay, "localhost");
    EXPECT_FALSE(second.offeredTicket.empty());
    EXPECT_TRUE(second.tlsDone);
    EXPECT_FALSE(second.resumed);
  }
}

TEST_F(TlsSessionTest, ASessionIsNeverOfferedToAnotherHostOrPort) {
  for (const auto versions : kBothVersions) {
    SCOPED_TRACE(versionName(versions));
    // With the same ticket keys, the other port would resume any session it was offered.
    const std::string keys = randomTicketKeys();
    TestRelay relay(greetThen(dropWithAlert), {.versions = versions, .ticketKeys = keys});
    TestRelay otherPort(greetThen(dropWithAlert), {.versions = versions, .ticketKeys = keys});
    relay.fire("end");
    otherPort.fire("end");
    greeted(relay, "localhost");
    EXPECT_FALSE(greeted(relay, "127.0.0.1").resumed);
    EXPECT_FALSE(greeted(otherPort, "localhost").resumed);
    // Still there for its own host and port.
    EXPECT_TRUE(greeted(relay, "localhost").resumed);
  }
}

TEST_F(TlsSessionTest, AConnectionThatEndsWithoutOurCloseAlertLeavesNothingToResume) {
  struct Case {
    const char* name;
    Task<void> (*end)(RelaySession&);
    bool resumable;
  } cases[] = {
      {"the relay's close alert", dropWithAlert, true},
      {"a reset",
       [](RelaySession& s) -> Task<void> {
         s.reset();
         co_return;
       },
       false},
      {"a TCP end without a close alert", [](RelaySession& s) { return s.closeTcp(); }, false},
  };
  for (const auto versions : kBothVersions) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(versionName(versions)) + ", " + c.name);
      TestRelay relay(greetThen(c.end), {.versions = versions});
      auto stream = connectTo(relay);
      ASSERT_TRUE(stream);
      std::vector<std::uint8_t> hi(2);
      ASSERT_FALSE(test::runTask(io_, readExactly(*stream, hi)));
      relay.fire("end");
      std::uint8_t buf[16];
      const ReadResult r = test::runTask(io_, stream->readSome(asio::buffer(buf)));
      EXPECT_TRUE(r.err);
      stream->close();
      EXPECT_EQ(greeted(relay, "localhost").resumed, c.resumable);
    }
  }
}

}  // namespace
}  // namespace qm
