// The WebSocket client's fail loop: over an in-memory stream, every I/O step
// of the upgrade and of a connection's reads and writes fails in turn, n = 0,
// 1, 2, ... until a run passes untouched. Each failure must reach the caller
// as the error the stream gave (or what an early end turns into), stay final,
// and leave no task, operation or open stream behind.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/this_coro.hpp>
#include <cstring>
#include <exception>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "platform/base/deadline.hpp"
#include "platform/base/scope_exit.hpp"
#include "platform/websocket/dial.hpp"
#include "platform/websocket/read_policy.hpp"
#include "platform/websocket/send_buffer.hpp"
#include "support/memory_stream.hpp"
#include "support/run_task.hpp"

namespace qm::test {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes bytesOf(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Bytes vary with position, so a chunk that is misplaced, dropped or reordered changes the
// comparison. For example, b[0] = 7, b[1] = 138, b[2] = 269 % 251 = 18.
Bytes pattern(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>((i * 131 + 7) % 251);
  return b;
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The peer's own SHA-1 (FIPS 180-4) and Base64, so that the client's accept
// check is never checked against its own arithmetic.
std::array<std::uint8_t, 20> sha1(std::string_view text) {
  std::uint32_t h[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
  Bytes m(text.begin(), text.end());
  const std::uint64_t bits = std::uint64_t{m.size()} * 8;
  // Padding is a 0x80 byte, then zeros until the length is 56 mod 64, then the bit length as 8
  // big-endian bytes. A 24-character key plus the 36-character suffix is 60 bytes, so it pads to
  // 120 and then to 128: two 64-byte blocks.
  m.push_back(0x80);
  while (m.size() % 64 != 56) m.push_back(0);
  for (int i = 7; i >= 0; --i) m.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
  const auto rotl = [](std::uint32_t x, int n) { return (x << n) | (x >> (32 - n)); };
  // Each 64-byte block is read as 16 big-endian words and expanded to 80 before the rounds.
  for (std::size_t off = 0; off < m.size(); off += 64) {
    std::uint32_t w[80];
    for (int i = 0; i < 16; ++i) {
      const std::uint8_t* p = &m[off + 4 * static_cast<std::size_t>(i)];
      w[i] = std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
    }
    for (int i = 16; i < 80; ++i) w[i] = rotl(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
    // The working copies run through 80 rounds and are then added back into h. The round function
    // and constant change every 20 rounds.
    std::uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
    for (int i = 0; i < 80; ++i) {
      std::uint32_t f, k;
      if (i < 20) {
        f = (b & c) | (~b & d), k = 0x5A827999;
      } else if (i < 40) {
        f = b ^ c ^ d, k = 0x6ED9EBA1;
      } else if (i < 60) {
        f = (b & c) | (b & d) | (c & d), k = 0x8F1BBCDC;
      } else {
        f = b ^ c ^ d, k = 0xCA62C1D6;
      }
      const std::uint32_t t = rotl(a, 5) + f + e + k + w[i];
      e = d, d = c, c = rotl(b, 30), b = a, a = t;
    }
    h[0] += a, h[1] += b, h[2] += c, h[3] += d, h[4] += e;
  }
  std::array<std::uint8_t, 20> out{};
  // The five state words are written out big-endian, four bytes each, to make the 20-byte digest.
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(h[i / 4] >> (24 - 8 * (i % 4)));
  return out;
}

std::string base64(std::span<const std::uint8_t> in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Each group of up to 3 bytes becomes 4 characters, with '=' for the bytes a short last group
  // lacks. A 20-byte digest is 6 full groups and a 2-byte tail, so it gives 28 characters ending
  // in one '='.
  for (std::size_t i = 0; i < in.size(); i += 3) {
    const std::size_t left = in.size() - i;
    const std::uint32_t v = std::uint32_t{in[i]} << 16 | (left > 1 ? std::uint32_t{in[i + 1]} << 8 : 0) |
                            (left > 2 ? std::uint32_t{in[i + 2]} : 0);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += left > 1 ? kAlphabet[(v >> 6) & 63] : '=';
    out += left > 2 ? kAlphabet[v & 63] : '=';
  }
  return out;
}

std::string acceptFor(std::string_view key) {
  // The suffix is appended to the client's key before hashing. The result is checked once against
  // a known example at the start of the test.
  return base64(sha1(std::string(key) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"));
}

enum : std::uint8_t { kCont = 0x0, kText = 0x1, kBin = 0x2, kClose = 0x8, kPing = 0x9, kPong = 0xA };

// A frame as a server sends it: unmasked unless a fault is wanted, length in its shortest form.
Bytes serverFrame(std::uint8_t opcode, const Bytes& payload, bool fin = true, bool masked = false) {
  // The first byte holds FIN (0x80) and the opcode, with the reserved bits left clear.
  Bytes f{static_cast<std::uint8_t>((fin ? 0x80 : 0) | opcode)};
  const std::uint8_t maskBit = masked ? 0x80 : 0;
  // The length takes its shortest form: up to 125 inline, up to 65535 as 126 plus 2 bytes, and
  // otherwise 127 plus 8 bytes. For example, a 200-byte payload gives 0x7e 0x00 0xc8.
  if (payload.size() <= 125) {
    f.push_back(static_cast<std::uint8_t>(maskBit | payload.size()));
  } else if (payload.size() <= 0xffff) {
    f.insert(f.end(), {static_cast<std::uint8_t>(maskBit | 126), static_cast<std::uint8_t>(payload.size() >> 8),
                       static_cast<std::uint8_t>(payload.size())});
  } else {
    f.push_back(maskBit | 127);
    for (int i = 7; i >= 0; --i) f.push_back(static_cast<std::uint8_t>(std::uint64_t{payload.size()} >> (8 * i)));
  }
  // The fixed key is used only when a masked frame is asked for. A server must not mask, so this
  // builds the frame the client has to reject.
  const std::array<std::uint8_t, 4> key{1, 2, 3, 4};
  if (masked) f.insert(f.end(), key.begin(), key.end());
  for (std::size_t i = 0; i < payload.size(); ++i) f.push_back(masked ? payload[i] ^ key[i % 4] : payload[i]);
  return f;
}

Bytes serverFrame(std::uint8_t opcode, std::string_view payload, bool fin = true) {
  return serverFrame(opcode, bytesOf(payload), fin);
}

// A frame as the peer received it from the client, unmasked.
struct ClientFrame {
  std::uint8_t opcode = 0;
  bool fin = false;
  Bytes payload;
  // Defaulted equality lets whole frame lists be compared against peerGets.
  friend bool operator==(const ClientFrame&, const ClientFrame&) = default;
};

// googletest uses this in failure messages. Payloads of 16 bytes or fewer are printed as text as
// well.
void PrintTo(const ClientFrame& f, std::ostream* os) {
  *os << "{opcode " << int{f.opcode} << (f.fin ? ", fin" : "") << ", " << f.payload.size() << " bytes";
  if (f.payload.size() <= 16) *os << " \"" << std::string(f.payload.begin(), f.payload.end()) << "\"";
  *os << "}";
}

// Takes the whole frames off the front of bytes; what a client must never
// send (an unmasked frame, reserved bits, a length not in its shortest form)
// is a fault.
std::string takeClientFrames(Bytes& bytes, std::vector<ClientFrame>& out) {
  for (;;) {
    // Too few bytes for a header means wait for more. An empty return means no fault, and the
    // leftover bytes stay in place.
    if (bytes.size() < 2) return {};
    // 0x70 covers the three reserved bits of the first byte.
    if ((bytes[0] & 0x70) != 0) return "reserved bits set";
    if ((bytes[1] & 0x80) == 0) return "unmasked frame";
    const std::size_t len7 = bytes[1] & 0x7f;
    const std::size_t extra = len7 == 126 ? 2 : len7 == 127 ? 8 : 0;
    // The header is incomplete until the extended length and the 4-byte mask key have arrived.
    if (bytes.size() < 2 + extra + 4) return {};
    std::uint64_t len = len7;
    if (extra > 0) {
      len = 0;
      for (std::size_t i = 0; i < extra; ++i) len = (len << 8) | bytes[2 + i];
      // A length that would have fitted a shorter form is refused. For example, 126 followed by
      // 0x00 0x05.
      if ((len7 == 126 && len <= 125) || (len7 == 127 && len <= 0xffff)) return "length not in its shortest form";
    }
    const std::size_t head = 2 + extra + 4;
    if (bytes.size() - head < len) return {};
    ClientFrame f{static_cast<std::uint8_t>(bytes[0] & 0x0f), (bytes[0] & 0x80) != 0, {}};
    // Each payload byte is XORed with the mask key byte at its position mod 4. The key sits right
    // after the length fields.
    for (std::size_t i = 0; i < len; ++i) f.payload.push_back(bytes[head + i] ^ bytes[2 + extra + i % 4]);
    out.push_back(std::move(f));
    // Only whole frames are removed. A partial frame stays for the next read to complete.
    bytes.erase(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(head + len));
  }
}

enum class Handshake { None, Accept, Refuse };
enum class Act { Upgrade, Read, Write, WriteInPlace };

struct Step {
  Act act = Act::Read;
  Bytes data = {};          // what a write sends, or what a read must give
  std::uint8_t opcode = 0;  // what a read must give
  std::string error = {};   // the step must fail with this text instead
};

struct ConnCase {
  std::string name;
  // Accept answers with 101 and a computed accept key. Refuse answers with a 403 and a body.
  Handshake handshake = Handshake::None;  // None: the connection is opened over the stream directly
  Bytes afterHead = {};                   // sent in the same write as the 101 answer
  std::vector<Bytes> peerSends = {};      // each in one write
  bool peerCloses = false;                // the peer closes after its sends instead of reading
  // Passed to makeMemoryStreams as its maxReadSize. Zero is also passed as it is.
  std::size_t maxReadSize = 0;
  // Zero leaves the connection's own limit. Any other value goes to setReadLimit before the first
  // step.
  std::uint64_t readLimit = 0;
  std::vector<Step> steps = {};
  std::vector<ClientFrame> peerGets = {};  // every frame the client sends, in a run untouched
  // Reads asking for at most this many bytes drain a refusal's body: their
  // failure leaves the refusal as it was.
  std::size_t drainReads = 0;
};

struct PeerLog {
  std::vector<ClientFrame> frames;
  std::string fault;
  bool done = false;
};

Task<void> runPeer(MemoryStream& peer, const ConnCase& c, PeerLog& log) {
  // The peer stream is closed on every exit, including an early co_return after a failed read.
  // This lets the client see the end rather than wait.
  const ScopeExit finish([&] {
    peer.close();
    log.done = true;
  });
  std::array<std::uint8_t, 4096> buf{};
  if (c.handshake != Handshake::None) {
    std::string head;
    // The request head ends at the first blank line. A read error here ends the peer before it
    // answers.
    while (head.find("\r\n\r\n") == std::string::npos) {
      auto [n, err] = co_await peer.readSome(asio::buffer(buf));
      if (err) co_return;
      head.append(reinterpret_cast<const char*>(buf.data()), n);
    }
    std::string answer;
    if (c.handshake == Handshake::Accept) {
      const std::string name = "\r\nSec-WebSocket-Key: ";
      // The key's value runs from after the header name to the next CRLF.
      const std::size_t at = head.find(name) + name.size();
      const std::string key = head.substr(at, head.find("\r\n", at) - at);
      answer =
          "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
          acceptFor(key) + "\r\n\r\n" + std::string(c.afterHead.begin(), c.afterHead.end());
    } else {
      // The 1500-byte body gives the client something to drain after a refusal.
      answer = "HTTP/1.1 403 Forbidden\r\nContent-Length: 1500\r\n\r\n" + std::string(1500, 'x');
    }
    // A failed write shows at the client, which is what is under test.
    co_await peer.writeAll(asio::buffer(answer));
  }
  for (const Bytes& send : c.peerSends) {
    // The first failed write ends the sending. Later sends would fail the same way.
    if (Error err = co_await peer.writeAll(asio::buffer(send))) break;
  }
  // Returning here closes the stream through finish, which drops the connection without a close
  // frame.
  if (c.peerCloses) co_return;
  Bytes got;
  for (;;) {
    auto [n, err] = co_await peer.readSome(asio::buffer(buf));
    if (err) break;
    got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
    // Frames are parsed after every read. A fault ends the peer at once and is kept in the log.
    if (log.fault = takeClientFrames(got, log.frames); !log.fault.empty()) co_return;
  }
  // Bytes left over when the stream ends belong to a frame that never finished.
  if (!got.empty()) log.fault = "a frame cut short";
}

struct StepResult {
  Error err;
  std::uint8_t opcode = 0;
  Bytes data = {};
};

// Results are taken into locals first: GCC 12 destroys a co_await result
// that initialises an aggregate twice.
Task<StepResult> doStep(WsConn& conn, const Step& step) {
  // Fields a step does not set keep their defaults, so a write's opcode and data stay empty.
  StepResult r;
  switch (step.act) {
    case Act::Read: {
      auto [msg, err] = co_await conn.readMessage();
      r.err = err;
      r.opcode = msg.opcode;
      r.data.assign(msg.payload.begin(), msg.payload.end());
      break;
    }
    case Act::Write: r.err = co_await conn.writeBinary(step.data); break;
    case Act::WriteInPlace: {
      // The payload is copied into a SendBuffer and written with an explicit length. This takes
      // the other writeBinary overload, unlike Act::Write.
      SendBuffer buf(step.data.size());
      std::copy(step.data.begin(), step.data.end(), buf.payload().begin());
      r.err = co_await conn.writeBinary(buf, step.data.size());
      break;
    }
    // Act::Upgrade is handled by runClient before any step runs, so reaching it here is reported
    // as an error.
    case Act::Upgrade: r.err = Error::plain("not a connection step"); break;
  }
  co_return r;
}

// No error maps to the empty string. This matches a Step whose error is left empty, meaning the
// step must succeed.
std::string textOf(const Error& err) { return err ? err.message() : std::string(); }

// The first step whose outcome differs from a run untouched, and the same
// act once more after it.
struct Deviation {
  // Index into ConnCase::steps. An upgrade that fails is step 0.
  std::size_t step = 0;
  Error err;
  Error again;
  // Set when the repeat changed the FailCount count, so the repeated act did I/O after the first
  // failure.
  bool againTouchedStream = false;
};

struct ClientLog {
  std::optional<Deviation> deviation;
  std::vector<std::string> wrongData;  // a step that succeeded with other bytes: never right
  bool done = false;
};

Task<void> runClient(std::unique_ptr<MemoryStream> stream, const ConnCase& c, const FailCount& fc, ClientLog& log) {
  const ScopeExit finish([&] { log.done = true; });
  const auto ex = co_await asio::this_coro::executor;
  std::shared_ptr<WsConn> conn;
  std::size_t first = 0;
  // An upgrade is attempted only when it is the first step. Otherwise the connection is opened
  // straight over the stream.
  if (c.steps.front().act == Act::Upgrade) {
    first = 1;
    Deadline deadline(ex, std::chrono::steady_clock::now() + std::chrono::seconds(10));
    auto [ws, err] = co_await upgradeWebSocket(std::move(stream), "relay.test", "/qm/ws/tunnel?token=t", deadline);
    // There is no repeat for the upgrade, since no connection exists to repeat it on.
    if (textOf(err) != c.steps.front().error) log.deviation = Deviation{0, err, {}, false};
    if (err) co_return;
    conn = std::move(ws);
  } else {
    conn = openWsConn(ex, std::move(stream), PageBuffer(ws::kReadBufferSize), 0, 0, false);
  }
  // Every exit after a connection exists closes it, so runOnce can check that both ends are
  // closed.
  const ScopeExit closeConn([&] { conn->close(); });
  if (c.readLimit > 0) conn->setReadLimit(c.readLimit);
  for (std::size_t i = first; i < c.steps.size(); ++i) {
    const Step& step = c.steps[i];
    StepResult r = co_await doStep(*conn, step);
    // A step that fails, succeeds or fails with another text than its case expects is the
    // deviation. The act is then repeated once and the client stops.
    if (textOf(r.err) != step.error) {
      log.deviation = Deviation{i, r.err, {}, false};
      // The FailCount count is read before and after the repeat to tell whether the repeat touched
      // the stream.
      const std::size_t before = fc.count();
      const StepResult again = co_await doStep(*conn, step);
      log.deviation->again = again.err;
      log.deviation->againTouchedStream = fc.count() != before;
      co_return;
    }
    // Data is compared only on a successful read. A failed read is judged by its error alone.
    if (!r.err && step.act == Act::Read && (r.opcode != step.opcode || r.data != step.data)) {
      log.wrongData.push_back("step " + std::to_string(i) + ": opcode " + std::to_string(r.opcode) + ", " +
                              std::to_string(r.data.size()) + " bytes");
    }
  }
}

struct Run {
  ClientLog client;
  PeerLog peer;
  bool idle = false;
  bool clientClosed = false, peerClosed = false;
  std::size_t pending = 0;
  std::vector<std::string> thrown;
};

Run runOnce(const ConnCase& c, const std::shared_ptr<FailCount>& fc) {
  Run run;
  // The concurrency hint of 1 matches the single thread that calls run_for.
  asio::io_context io(1);
  MemoryStreamPair pair = makeMemoryStreams(io.get_executor(), {.failCount = fc, .maxReadSize = c.maxReadSize});
  // An exception escaping either task is recorded rather than rethrown, so the run still finishes
  // and its checks report it.
  const auto onEnd = [&run](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      run.thrown.push_back(ex.what());
    }
  };
  asio::co_spawn(io, runPeer(*pair.peer, c, run.peer), onEnd);
  asio::co_spawn(io, runClient(std::move(pair.client), c, *fc, run.client), onEnd);
  // Returns as soon as nothing is left to run; only a task left waiting makes it wait out the limit.
  io.run_for(kHangLimit);
  // stopped() is true only when both tasks ran out of work before the time limit.
  run.idle = io.stopped();
  run.clientClosed = pair.pipe->closed(MemoryStreamPair::kClient);
  run.peerClosed = pair.pipe->closed(MemoryStreamPair::kPeer);
  // Bytes still pending in the pipe at the end mean something was written that no one read.
  run.pending = pair.pipe->pending();
  return run;
}

// What the step that met the injected failure must fail with.
std::string expectedFailure(const FailCount& fc, const Step& step) {
  // A failed write reports the stream's write error as it is. A failed read reports its error
  // unless the error is an end of stream.
  if (fc.failed()->op == StreamOp::Write) return fc.writeError().message();
  if (!fc.readError().isEof()) return fc.readError().message();
  // An early end: a cut-short answer to the upgrade, a dropped connection after it.
  return step.act == Act::Upgrade ? "unexpected EOF" : "websocket: close 1006 (abnormal closure): unexpected EOF";
}

// This is enough for every case's I/O operations. Reaching it means the FailCount never left a run
// untouched.
constexpr std::size_t kMaxRuns = 2'000;

void failLoop(const ConnCase& c, const Error& readErr, const Error& writeErr) {
  for (std::size_t n = 0;; ++n) {
    ASSERT_LT(n, kMaxRuns) << "no run passed untouched";
    SCOPED_TRACE("I/O operation " + std::to_string(n) + " fails");
    // A fresh FailCount per run makes I/O operation n fail with readErr or writeErr.
    const auto fc = std::make_shared<FailCount>(n, readErr, writeErr);
    const Run run = runOnce(c, fc);

    EXPECT_THAT(run.thrown, ::testing::IsEmpty());
    EXPECT_TRUE(run.idle) << "a task was left waiting";
    EXPECT_TRUE(run.client.done && run.peer.done);
    EXPECT_TRUE(run.clientClosed && run.peerClosed);
    EXPECT_EQ(run.pending, 0u);
    EXPECT_EQ(run.peer.fault, "");
    EXPECT_THAT(run.client.wrongData, ::testing::IsEmpty());
    const auto& dev = run.client.deviation;

    // No injected failure fired, so this run went through untouched: every step must behave as
    // written and the peer must get every frame. The loop ends here.
    if (!fc->fired()) {
      EXPECT_FALSE(dev.has_value()) << "step " << dev->step << " failed: " << textOf(dev->err);
      EXPECT_EQ(run.peer.frames, c.peerGets);
      return;
    }
    // What the client sent before it failed, it sent whole and in order.
    ASSERT_LE(run.peer.frames.size(), c.peerGets.size());
    EXPECT_TRUE(std::equal(run.peer.frames.begin(), run.peer.frames.end(), c.peerGets.begin()))
        << ::testing::PrintToString(run.peer.frames);
    const FailedOp& failed = *fc->failed();
    // A failed read of at most drainReads bytes is one that drains a refusal's body, so the
    // refusal stands unchanged.
    const bool drained = failed.op == StreamOp::Read && failed.size <= c.drainReads;
    // An early end where the stream ends anyway changes nothing.
    const bool endsAnyway = expectedFailure(*fc, Step{}) == c.steps.back().error;
    // Such a run only passes if no step deviated. A deviation still goes through the checks below.
    if ((drained || endsAnyway) && !dev) continue;
    ASSERT_TRUE(dev.has_value()) << "the failed operation went unnoticed";
    const Step& step = c.steps[dev->step];
    EXPECT_EQ(textOf(dev->err), expectedFailure(*fc, step)) << "at step " << dev->step;
    // A failed upgrade has no connection to repeat on, so finality is checked only for connection
    // steps.
    if (step.act != Act::Upgrade) {
      // The first failure is final and needs the stream no more.
      EXPECT_EQ(textOf(dev->again), textOf(dev->err));
      EXPECT_FALSE(dev->againTouchedStream);
    }
    // The loop stops at the first n with a failure, so one fault does not repeat in every later
    // run.
    if (::testing::Test::HasFailure()) return;
  }
}

ClientFrame frame(std::uint8_t opcode, Bytes payload, bool fin = true) { return {opcode, fin, std::move(payload)}; }

// A ping is answered with a pong carrying its payload. A close from the peer is answered with its
// code alone (0x03 0xe8 is 1000). A protocol fault or an oversized message is answered with a
// close carrying the code, plus the reason for bad MASK.
std::vector<ConnCase> connCases() {
  // 100,000 bytes needs the 8-byte length form on the way in.
  const Bytes big = pattern(100'000);
  // 70,000 bytes goes out as a 65,536-byte frame without FIN and a 4,464-byte continuation, as
  // peerGets expects for both write forms.
  const Bytes up = pattern(70'000);
  // Every write after the close exchange or a fault must fail with this text.
  const std::string closeSent = "websocket: close sent";
  return {
      {.name = "upgrade read in pieces, frames after it",
       .handshake = Handshake::Accept,
       .afterHead = concat({serverFrame(kPing, "p"), serverFrame(kText, "hi")}),
       .maxReadSize = 5,
       .steps = {{Act::Upgrade}, {Act::Read, bytesOf("hi"), kText}, {Act::Write, bytesOf("ok")}},
       .peerGets = {frame(kPong, bytesOf("p")), frame(kBin, bytesOf("ok"))}},
      {.name = "upgrade with frames buffered behind the answer",
       .handshake = Handshake::Accept,
       .afterHead = concat({serverFrame(kPing, "p"), serverFrame(kText, "hi")}),
       .steps = {{Act::Upgrade}, {Act::Read, bytesOf("hi"), kText}, {Act::WriteInPlace, bytesOf("ok")}},
       .peerGets = {frame(kPong, bytesOf("p")), frame(kBin, bytesOf("ok"))}},
      {.name = "refused upgrade, its body drained",
       .handshake = Handshake::Refuse,
       .maxReadSize = 100,
       .steps = {{.act = Act::Upgrade, .error = "websocket: bad handshake"}},
       .drainReads = 1'024},
      {.name = "messages in small pieces, a ping between fragments, a close",
       .peerSends = {serverFrame(kText, "hello"),
                     concat({serverFrame(kBin, "abc", false), serverFrame(kPing, "p1"),
                             serverFrame(kCont, "def", false), serverFrame(kCont, "gh")}),
                     serverFrame(kClose, Bytes{0x03, 0xe8, 'b', 'y', 'e'})},
       .maxReadSize = 3,
       .steps = {{Act::Read, bytesOf("hello"), kText},
                 {Act::Read, bytesOf("abcdefgh"), kBin},
                 {Act::Write, bytesOf("up1")},
                 {Act::WriteInPlace, bytesOf("up2")},
                 {.act = Act::Read, .error = "websocket: close 1000 (normal): bye"},
                 {.act = Act::Read, .error = "websocket: close 1000 (normal): bye"},
                 {.act = Act::Write, .data = bytesOf("late"), .error = closeSent}},
       .peerGets = {frame(kPong, bytesOf("p1")), frame(kBin, bytesOf("up1")), frame(kBin, bytesOf("up2")),
                    frame(kClose, {0x03, 0xe8})}},
      {.name = "messages above 64 KiB both ways",
       .peerSends = {serverFrame(kBin, big), serverFrame(kClose, Bytes{0x03, 0xe9})},
       .maxReadSize = 4'096,
       .steps = {{Act::Read, big, kBin},
                 {Act::Write, up},
                 {Act::WriteInPlace, up},
                 {.act = Act::Read, .error = "websocket: close 1001 (going away)"},
                 {.act = Act::Write, .data = bytesOf("late"), .error = closeSent}},
       .peerGets = {frame(kBin, Bytes(up.begin(), up.begin() + 65'536), false),
                    frame(kCont, Bytes(up.begin() + 65'536, up.end())),
                    frame(kBin, Bytes(up.begin(), up.begin() + 65'536), false),
                    frame(kCont, Bytes(up.begin() + 65'536, up.end())), frame(kClose, {0x03, 0xe9})}},
      {.name = "a connection dropped without a close frame",
       .peerSends = {serverFrame(kText, "last")},
       .peerCloses = true,
       .maxReadSize = 2,
       .steps = {{Act::Read, bytesOf("last"), kText},
                 {.act = Act::Read, .error = "websocket: close 1006 (abnormal closure): unexpected EOF"}}},
      {.name = "a protocol fault answered with close 1002",
       .peerSends = {serverFrame(kBin, bytesOf("x"), true, true)},
       .steps = {{.act = Act::Read, .error = "websocket: bad MASK"},
                 {.act = Act::Write, .data = bytesOf("late"), .error = closeSent}},
       .peerGets = {frame(kClose, concat({{0x03, 0xea}, bytesOf("bad MASK")}))}},
      {.name = "an inbound message over the limit answered with close 1009",
       .peerSends = {serverFrame(kBin, pattern(200))},
       .readLimit = 100,
       .steps = {{.act = Act::Read, .error = "websocket: read limit exceeded"},
                 {.act = Act::WriteInPlace, .data = bytesOf("late"), .error = closeSent}},
       .peerGets = {frame(kClose, {0x03, 0xf1})}},
  };
}

TEST(WsConnFailLoop, EveryIoStepFailsInTurnAndLeavesNothingBehind) {
  // The peer's own arithmetic, against RFC 6455's example.
  ASSERT_EQ(acceptFor("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  // Each failure gives the error an injected read or write fails with. An early end is an end of
  // stream on read paired with a broken pipe on write.
  struct Failure {
    std::string name;
    Error read, write;
  };
  const std::vector<Failure> failures{
      {"transport error", Error::plain("test: read failed"), Error::plain("test: write failed")},
      {"early end", Error::eof(), Error::plain("test: broken pipe")},
  };
  // Every case runs its own fail loop under each kind of failure, and the trace names both.
  for (const ConnCase& c : connCases()) {
    for (const Failure& f : failures) {
      SCOPED_TRACE(c.name + ", " + f.name);
      failLoop(c, f.read, f.write);
    }
  }
}

}  // namespace
}  // namespace qm::test
