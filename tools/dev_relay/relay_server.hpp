#pragma once

#include <cstdint>
#include <string>

#include "platform/base/error.hpp"

namespace qm::relay {

struct RelayConfig {
  std::string certDir;        // holds cert.pem and key.pem
  std::uint16_t port = 8443;  // 0: an ephemeral port
  std::string targetHost = "127.0.0.1";
  std::string targetPort;
  std::string ciphersuites;  // TLS 1.3 suites to prefer; empty for OpenSSL's default
  bool verbose = false;      // one line per tunnel
  // Without a target: each tunnel's data comes back to it as binary messages
  // (Echo), is dropped (Sink), or the relay sends sourceBytes of its own as
  // 64 KiB messages and then closes normally (Source).
  enum class Mode { Forward, Echo, Sink, Source };
  Mode mode = Mode::Forward;
  std::uint64_t sourceBytes = 0;
};

// Serves tunnels on 127.0.0.1 until interrupted or terminated.
Error runRelay(const RelayConfig& config);

}  // namespace qm::relay
