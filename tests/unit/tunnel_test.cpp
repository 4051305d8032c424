// The two pumps of a tunnel, in process: a real loopback connection on the
// local side and a scripted relay connection on the other, so that every way
// a tunnel ends can be made to happen, one at a time, and its log lines seen.
#include "tunnel/tunnel.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>
#include <deque>
#include <exception>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/log.hpp"
#include "platform/base/scope_exit.hpp"
#include "platform/websocket/error_texts.hpp"
#include "support/log_lines.hpp"
#include "support/run_task.hpp"

namespace qm::test {
namespace {

// What one readMessage of the fake gives.
struct FakeRead {
  enum class Kind { Message, Fail, Hold, Throw };
  Kind kind = Kind::Hold;  // Hold: pending until a write releases it, or the connection is closed
  std::string data = {};
  std::uint8_t opcode = kOpBinary;
  Error err = {};
};

// What one writeBinary of the fake does.
struct FakeWrite {
  enum class Kind { Succeed, Fail, Hold, Throw };
  Kind kind = Kind::Succeed;  // Hold: pending until the connection is closed
  Error err = {};
  std::optional<FakeRead> release = {};  // what a held read gives, once this write has begun
};

const Error& fakeClosedError() {
  static const Error kErr = Error::plain("fake: connection closed");
  return kErr;
}

// A relay connection that plays a script: reads and writes in turn give
// what the case says, then reads hold and writes succeed. It records what
// the tunnel did to it, and whether the local connection was still open when
// the relay connection was closed.
class FakeWsConn final : public WsConn {
 public:
  FakeWsConn(asio::any_io_executor ex, std::vector<FakeRead> reads, std::vector<FakeWrite> writes, const TcpConn* local)
      : ex_(std::move(ex)), reads_(reads.begin(), reads.end()), writes_(writes.begin(), writes.end()), local_(local) {}

  Task<std::pair<WsMessage, Error>> readMessage() override {
    events_.push_back("read");
    FakeRead r = next(reads_, FakeRead{});
    if (r.kind == FakeRead::Kind::Hold) {
      readPending_ = true;
      co_await holdUntil([this] { return released_.has_value(); }, readWake_);
      readPending_ = false;
      if (!released_) co_return std::pair{WsMessage{}, fakeClosedError()};
      r = *std::exchange(released_, std::nullopt);
    }
    if (closed_) co_return std::pair{WsMessage{}, fakeClosedError()};
    switch (r.kind) {
      case FakeRead::Kind::Message:
        payload_.assign(r.data.begin(), r.data.end());
        co_return std::pair{WsMessage{r.opcode, payload_}, Error()};
      case FakeRead::Kind::Throw: throw std::bad_alloc();
      default: co_return std::pair{WsMessage{}, r.err};
    }
  }

  Task<Error> writeBinary(std::span<const std::uint8_t> data) override { return write(data); }

  Task<Error> writeBinary(SendBuffer& buf, std::size_t n) override { return write(buf.payload().first(n)); }

  void setReadLimit(std::uint64_t limit) override { events_.push_back("setReadLimit " + std::to_string(limit)); }

  void close() override {
    events_.push_back("close");
    if (!closed_) localOpenAtClose_ = !local_->closed();
    closed_ = true;
    wake(readWake_);
    wake(writeWake_);
  }

  bool readPending() const { return readPending_; }
  const std::vector<std::string>& events() const { return events_; }
  const std::string& written() const { return written_; }
  std::size_t largestWrite() const { return largestWrite_; }
  bool localOpenAtClose() const { return localOpenAtClose_; }

 private:
  template <class T>
  static T next(std::deque<T>& script, T otherwise) {
    if (script.empty()) return otherwise;
    T front = std::move(script.front());
    script.pop_front();
    return front;
  }

  static void wake(asio::steady_timer* timer) {
    if (timer != nullptr) timer->cancel();
  }

  // Waits until ready() holds or the connection is closed.
  template <class Ready>
  Task<void> holdUntil(Ready ready, asio::steady_timer*& slot) {
    while (!closed_ && !ready()) {
      asio::steady_timer timer(ex_, asio::steady_timer::time_point::max());
      slot = &timer;
      const ScopeExit unhook([&slot] { slot = nullptr; });
      co_await timer.async_wait(kAsTuple);
    }
  }

  Task<Error> write(std::span<const std::uint8_t> data) {
    events_.push_back("write");
    written_.append(data.begin(), data.end());
    largestWrite_ = std::max(largestWrite_, data.size());
    const FakeWrite w = next(writes_, FakeWrite{});
    if (w.release) {
      released_ = *w.release;
      wake(readWake_);
    }
    if (closed_) co_return fakeClosedError();
    switch (w.kind) {
      case FakeWrite::Kind::Succeed: co_return Error();
      case FakeWrite::Kind::Fail: co_return w.err;
      case FakeWrite::Kind::Throw: throw std::bad_alloc();
      case FakeWrite::Kind::Hold: co_await holdUntil([] { return false; }, writeWake_); co_return fakeClosedError();
    }
    co_return Error();
  }

  asio::any_io_executor ex_;
  std::deque<FakeRead> reads_;
  std::deque<FakeWrite> writes_;
  const TcpConn* local_;
  std::optional<FakeRead> released_;
  asio::steady_timer* readWake_ = nullptr;
  asio::steady_timer* writeWake_ = nullptr;
  bool readPending_ = false;
  bool closed_ = false;
  bool localOpenAtClose_ = false;
  std::vector<std::uint8_t> payload_;
  std::vector<std::string> events_;
  std::string written_;
  std::size_t largestWrite_ = 0;
};

Task<std::pair<std::shared_ptr<WsConn>, Error>> dialFake(std::shared_ptr<FakeWsConn> fake) {
  co_return std::pair<std::shared_ptr<WsConn>, Error>{std::move(fake), Error()};
}

// A failure of the local connection itself, made by the test.
enum class LocalFault {
  None,
  CancelRead,    // the pending read is cut short once the tunnel is relaying
  ShutdownSend,  // the tunnel's end can no longer send
};

struct PumpCase {
  std::string name;
  std::vector<FakeRead> reads = {};
  std::vector<FakeWrite> writes = {};
  std::string appSends = {};  // what the local application has sent before the tunnel starts
  bool appEnds = false;       // and then its end of stream
  LocalFault fault = LocalFault::None;
  // The report logged after "隧道异常 [label]: ", with {local} and {remote}
  // for the local connection's addresses; empty: a normal end, no such line.
  std::string report = {};
  bool reportHasReason = false;  // the system's own words follow the report
  std::string relayGets = {};    // every byte the relay connection was handed
  std::string appGets = {};      // every byte the local application received
};

Error closeFrom(int code, std::string reason = {}) { return Error::close(code, std::move(reason)); }

FakeRead message(std::string data, std::uint8_t opcode = kOpBinary) {
  return {.kind = FakeRead::Kind::Message, .data = std::move(data), .opcode = opcode};
}
FakeRead failRead(Error err) { return {.kind = FakeRead::Kind::Fail, .err = std::move(err)}; }
FakeRead holdRead() { return {.kind = FakeRead::Kind::Hold}; }

std::vector<PumpCase> pumpCases() {
  using WK = FakeWrite::Kind;
  return {
      {.name = "the local application ends its stream",
       .reads = {holdRead()},
       .appSends = "from the app",
       .appEnds = true,
       .relayGets = "from the app"},
      {.name = "relay close 1000 after text and binary messages",
       .reads = {message("text ", kOpText), message("binary"), failRead(closeFrom(1000))},
       .appGets = "text binary"},
      {.name = "relay close 1001", .reads = {failRead(closeFrom(1001, "bye"))}},
      {.name = "relay close 1008",
       .reads = {failRead(closeFrom(1008, "nope"))},
       .report = "WS读取错误: websocket: close 1008 (policy violation): nope"},
      {.name = "relay close without status",
       .reads = {failRead(closeFrom(1005))},
       .report = "WS读取错误: websocket: close 1005 (no status)"},
      {.name = "a dropped relay connection",
       .reads = {failRead(ws::droppedError())},
       .report = "WS读取错误: websocket: close 1006 (abnormal closure): unexpected EOF"},
      {.name = "a failed write to the relay",
       .reads = {holdRead()},
       .writes = {{.kind = WK::Fail, .err = Error::plain("tls: write failed")}},
       .appSends = "x",
       .report = "WS写入错误: tls: write failed",
       .relayGets = "x"},
      {.name = "close sent while the close report is on its way",
       .reads = {holdRead()},
       .writes = {{.kind = WK::Fail, .err = ws::closeSentError(), .release = failRead(closeFrom(1000))}},
       .appSends = "x",
       .report = "WS写入错误: websocket: close sent",
       .relayGets = "x"},
      {.name = "relay close while a write is pending",
       .reads = {holdRead()},
       .writes = {{.kind = WK::Hold, .release = failRead(closeFrom(1000))}},
       .appSends = "x",
       .relayGets = "x"},
      {.name = "a failed local read",
       .reads = {holdRead()},
       .fault = LocalFault::CancelRead,
       .report = "TCP读取错误: read tcp {local}->{remote}: i/o timeout"},
      {.name = "a failed local write",
       .reads = {message("to the app")},
       .fault = LocalFault::ShutdownSend,
       .report = "TCP写入错误: write tcp {local}->{remote}: ",
       .reportHasReason = true},
  };
}

std::string replaceAll(std::string s, std::string_view from, std::string_view to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

// Runs one tunnel through the case to its end and checks all it shows.
void runCase(const PumpCase& c) {
  asio::io_context io(1);
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::tcp::socket app(io);
  app.connect(acceptor.local_endpoint());
  auto tcpConn = std::make_unique<TcpConn>(acceptor.accept());
  TcpConn* local = tcpConn.get();  // alive as long as the tunnel runs
  const std::string label = local->remoteText();
  const std::string localText = local->localText();
  if (c.fault == LocalFault::ShutdownSend) local->socket().shutdown(asio::socket_base::shutdown_send);
  if (!c.appSends.empty()) asio::write(app, asio::buffer(c.appSends));
  if (c.appEnds) app.shutdown(asio::socket_base::shutdown_send);

  auto fake = std::make_shared<FakeWsConn>(io.get_executor(), c.reads, c.writes, local);
  TunnelSettings settings{
      .endpoint = "wss://relay.test/qm/ws/tunnel",
      .dial = {},
      .dialer = [fake](asio::any_io_executor, std::string, DialSettings) { return dialFake(fake); }};
  bool done = false;
  ::testing::internal::CaptureStderr();
  asio::co_spawn(io, handleConnection(std::move(tcpConn), "token", settings), [&done](std::exception_ptr e) {
    done = true;
    EXPECT_FALSE(e);
  });
  if (c.fault == LocalFault::CancelRead && runUntil(io, [&] { return fake->readPending() || done; }) && !done) {
    local->cancel();
  }
  const bool ended = runUntil(io, [&] { return done; });
  // The pump that the closes stopped reports into the slot nobody reads; then nothing is left.
  bool idle = false;
  if (ended) {
    io.restart();
    io.run_for(kHangLimit);
    idle = io.stopped();
  }
  flushOutput();  // the lines are written by the output thread
  const std::vector<std::string> lines = logMessages(::testing::internal::GetCapturedStderr());
  ASSERT_TRUE(ended) << "the tunnel did not end: " << ::testing::PrintToString(lines);
  EXPECT_TRUE(idle) << "a pump was left waiting";

  std::vector<std::string> expected{"收到本地连接: " + label, "隧道已建立 [" + label + "]"};
  if (!c.report.empty()) {
    const std::string report = replaceAll(replaceAll(c.report, "{local}", localText), "{remote}", label);
    expected.push_back("隧道异常 [" + label + "]: " + report);
    // The system's own words are not ours to fix; that there are some, is.
    if (c.reportHasReason && lines.size() == 4 && lines[2].size() > expected[2].size() &&
        lines[2].starts_with(expected[2])) {
      expected[2] = lines[2];
    }
  }
  expected.push_back("本地连接已关闭: " + label);
  EXPECT_EQ(lines, expected);

  ASSERT_FALSE(fake->events().empty());
  EXPECT_EQ(fake->events().front(), "setReadLimit 11010048");
  EXPECT_EQ(std::count(fake->events().begin(), fake->events().end(), "close"), 1);
  EXPECT_TRUE(fake->localOpenAtClose()) << "the local connection was closed before the relay connection";
  EXPECT_EQ(fake->written(), c.relayGets);
  EXPECT_LE(fake->largestWrite(), kUpstreamBufferSize);

  std::string appGot;
  std::error_code ec;
  asio::read(app, asio::dynamic_buffer(appGot), ec);
  EXPECT_EQ(ec, asio::error::eof) << ec.message();
  EXPECT_EQ(appGot, c.appGets);
}

TEST(TunnelPumps, EachWayATunnelEndsIsLoggedAndClosesBoth) {
  for (const PumpCase& c : pumpCases()) {
    SCOPED_TRACE(c.name);
    runCase(c);
  }
}

// A pump that throws (say, out of memory for a large message) reports what it
// threw under its step's prefix, so the handler does not wait for it forever.
TEST(TunnelPumps, APumpThatThrowsStillReports) {
  const std::vector<PumpCase> cases{
      {.name = "a relay read that throws",
       .reads = {{.kind = FakeRead::Kind::Throw}},
       .report = "WS读取错误: std::bad_alloc"},
      {.name = "a relay write that throws",
       .reads = {holdRead()},
       .writes = {{.kind = FakeWrite::Kind::Throw}},
       .appSends = "x",
       .report = "WS写入错误: std::bad_alloc",
       .relayGets = "x"},
  };
  for (const PumpCase& c : cases) {
    SCOPED_TRACE(c.name);
    runCase(c);
  }
}

}  // namespace
}  // namespace qm::test
