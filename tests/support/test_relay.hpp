#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "peer/mask.hpp"
#include "peer/opcode.hpp"
#include "peer/server_frame_head.hpp"
#include "platform/net/byte_stream.hpp"
#include "support/test_certs.hpp"

// A scriptable TLS WebSocket server for tests. Its framing is the relay's own
// (tools/peer), written apart from the client's, so a test never checks the
// client with itself.
namespace qm::test {

using peer::kBinary;
using peer::kClose;
using peer::kContinuation;
using peer::kPing;
using peer::kPong;
using peer::kText;
using peer::Opcode;

// A frame as the relay read it off the wire.
struct ReceivedFrame {
  std::uint8_t opcode = 0;
  bool fin = false, rsv1 = false, rsv2 = false, rsv3 = false;
  bool masked = false;
  std::vector<std::uint8_t> payload;       // unmasked
  std::optional<std::uint16_t> closeCode;  // close frames with a payload of two bytes or more
  std::string closeReason;

  std::string text() const { return std::string(payload.begin(), payload.end()); }
};

// A frame for the relay to send: anything goes, including what RFC 6455 forbids.
struct OutFrame {
  using Length = peer::LengthForm;

  std::uint8_t opcode = kBinary;
  bool fin = true, rsv1 = false, rsv2 = false, rsv3 = false;
  std::vector<std::uint8_t> payload = {};
  Length length = Length::Shortest;
  std::optional<std::uint64_t> declaredLength = {};  // written in place of the payload's size
  std::optional<peer::MaskKey> maskKey = {};         // a server must not mask; for fault tests
};

std::vector<std::uint8_t> encodeFrame(const OutFrame& frame);
OutFrame dataFrame(std::uint8_t opcode, std::string_view payload, bool fin = true);
// An empty close frame when code is empty.
OutFrame closeFrame(std::optional<std::uint16_t> code, std::string_view reason = {});

// The Sec-WebSocket-Accept value for key (RFC 6455, section 4.2.2).
std::string websocketAccept(std::string_view key);

// The byte at offset of the stream the source script sends.
inline std::uint8_t patternByte(std::uint64_t offset) { return static_cast<std::uint8_t>((offset * 131 + 7) % 251); }

// How the client's side of a connection ended, as far as the relay saw.
enum class PeerEnd {
  Open,        // not yet seen
  CloseAlert,  // a TLS close alert
  TcpEnd,      // TCP end without a close alert
  Reset,       // connection reset
  Failed,      // another error; see SessionLog::endError
};

// What the relay recorded of one connection. Copies are snapshots.
struct SessionLog {
  bool tlsDone = false;
  std::string tlsError;  // the handshake failure, as the server saw it
  std::string sni;       // the server name the client indicated
  // The session ticket the client offered (TLS 1.3: its first PSK identity), empty if none.
  std::string offeredTicket;
  bool resumed = false;  // the handshake resumed a session rather than send the certificate
  // The length of each TLS record received once the handshake was done, as on the wire.
  std::vector<std::size_t> recordLengths;
  std::string request;  // the request head exactly as received, through the empty line
  std::string requestLine;
  std::vector<std::pair<std::string, std::string>> headers;  // in order, as received
  std::vector<ReceivedFrame> frames;                         // unless recording was turned off
  std::uint64_t framesRead = 0;                              // counted even when not recorded
  std::uint64_t payloadBytesRead = 0;
  PeerEnd end = PeerEnd::Open;
  std::string endError;
  bool scriptDone = false;
  std::string scriptError;  // what the script threw, if anything

  // The first header of that name, compared without regard to ASCII case.
  std::optional<std::string> header(std::string_view name) const;
};

class TestRelay;

// One accepted connection, handed to the script. All its operations run on
// the relay's thread. Each one does the steps before it that have not been
// done yet (TLS handshake, then reading the request), so a script can begin
// with whichever step it is about. Failures are recorded in the log as well.
// When the script returns, the connection is closed without ceremony.
class RelaySession {
 public:
  RelaySession(const RelaySession&) = delete;
  RelaySession& operator=(const RelaySession&) = delete;
  ~RelaySession();

  asio::any_io_executor executor() const;

  Task<Error> startTls();
  Task<Error> readRequest();

  // 101 with the right accept value; extraHeaders are raw "Name: value" lines.
  Task<Error> acceptUpgrade(std::vector<std::string> extraHeaders = {});
  // 101 with an accept value for another key.
  Task<Error> acceptWithWrongKey();
  // A refusal with that status, a body and its Content-Length.
  Task<Error> refuseUpgrade(int status, std::string body, std::vector<std::string> extraHeaders = {});

  Task<Error> sendRaw(std::string_view bytes);
  Task<Error> sendFrame(const OutFrame& frame);
  // Over TLS once started, else over plain TCP. Empty result: the peer ended or
  // the read failed (both recorded).
  Task<std::vector<std::uint8_t>> readRaw();
  Task<std::pair<ReceivedFrame, Error>> readFrame();
  // Frames are counted but not kept from now on (long data runs).
  void stopRecordingFrames();

  // Asks the client to renegotiate (a HelloRequest; TLS 1.2 only) and returns
  // once it is sent: the client's answer comes with later reads.
  Task<Error> requestRenegotiation();

  // Reads (frames once upgraded, raw bytes before) until the peer ends; also
  // how a script stays silent, before TLS, after TLS or after the request.
  Task<void> waitPeerEnd();
  // Our close alert, our TCP end, then reading until the peer ends.
  Task<void> drop();
  // Our TCP end without a close alert, then reading until the peer ends.
  Task<void> closeTcp();
  // A reset (SO_LINGER 0), at once.
  void reset();

  // Waits until the test thread calls TestRelay::fire(name) (or has already).
  Task<void> waitTrigger(std::string name);

 private:
  friend class TestRelay;
  struct State;
  explicit RelaySession(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

using RelayScript = std::function<Task<void>(RelaySession&)>;

enum class TlsVersions {
  Default,    // TLS 1.2 and 1.3
  Tls12Only,  // what the Windows client speaks under wine
  Tls11Only,  // an outdated server, at security level 0
  Tls10Only,  // older still, likewise
};

struct RelayOptions {
  CertKind cert = CertKind::Localhost;
  ServerCredentials credentials = {};  // unless empty, in place of cert's
  TlsVersions versions = TlsVersions::Default;
  std::uint16_t port = 0;  // 0: an ephemeral port
  // Issues session tickets but resumes none: every handshake is a full one.
  bool refuseResumption = false;
  // 80 bytes of session ticket keys: relays given the same keys resume each
  // other's sessions. Empty: keys of its own.
  std::string ticketKeys = {};
  std::string address = "127.0.0.1";
};

// Listens on options.address and runs script on every connection, on a thread and
// io_context of its own. Destruction stops it and cuts every connection. A
// script may run one reader and one writer at once (for instance with Asio's
// awaitable operators), which is all a bridge to a TCP target would need.
class TestRelay {
 public:
  explicit TestRelay(RelayScript script, RelayOptions options = {});
  ~TestRelay();
  TestRelay(const TestRelay&) = delete;
  TestRelay& operator=(const TestRelay&) = delete;

  // Empty once listening; otherwise why the relay could not start.
  Error error() const;
  std::uint16_t port() const;
  std::string portText() const { return std::to_string(port()); }

  std::size_t sessionCount() const;
  // A snapshot of connection i (in order of acceptance); empty if not there yet.
  SessionLog session(std::size_t i) const;
  // Waits until connection i exists and pred holds for it; empty on time-out.
  std::optional<SessionLog> waitSession(
      std::size_t i, const std::function<bool(const SessionLog&)>& pred = [](const SessionLog&) { return true; },
      std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  // Releases every script waiting for name, now and later.
  void fire(const std::string& name);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Upgrades, then sends every data frame back as it came (opcode, FIN,
// payload), answers pings, and answers a close with its code before dropping.
RelayScript echoScript();
// Upgrades, then sends sourceBytes of patternByte() in binary messages of
// messageSize while counting (not keeping) everything that arrives, until the
// peer ends. With sourceBytes 0 it is a plain sink.
RelayScript sinkSourceScript(std::uint64_t sourceBytes, std::size_t messageSize = 65536);

}  // namespace qm::test
