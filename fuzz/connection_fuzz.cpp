// Hostile relay bytes through a whole client connection, used as a tunnel
// uses it: a reader task takes messages while a writer task sends some, over
// the in-memory stream, now and then with one of its operations failing.
// What the client sends back is parsed apart from the client's own code,
// and the rules it must keep are checked, not only that nothing crashes.
//
// Input: byte 0 picks the read size, the read limit, compression and fault
// injection; byte 1 the writer's messages and the failing error; byte 2 the
// failing operation; byte 3 seeds how the relay's bytes are cut into writes;
// the rest is what the relay sends.
#include <zlib.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/websocket/connection.hpp"
#include "platform/websocket/read_policy.hpp"
#include "platform/websocket/send_buffer.hpp"
#include "support/memory_stream.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;
using qm::Error;
using qm::Task;

[[noreturn]] void broken(const std::string& what) {
  std::fprintf(stderr, "invariant broken: %s\n", what.c_str());
  __builtin_trap();
}

void require(bool ok, const std::string& what) {
  if (!ok) broken(what);
}

std::string textOf(const Error& err) { return err ? err.message() : std::string("<none>"); }

struct Config {
  std::size_t maxReadSize = 0;
  std::uint64_t readLimit = 0;
  bool compression = false;
  std::optional<std::size_t> failAt;
  bool failWithEof = false;
  std::vector<Bytes> writes;
  std::vector<bool> inPlace;
  std::uint32_t chunkSeed = 1;
};

Bytes pattern(std::size_t n, std::size_t salt) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>((i * 131 + salt * 17 + 7) % 251);
  return b;
}

Config configOf(const std::uint8_t* head) {
  constexpr std::size_t kReadSizes[] = {0, 1, 2, 3, 7, 64, 1'000, 16'384};
  constexpr std::uint64_t kLimits[] = {16, 125, 1'000, 11'010'048};
  constexpr std::size_t kWriteSizes[] = {3, 200, 65'536, 70'000};
  Config c;
  c.maxReadSize = kReadSizes[head[0] & 7];
  c.readLimit = kLimits[(head[0] >> 3) & 3];
  c.compression = (head[0] & 0x20) != 0;
  if ((head[0] & 0x80) != 0) c.failAt = (head[0] & 0x40) != 0 ? head[2] * std::size_t{8} : head[2];
  c.failWithEof = (head[1] & 0x80) != 0;
  const std::size_t count = head[1] & 7;
  for (std::size_t i = 0; i < count; ++i) {
    // Mostly small messages, with the size class of byte 1 now and then.
    const std::size_t size = i % 3 == 2 ? kWriteSizes[(head[1] >> 3) & 3] : 1 + (i * 37 + head[3]) % 150;
    c.writes.push_back(pattern(size, i));
    c.inPlace.push_back(((head[1] >> 5) & 3) == 0 ? false : ((head[1] >> 5) & 3) == 1 ? true : (i % 2 == 0));
  }
  c.chunkSeed = head[3] | 1u;
  return c;
}

// A frame as the relay received it, unmasked.
struct ClientFrame {
  std::uint8_t opcode = 0;
  bool fin = false;
  bool rsv1 = false;
  Bytes payload;
};

// Every frame of the client's output; each must be a masked client frame
// in the shortest length form, with no reserved bit but RSV1 under
// compression, and the output must end on a frame boundary.
std::vector<ClientFrame> parseClientFrames(const Bytes& out, bool compression) {
  std::vector<ClientFrame> frames;
  std::size_t at = 0;
  while (at < out.size()) {
    require(out.size() - at >= 2, "a frame header cut short");
    const std::uint8_t b0 = out[at], b1 = out[at + 1];
    require((b0 & 0x30) == 0, "RSV2 or RSV3 set");
    require(compression || (b0 & 0x40) == 0, "RSV1 set without compression");
    require((b1 & 0x80) != 0, "an unmasked client frame");
    const std::size_t len7 = b1 & 0x7f;
    const std::size_t extra = len7 == 126 ? 2 : len7 == 127 ? 8 : 0;
    require(out.size() - at >= 2 + extra + 4, "a frame header cut short");
    std::uint64_t len = len7;
    if (extra > 0) {
      len = 0;
      for (std::size_t i = 0; i < extra; ++i) len = (len << 8) | out[at + 2 + i];
      require(len7 == 126 ? len > 125 : len > 0xffff, "a length not in its shortest form");
    }
    const std::size_t head = 2 + extra + 4;
    require(out.size() - at - head >= len, "a frame payload cut short");
    ClientFrame f{static_cast<std::uint8_t>(b0 & 0x0f), (b0 & 0x80) != 0, (b0 & 0x40) != 0, {}};
    const std::uint8_t* key = &out[at + 2 + extra];
    for (std::size_t i = 0; i < len; ++i) f.payload.push_back(out[at + head + i] ^ key[i % 4]);
    frames.push_back(std::move(f));
    at += head + static_cast<std::size_t>(len);
  }
  return frames;
}

Bytes inflateRaw(const Bytes& in) {
  Bytes input = in;
  input.insert(input.end(), {0x00, 0x00, 0xff, 0xff});
  z_stream z{};
  require(inflateInit2(&z, -15) == Z_OK, "inflateInit2");
  Bytes out;
  std::uint8_t buf[16'384];
  z.next_in = input.data();
  z.avail_in = static_cast<uInt>(input.size());
  int rc = Z_OK;
  do {
    z.next_out = buf;
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_SYNC_FLUSH);
    out.insert(out.end(), buf, buf + (sizeof buf - z.avail_out));
  } while (rc == Z_OK && (z.avail_in > 0 || z.avail_out == 0));
  inflateEnd(&z);
  require(rc == Z_OK || rc == Z_STREAM_END || rc == Z_BUF_ERROR, "a compressed message that does not inflate");
  return out;
}

bool validCloseCode(int code) {
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1013) || (code >= 3000 && code <= 4999);
}

// The close frame the client must send for the read error it failed with.
struct CloseAnswer {
  std::optional<Bytes> payload;  // none: no close frame; empty: an empty one
  bool optional = false;         // it may also send none
};

CloseAnswer closeFor(const Error& readErr) {
  if (readErr.isClose()) {
    const int code = readErr.closeCode();
    if (code == 1006) return {};  // the stream ended: nobody to answer
    if (code == 1005) return {Bytes{}};
    return {Bytes{static_cast<std::uint8_t>(code >> 8), static_cast<std::uint8_t>(code)}};
  }
  const std::string text = readErr.message();
  // Close 1009, but none for a length no sender can mean.
  if (text == "websocket: read limit exceeded") return {Bytes{0x03, 0xf1}, true};
  if (text == "websocket: corrupt compressed message") return {};
  const std::string prefix = "websocket: ";
  if (text.starts_with(prefix)) {
    Bytes payload{0x03, 0xea};
    payload.insert(payload.end(), text.begin() + static_cast<std::ptrdiff_t>(prefix.size()), text.end());
    payload.resize(std::min<std::size_t>(payload.size(), 125));
    return {payload};
  }
  return {};  // the transport's own failure
}

struct Run {
  Config config;
  std::shared_ptr<qm::test::FailCount> fc;
  std::shared_ptr<qm::WsConn> conn;
  Error readErr;
  std::vector<Bytes> sent;  // what writes that succeeded sent, in order
  Error firstWriteErr;
  Error lateWrite;  // a write after both tasks were done
  Bytes relaySaw;   // everything the client wrote
  bool done = false;
};

Task<void> reader(Run& run) {
  for (;;) {
    auto [msg, err] = co_await run.conn->readMessage();
    if (err) {
      run.readErr = err;
      co_return;
    }
    require(msg.opcode == qm::kOpText || msg.opcode == qm::kOpBinary,
            "a message of opcode " + std::to_string(msg.opcode));
    require(msg.payload.size() <= run.config.readLimit, "a message above the read limit");
  }
}

Task<Error> writeOne(Run& run, const Bytes& data, bool inPlace) {
  if (!inPlace) co_return co_await run.conn->writeBinary(data);
  qm::SendBuffer buf(data.size());
  std::copy(data.begin(), data.end(), buf.payload().begin());
  co_return co_await run.conn->writeBinary(buf, data.size());
}

Task<void> writer(Run& run) {
  for (std::size_t i = 0; i < run.config.writes.size(); ++i) {
    const Error err = co_await writeOne(run, run.config.writes[i], run.config.inPlace[i]);
    if (run.firstWriteErr) {
      require(textOf(err) == textOf(run.firstWriteErr), "a write after a failed one gave " + textOf(err));
    } else if (err) {
      run.firstWriteErr = err;
    } else {
      run.sent.push_back(run.config.writes[i]);
    }
  }
}

Task<void> drive(Run& run) {
  using namespace asio::experimental::awaitable_operators;
  co_await (reader(run) && writer(run));
  require(static_cast<bool>(run.readErr), "the reader ended without an error");

  // Once a read failed it fails the same way ever after, without touching the stream.
  const std::size_t ops = run.fc->count();
  for (int i = 0; i < 2; ++i) {
    auto [msg, err] = co_await run.conn->readMessage();
    require(textOf(err) == textOf(run.readErr), "a read after a failed one gave " + textOf(err));
  }
  require(run.fc->count() == ops, "a failed read touched the stream again");

  run.lateWrite = co_await writeOne(run, Bytes{1, 2, 3}, false);
  if (run.firstWriteErr) {
    require(textOf(run.lateWrite) == textOf(run.firstWriteErr),
            "a write after a failed one gave " + textOf(run.lateWrite));
  } else if (!run.lateWrite) {
    run.sent.push_back(Bytes{1, 2, 3});
  } else {
    const Error again = co_await writeOne(run, Bytes{4}, true);
    require(textOf(again) == textOf(run.lateWrite), "a write after a failed one gave " + textOf(again));
  }
  run.conn->close();
}

// The relay: sends the input in pieces, ends its sending, and takes all the
// client writes until the client closes.
Task<void> relay(qm::test::MemoryStream& peer, std::span<const std::uint8_t> input, Run& run) {
  std::uint32_t seed = run.config.chunkSeed;
  std::size_t at = 0;
  while (at < input.size()) {
    seed = seed * 1103515245u + 12345u;
    const std::size_t n = std::min<std::size_t>(input.size() - at, 1 + (seed >> 16) % 300);
    if (co_await peer.writeAll(asio::buffer(input.data() + at, n))) break;
    at += n;
  }
  peer.shutdownSend();
  std::uint8_t buf[4'096];
  for (;;) {
    auto [n, err] = co_await peer.readSome(asio::buffer(buf));
    if (err) break;
    run.relaySaw.insert(run.relaySaw.end(), buf, buf + n);
  }
  peer.close();
}

void checkOutput(const Run& run) {
  const bool compression = run.config.compression;
  const std::vector<ClientFrame> frames = parseClientFrames(run.relaySaw, compression);
  std::vector<Bytes> messages;
  std::optional<Bytes> open;  // the data message being received, raw
  bool openCompressed = false;
  std::optional<Bytes> close;
  for (const ClientFrame& f : frames) {
    require(!close.has_value(), "a frame after the close frame");
    switch (f.opcode) {
      case qm::kOpBinary:
        require(!open.has_value(), "a new message inside an open one");
        require(f.rsv1 == compression, "RSV1 not marking a compressed message");
        require(f.payload.size() <= 65'536, "a data frame above 64 KiB");
        open = f.payload;
        openCompressed = f.rsv1;
        break;
      case qm::kOpContinuation:
        require(open.has_value(), "a continuation outside a message");
        require(!f.rsv1, "RSV1 on a continuation");
        require(f.payload.size() <= 65'536, "a data frame above 64 KiB");
        open->insert(open->end(), f.payload.begin(), f.payload.end());
        break;
      case qm::kOpPong:
      case qm::kOpClose:
        require(f.fin, "a fragmented control frame");
        require(!f.rsv1, "RSV1 on a control frame");
        require(f.payload.size() <= 125, "a control frame above 125 bytes");
        if (f.opcode == qm::kOpClose) {
          close = f.payload;
          require(close->size() != 1, "a close payload of one byte");
          if (close->size() >= 2) {
            const int code = ((*close)[0] << 8) | (*close)[1];
            require(validCloseCode(code), "close code " + std::to_string(code));
            require(code == 1002 || close->size() == 2, "a close reply with a reason");
          }
        }
        continue;
      default: broken("a client frame of opcode " + std::to_string(f.opcode));
    }
    if (f.fin) {
      messages.push_back(openCompressed ? inflateRaw(*open) : *open);
      open.reset();
    }
  }
  // Every write that succeeded is one whole message, in order; only a failed
  // write may have left the first frames of one behind.
  require(messages == run.sent, "the relay's messages are not what the writes that succeeded sent");
  require(!open.has_value() || run.fc->fired(), "an unfinished message without a failed write");

  const CloseAnswer wanted = closeFor(run.readErr);
  if (close.has_value()) {
    require(wanted.payload.has_value() && *close == *wanted.payload,
            "a close frame that does not answer " + textOf(run.readErr));
    // Once the close frame went out, no write can have failed before it, and all fail after it.
    const Error& late = run.firstWriteErr ? run.firstWriteErr : run.lateWrite;
    require(textOf(late) == "websocket: close sent", "a write after the close frame gave " + textOf(late));
  } else {
    // Only a failed write keeps the answer from going out.
    require(!wanted.payload.has_value() || wanted.optional || run.fc->fired(),
            "no close frame to answer " + textOf(run.readErr));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  Run run;
  run.config = configOf(data);
  const Error readErr = run.config.failWithEof ? Error::eof() : Error::plain("fuzz: read failed");
  run.fc = std::make_shared<qm::test::FailCount>(run.config.failAt.value_or(std::numeric_limits<std::size_t>::max()),
                                                 readErr, Error::plain("fuzz: write failed"));
  asio::io_context io(1);
  qm::test::MemoryStreamPair pair =
      qm::test::makeMemoryStreams(io.get_executor(), {.failCount = run.fc, .maxReadSize = run.config.maxReadSize});
  run.conn = qm::openWsConn(io.get_executor(), std::move(pair.client), qm::PageBuffer(qm::ws::kReadBufferSize), 0, 0,
                            run.config.compression);
  run.conn->setReadLimit(run.config.readLimit);
  asio::co_spawn(io, relay(*pair.peer, std::span(data + 4, size - 4), run), [](std::exception_ptr e) {
    if (e) broken("the relay threw");
  });
  asio::co_spawn(io, drive(run), [&run](std::exception_ptr e) {
    if (e) broken("the client threw");
    run.done = true;
  });
  io.run_for(std::chrono::seconds(20));
  require(io.stopped() && run.done, "a task was left waiting");
  require(pair.pipe->pending() == 0, "an operation was left pending");
  require(pair.pipe->closed(qm::test::MemoryStreamPair::kClient), "the client's end was left open");
  checkOutput(run);
  return 0;
}
