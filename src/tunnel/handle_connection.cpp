#include "tunnel/relay_endpoint.hpp"
#include "tunnel/tunnel.hpp"

namespace qm {

// Apart from the tunnel itself, so that tests can run tunnels against relays
// of their own without a build's endpoint constant.
Task<void> handleConnection(std::unique_ptr<TcpConn> tcpConn, std::string token) {
  co_await runTunnel(std::move(tcpConn), std::move(token), TunnelSettings{kRelayEndpoint, DialSettings{}});
}

}  // namespace qm
