// The OpenSSL stream over a scripted wire to a TLS server in memory: a
// tunnel's whole life (handshake, a write of two gathers, the echo read back,
// the close alert) with each socket step failing in turn, for TLS 1.2 and 1.3.
#include <gtest/gtest.h>

#include <algorithm>
#include <asio/io_context.hpp>
#include <cerrno>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "platform/tls/tls_wire_openssl.hpp"
#include "support/memory_tls_peer.hpp"
#include "support/run_task.hpp"

namespace qm {
namespace {

using test::MemoryTlsPeer;
using test::ScriptedWire;
using test::WireFault;
using test::WireLog;

// More than one gather's worth, so the write takes two sends.
constexpr std::size_t kMessageSize = 100'000;

// What one life of the stream came to: the step that first failed, and its error.
struct Life {
  std::string failedIn;  // "handshake", "write", "read", or empty
  Error err;
};

Task<Life> tunnelLife(std::unique_ptr<TlsWire> wire) {
  Deadline deadline(wire->executor(), std::chrono::steady_clock::now() + std::chrono::seconds(30));
  auto [stream, err] = co_await startTlsOver(std::move(wire), "localhost", deadline);
  if (err) co_return Life{"handshake", err};
  std::string message(kMessageSize, '\0');
  for (std::size_t i = 0; i < message.size(); ++i) message[i] = static_cast<char>('a' + i % 26);
  if (Error werr = co_await stream->writeAll(asio::buffer(message))) co_return Life{"write", werr};
  std::string echo;
  while (echo.size() < message.size()) {
    std::vector<char> buf(65'536);
    const ReadResult r = co_await stream->readSome(asio::buffer(buf));
    if (r.err) co_return Life{"read", r.err};
    echo.append(buf.data(), r.n);
  }
  if (echo != message) co_return Life{"read", Error::plain("echo differs")};
  stream->close();
  co_return Life{};
}

std::string cause(int err) { return std::strerror(err); }

// The error each step gives when the wire fails under it.
std::string expectedError(const std::string& step, bool onSend, WireFault fault) {
  const bool end = !onSend && fault == WireFault::End;
  if (step == "handshake") return "tls: handshake: " + (end ? std::string("EOF") : cause(onSend ? EPIPE : ECONNRESET));
  if (end) return Error::eof().message();
  return step + " memory peer: " + cause(onSend ? EPIPE : ECONNRESET);
}

struct FailCase {
  const char* name;
  int version;
  WireFault fault;
  bool choppy = false;
};
void PrintTo(const FailCase& c, std::ostream* os) { *os << c.name; }

class OpensslFailLoop : public ::testing::TestWithParam<FailCase> {};

TEST_P(OpensslFailLoop, EachSocketStepFailsInTurn) {
  const FailCase& c = GetParam();
  static unsigned short port = 40'000;  // a peer of its own each run: no session carried over
  bool passedUntouched = false;
  std::vector<std::string> stepsSeen;
  for (std::size_t n = 0; n < 200 && !passedUntouched; ++n) {
    SCOPED_TRACE("failing step " + std::to_string(n));
    asio::io_context io;
    MemoryTlsPeer peer(c.version);
    ASSERT_EQ(peer.error, "");
    auto log = std::make_shared<WireLog>();
    auto wire =
        std::make_unique<ScriptedWire>(io.get_executor(), peer, test::WirePlan{n, c.fault, c.choppy}, log, ++port);
    const Life life = test::runTask(io, tunnelLife(std::move(wire)));

    // Nothing is left pending once the life is over.
    test::runReady(io);
    EXPECT_TRUE(io.stopped());
    EXPECT_FALSE(log->waiting);
    // The server never saw a corrupt record stream, nor a torn one but
    // where a send that failed cut a record short.
    if (!(c.choppy && log->firedOnSend)) {
      EXPECT_TRUE(test::wholeRecords(peer.fromClient));
    }
    EXPECT_EQ(peer.error, "");

    if (!log->fired) {
      passedUntouched = true;
      EXPECT_EQ(life.failedIn, "") << life.err.message();
      EXPECT_TRUE(peer.sawCloseAlert);
      EXPECT_EQ(peer.plain.size(), kMessageSize);
      continue;
    }
    EXPECT_FALSE(peer.sawCloseAlert);
    if (life.failedIn.empty()) {
      // All went through but the close alert, which nobody waits for.
      EXPECT_TRUE(log->firedOnSend);
      stepsSeen.push_back("close");
      continue;
    }
    ASSERT_TRUE(life.err);
    EXPECT_EQ(life.err.message(), expectedError(life.failedIn, log->firedOnSend, c.fault));
    stepsSeen.push_back(life.failedIn + (log->firedOnSend ? " send" : " receive"));
  }
  EXPECT_TRUE(passedUntouched);
  // Every kind of step of the life was failed at least once.
  for (const char* step : {"handshake send", "handshake receive", "write send", "read receive", "close"}) {
    EXPECT_NE(std::find(stepsSeen.begin(), stepsSeen.end(), step), stepsSeen.end()) << step;
  }
}

INSTANTIATE_TEST_SUITE_P(Versions, OpensslFailLoop,
                         ::testing::Values(FailCase{"Tls12Reset", TLS1_2_VERSION, WireFault::Reset},
                                           FailCase{"Tls12End", TLS1_2_VERSION, WireFault::End},
                                           FailCase{"Tls13Reset", TLS1_3_VERSION, WireFault::Reset},
                                           FailCase{"Tls13End", TLS1_3_VERSION, WireFault::End},
                                           FailCase{"Tls12ResetChoppy", TLS1_2_VERSION, WireFault::Reset, true},
                                           FailCase{"Tls13EndChoppy", TLS1_3_VERSION, WireFault::End, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qm
