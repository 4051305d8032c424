// The Windows headers depend on their order.
// clang-format off
#include <winsock2.h>
#include <windows.h>
// clang-format on

#include <gtest/gtest.h>

#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/write.hpp>
#include <optional>

#include "main/closed_error.hpp"
#include "platform/net/listener.hpp"
#include "platform/net/socket_error.hpp"
#include "platform/net/socket_options.hpp"
#include "platform/net/tcp_conn.hpp"
#include "support/connected_pair.hpp"
#include "windows/run_task.hpp"
#include "windows/test_servers.hpp"

namespace qm {
namespace {

using asio::ip::tcp;

using test::ConnectedPair;
using test::plainAcceptor;

TEST(NetWindows, TunnelSocketOptionsNagleOffKeepAliveOn) {
  asio::io_context io;
  ConnectedPair pair(io);
  setTunnelSocketOptions(pair.server);
  tcp::no_delay noDelay;
  asio::socket_base::keep_alive keepAlive;
  pair.server.get_option(noDelay);
  pair.server.get_option(keepAlive);
  EXPECT_TRUE(noDelay.value());
  EXPECT_TRUE(keepAlive.value());
  // The times can be read back only where the system has TCP_KEEPIDLE-style
  // options (Windows 10 1709 on; wine lacks them).
  constexpr int kTcpKeepIdle = 3, kTcpKeepIntvl = 17;
  for (const int option : {kTcpKeepIdle, kTcpKeepIntvl}) {
    DWORD seconds = 0;
    int len = sizeof seconds;
    if (getsockopt(pair.server.native_handle(), IPPROTO_TCP, option, reinterpret_cast<char*>(&seconds), &len) == 0) {
      EXPECT_EQ(seconds, 15u) << option;
    }
  }
}

// The relay connection's retransmission limit is keep-alive's bound on a
// silent peer (10 probes here), in seconds; a local connection keeps the
// system's. Read back where the system has the option.
TEST(NetWindows, RelaySocketOptionsBoundRetransmissionByKeepAlive) {
  asio::io_context io;
  ConnectedPair pair(io);
  setTunnelSocketOptions(pair.server);
  setRelaySocketOptions(pair.client);
  constexpr int kTcpMaxRt = 5;
  const auto maxRt = [](tcp::socket& sock) -> std::optional<DWORD> {
    DWORD seconds = 0;
    int len = sizeof seconds;
    if (getsockopt(sock.native_handle(), IPPROTO_TCP, kTcpMaxRt, reinterpret_cast<char*>(&seconds), &len) != 0) {
      return std::nullopt;
    }
    return seconds;
  };
  const auto relay = maxRt(pair.client);
  if (!relay) GTEST_SKIP() << "TCP_MAXRT cannot be read back here: " << WSAGetLastError();
  EXPECT_EQ(*relay, 165u);
  EXPECT_NE(maxRt(pair.server), relay);
}

TEST(NetWindows, SystemErrorTextSystemWordsOnOneLine) {
  for (const std::error_code ec :
       {std::error_code(asio::error::connection_refused), std::error_code(asio::error::connection_reset),
        std::error_code(asio::error::address_in_use), std::error_code(asio::error::timed_out),
        std::error_code(asio::error::host_not_found)}) {
    const std::string text = systemErrorText(ec);
    EXPECT_FALSE(text.empty()) << ec.value();
    EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos) << ec.value() << ": " << text;
    EXPECT_EQ(text.find("asio.system error"), std::string::npos) << ec.value();
  }
}

Task<ReadResult> readOnce(TcpConn* conn, asio::mutable_buffer buf) { co_return co_await conn->readSome(buf); }

Task<Error> writeOnce(TcpConn* conn, asio::const_buffer buf) { co_return co_await conn->writeAll(buf); }

TEST(NetWindows, TcpConnResetByPeerIsANetworkRecordInTheSystemsWords) {
  // wine closes its own sockets with a FIN even when told to linger for 0 s,
  // so the reset comes from the Linux side, once it has our byte. Written to,
  // not read from: wine reads a reset connection as an end of stream.
  const std::string port = test::testServerPort("reset");
  if (port.empty()) GTEST_SKIP() << test::kNeedsTestServers;
  asio::io_context io;
  tcp::socket sock(io);
  sock.connect(tcp::endpoint(asio::ip::address_v4::loopback(), static_cast<unsigned short>(std::stoi(port))));
  const std::string local = endpointText(sock.local_endpoint());
  TcpConn conn(std::move(sock));
  asio::write(conn.socket(), asio::buffer("r", 1));
  WSAPOLLFD poll{conn.socket().native_handle(), POLLRDNORM, 0};
  ASSERT_EQ(WSAPoll(&poll, 1, 10'000), 1);  // the reset has arrived

  const auto err = test::runTask(io, writeOnce(&conn, asio::buffer("more", 4)));
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message(),
            "write tcp " + local + "->127.0.0.1:" + port + ": " + systemErrorText(asio::error::connection_reset));
}

TEST(NetWindows, TcpConnReadAfterCloseIsTheClosedConnectionError) {
  asio::io_context io;
  ConnectedPair pair(io);
  TcpConn conn(std::move(pair.server));
  conn.close();
  char buf[16];
  const auto result = test::runTask(io, readOnce(&conn, asio::buffer(buf)));
  ASSERT_TRUE(result);
  EXPECT_TRUE(isClosedError(result->err)) << result->err.message();
}

TEST(NetWindows, ListenerPortInUseNamesTheAddressAndTheSystemReason) {
  asio::io_context io;
  tcp::acceptor holder = plainAcceptor(io);
  const std::string address = "127.0.0.1:" + std::to_string(holder.local_endpoint().port());
  auto [listener, err] = Listener::listen(io, address);
  EXPECT_EQ(listener, nullptr);
  EXPECT_EQ(err.message(), "listen tcp " + address + ": bind: " + systemErrorText(asio::error::address_in_use));
}

// The listener sets no socket option, so a second client started on the same
// port is refused rather than sharing it; the first keeps serving.
TEST(NetWindows, ASecondListenerOnThePortIsRefused) {
  asio::io_context io;
  auto [first, err] = Listener::listen(io, "127.0.0.1:0");
  ASSERT_TRUE(first) << err.message();
  const std::string address = "127.0.0.1:" + std::to_string(first->port());
  auto [second, secondErr] = Listener::listen(io, address);
  EXPECT_EQ(second, nullptr);
  EXPECT_EQ(secondErr.message(), "listen tcp " + address + ": bind: " + systemErrorText(asio::error::address_in_use));

  tcp::socket client(io);
  std::error_code ec;
  client.connect(tcp::endpoint(asio::ip::address_v4::loopback(), first->port()), ec);
  EXPECT_FALSE(ec) << ec.message();
}

}  // namespace
}  // namespace qm
