#pragma once

#include <chrono>

namespace qm {

// Keep-alive as the tunnel's sockets use it. The relay connection gives up
// on unacknowledged data after the same bound, so a peer that vanished ends
// a busy tunnel as soon as an idle one.
struct KeepAlive {
  std::chrono::seconds idle;      // of silence before the first probe
  std::chrono::seconds interval;  // between probes
  int probes;                     // unanswered before the connection is given up

  // How long a peer that answers nothing keeps the connection.
  constexpr std::chrono::seconds silentPeerBound() const { return idle + probes * interval; }
};

// The relay connection's limit on unacknowledged data, in each system's
// unit: Linux's TCP_USER_TIMEOUT takes milliseconds, Windows' TCP_MAXRT seconds.
constexpr unsigned userTimeoutMilliseconds(const KeepAlive& k) {
  return static_cast<unsigned>(std::chrono::duration_cast<std::chrono::milliseconds>(k.silentPeerBound()).count());
}
constexpr unsigned maxRetransmitSeconds(const KeepAlive& k) {
  return static_cast<unsigned>(k.silentPeerBound().count());
}

inline constexpr std::chrono::seconds kKeepAliveIdle{15};
inline constexpr std::chrono::seconds kKeepAliveInterval{15};
// Linux's default count (tcp_keepalive_probes), set on the socket so that no
// sysctl moves the bound.
inline constexpr KeepAlive kLinuxKeepAlive{kKeepAliveIdle, kKeepAliveInterval, 9};
// Windows sends 10 probes and SIO_KEEPALIVE_VALS cannot change that.
inline constexpr KeepAlive kWindowsKeepAlive{kKeepAliveIdle, kKeepAliveInterval, 10};

}  // namespace qm
