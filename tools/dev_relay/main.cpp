// dev-relay: a TLS WebSocket relay for one machine. Each tunnel accepted on
// /qm/ws/tunnel is joined to a TCP target, as the real relay would do, or, with
// --echo, answered with its own data (--sink and --source BYTES, for
// benchmarks, drop what arrives or send bytes of the relay's own).
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "certs/cert_gen.hpp"
#include "dev_relay/relay_server.hpp"

namespace {

constexpr const char* kUsage =
    "usage: dev-relay --make-certs DIR\n"
    "       dev-relay --certs DIR [--port PORT] [--ciphersuites LIST] [--verbose]\n"
    "                 --target [HOST:]PORT | --echo | --sink | --source BYTES\n";

// Prints the message with the program's prefix and returns exit status 1 for main to hand back.
int fail(const std::string& text) {
  std::fprintf(stderr, "dev-relay: %s\n", text.c_str());
  return 1;
}

// Creates a ten-year root and a localhost leaf valid from a day ago for 825 days, then writes all
// three PEM files into dir, which must already exist.
int makeCerts(const std::string& dir) {
  auto [ca, err] = qm::certs::Authority::create("Quillmesh Dev CA", 3650);
  if (err) return fail(err.message());
  // Positional LeafSpec fields: common name, subject alternative names, notBeforeDays -1,
  // notAfterDays 825; the key usage stays serverAuth and the digest SHA-256.
  auto [leaf, lerr] = ca->issue({"localhost", "DNS:localhost,IP:127.0.0.1", -1, 825});
  if (lerr) return fail(lerr.message());
  if (qm::Error werr = qm::certs::writeCertFiles(dir, ca->pem(), leaf)) return fail(werr.message());
  std::fprintf(stderr, "dev-relay: wrote %s/ca.pem, cert.pem and key.pem\n", dir.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  qm::relay::RelayConfig config;
  bool haveTarget = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // An option that needs a value but comes last fails this test and falls through to the usage
    // text with status 2.
    const bool hasValue = i + 1 < argc;
    // --make-certs acts at once and ignores every argument after it.
    if (arg == "--make-certs" && hasValue) return makeCerts(argv[i + 1]);
    if (arg == "--verbose") {
      config.verbose = true;
    } else if (arg == "--certs" && hasValue) {
      config.certDir = argv[++i];
    } else if (arg == "--ciphersuites" && hasValue) {
      config.ciphersuites = argv[++i];
    } else if (arg == "--port" && hasValue) {
      config.port = static_cast<std::uint16_t>(std::strtoul(argv[++i], nullptr, 10));
    } else if (arg == "--echo" || arg == "--sink") {
      config.mode = arg == "--echo" ? qm::relay::RelayConfig::Mode::Echo : qm::relay::RelayConfig::Mode::Sink;
      haveTarget = true;
    } else if (arg == "--source" && hasValue) {
      config.mode = qm::relay::RelayConfig::Mode::Source;
      config.sourceBytes = std::strtoull(argv[++i], nullptr, 10);
      haveTarget = true;
    } else if (arg == "--target" && hasValue) {
      const std::string target = argv[++i];
      // rfind splits at the last colon: "relayhost:8443" gives host "relayhost" and port "8443",
      // while "8443" alone sets only the port and leaves targetHost as RelayConfig set it.
      const std::size_t colon = target.rfind(':');
      if (colon != std::string::npos) config.targetHost = target.substr(0, colon);
      config.targetPort = colon == std::string::npos ? target : target.substr(colon + 1);
      haveTarget = true;
    } else {
      std::fputs(kUsage, stderr);
      return 2;
    }
  }
  // A certificate directory and a mode are both required before anything starts.
  if (config.certDir.empty() || !haveTarget) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  if (qm::Error err = qm::relay::runRelay(config)) return fail(err.message());
  return 0;
}
