#include <gtest/gtest.h>

#include <array>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/tls/tls.hpp"
#include "support/test_relay.hpp"
#include "support/tls_connect.hpp"

// The client shares one session cache between its event loops: here several
// loops dial one relay at once, so sessions made on one loop are resumed,
// dropped and forgotten on another while both still use them. Run in the
// ThreadSanitizer build, this is the case that shows whether that sharing races.
namespace qm {
namespace {

using test::RelaySession;
using test::TestRelay;
using test::TlsVersions;

constexpr int kLoops = 4;
constexpr int kDialersPerLoop = 2;
constexpr int kDialsPerDialer = 60;
// Only a hung run reaches it.
constexpr std::chrono::seconds kRunLimit{90};

// The greeting comes after the session tickets. Every fourth connection the
// relay ends without a close alert ("by"), so that the client forgets what it
// brought and what it resumed while other loops hold the same sessions; the
// others ("hi") stay until the client closes them.
test::RelayScript greetThenEnd() {
  auto connections = std::make_shared<std::uint64_t>(0);  // the relay's thread only
  return [connections](RelaySession& s) -> Task<void> {
    const bool cut = (*connections)++ % 4 == 3;
    if (auto err = co_await s.startTls()) co_return;
    if (auto err = co_await s.sendRaw(cut ? "by" : "hi")) co_return;
    if (cut) {
      co_await s.closeTcp();
    } else {
      co_await s.waitPeerEnd();
    }
  };
}

Task<Error> readGreeting(ByteStream& stream, std::string& got) {
  std::array<char, 2> buf{};
  while (got.size() < buf.size()) {
    const ReadResult r = co_await stream.readSome(asio::buffer(buf.data(), buf.size() - got.size()));
    if (r.err) co_return r.err;
    got.append(buf.data(), r.n);
  }
  co_return Error();
}

// A dial as a tunnel makes it: the handshake (resuming whatever the cache
// offers) and the greeting. A connection the relay keeps stays open a moment,
// so that other loops resume its sessions while it lives, then closes with
// our alert; one the relay ends is read to its end and closed.
Task<Error> dialOnce(asio::any_io_executor ex, std::string port, std::chrono::milliseconds life) {
  auto [stream, err] =
      co_await test::connectTls(ex, "127.0.0.1", port, std::chrono::steady_clock::now() + std::chrono::seconds(20));
  if (err) co_return err;
  std::string got;
  if (Error readErr = co_await readGreeting(*stream, got)) co_return readErr;
  if (got == "hi") {
    asio::steady_timer lived(ex, life);
    co_await lived.async_wait(kAsTuple);
  } else if (got == "by") {
    std::array<char, 16> buf{};
    ReadResult r;
    do {
      r = co_await stream->readSome(asio::buffer(buf));
    } while (!r.err);
  } else {
    co_return Error::plain("greeted with \"" + got + "\"");
  }
  stream->close();
  co_return Error();
}

struct Loop {
  asio::io_context io{1};
  int dialsDone = 0;
  std::vector<std::string> failures;
};

Task<void> dialer(Loop& loop, std::string port, int first) {
  for (int i = first; i < first + kDialsPerDialer; ++i) {
    const Error err = co_await dialOnce(loop.io.get_executor(), port, std::chrono::milliseconds(i % 4 * 3));
    if (err) loop.failures.push_back(err.message());
    ++loop.dialsDone;
  }
}

// Every dial to one relay must go through, and some must resume.
void churn(TlsVersions versions) {
  TestRelay relay(greetThenEnd(), {.versions = versions});
  ASSERT_FALSE(relay.error()) << relay.error().message();

  std::vector<std::unique_ptr<Loop>> loops;
  for (int i = 0; i < kLoops; ++i) loops.push_back(std::make_unique<Loop>());
  for (int i = 0; i < kLoops; ++i) {
    Loop& loop = *loops[i];
    for (int d = 0; d < kDialersPerLoop; ++d) {
      // Dialers start at different points of the lives' cycle.
      asio::co_spawn(loop.io, dialer(loop, relay.portText(), i + d), [&loop](const std::exception_ptr& e) {
        if (e) loop.failures.emplace_back("a dialer threw");
      });
    }
  }
  std::vector<std::thread> threads;
  for (auto& loop : loops) threads.emplace_back([&io = loop->io] { io.run_for(kRunLimit); });
  for (auto& t : threads) t.join();

  for (std::size_t i = 0; i < loops.size(); ++i) {
    SCOPED_TRACE("loop " + std::to_string(i));
    EXPECT_EQ(loops[i]->dialsDone, kDialersPerLoop * kDialsPerDialer);
    EXPECT_TRUE(loops[i]->failures.empty()) << loops[i]->failures.size() << " failed, first: " << loops[i]->failures[0];
  }
  std::size_t resumed = 0;
  for (std::size_t i = 0; i < relay.sessionCount(); ++i) resumed += relay.session(i).resumed ? 1 : 0;
  // Not a figure to meet: a churn in which nothing resumes would test nothing.
  EXPECT_GT(resumed, 0u) << "of " << relay.sessionCount();
}

TEST(TlsSessionChurnTest, ManyLoopsDiallingOneRelayShareItsSessions) {
  const struct {
    const char* name;
    TlsVersions versions;
  } cases[] = {{"TLS 1.3", TlsVersions::Default}, {"TLS 1.2", TlsVersions::Tls12Only}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    churn(c.versions);
  }
}

}  // namespace
}  // namespace qm
