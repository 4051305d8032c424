// The Schannel stream against a scripted SSPI (scripted_sspi.hpp), its far end
// a test peer on a loopback socket: the documented sequences of TLS 1.2 and
// TLS 1.3, what the stream delivers, sends and reports for each, and every
// SSPI call failing in turn.
#include <gtest/gtest.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "platform/os/system_message_windows.hpp"
#include "platform/tls/cert_check_schannel.hpp"
#include "support/tls_connect.hpp"
#include "windows/run_task.hpp"
#include "windows/scripted_sspi.hpp"

namespace qm {
namespace {

using test::record;
using test::ScriptedSspi;

constexpr DWORD kTls12 = SP_PROT_TLS1_2_CLIENT;
constexpr DWORD kTls13 = SP_PROT_TLS1_3_CLIENT;
const char* versionName(DWORD v) { return v == kTls13 ? "TLS 1.3" : "TLS 1.2"; }

Error acceptAny(PCCERT_CONTEXT, const std::wstring&, unsigned long) { return Error(); }

// The bytes the peer has from the client, parsed into records as they come.
struct PeerInbox {
  std::string bytes;
  std::vector<test::Record> records;
  bool ended = false;  // the client's end of the TCP stream
};

Task<void> peerReadRecords(asio::ip::tcp::socket& peer, PeerInbox& in, std::size_t count) {
  while (in.records.size() < count && !in.ended) {
    char buf[65536];
    auto [ec, n] = co_await peer.async_read_some(asio::buffer(buf), kAsTuple);
    if (ec) {
      in.ended = true;
      break;
    }
    in.bytes.append(buf, n);
    for (auto& r : test::takeRecords(in.bytes)) in.records.push_back(std::move(r));
  }
}

Task<void> peerReadToEnd(asio::ip::tcp::socket& peer, PeerInbox& in) {
  co_await peerReadRecords(peer, in, static_cast<std::size_t>(-1));
}

// Writes chunks one after the other; before each chunk after the first, waits
// until the client has used up what it holds (the bytes are not a whole
// message yet, or a post-handshake message had nothing behind it), so each
// chunk arrives in a read of its own.
Task<void> peerWriteChunks(asio::ip::tcp::socket& peer, const ScriptedSspi& sspi, std::vector<std::string> chunks) {
  asio::steady_timer poll(peer.get_executor());
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    const int waits = sspi.incompleteAnswers() + sspi.drainedAnswers();
    co_await asio::async_write(peer, asio::buffer(chunks[i]), kAsTuple);
    if (i + 1 == chunks.size()) break;
    while (sspi.incompleteAnswers() + sspi.drainedAnswers() == waits) {
      poll.expires_after(std::chrono::milliseconds(1));
      co_await poll.async_wait(kAsTuple);
    }
  }
}

// The server's side of the scripted handshake: takes the hello, sends its
// flight in chunks, takes the finished message.
Task<void> peerHandshake(asio::ip::tcp::socket& peer, const ScriptedSspi& sspi, PeerInbox& in,
                         std::vector<std::string> flight) {
  co_await peerReadRecords(peer, in, 1);
  if (in.ended) co_return;
  co_await peerWriteChunks(peer, sspi, std::move(flight));
  co_await peerReadRecords(peer, in, 2);
}

Task<void> peerFinish(asio::ip::tcp::socket& peer, PeerInbox& in) {
  co_await peerReadToEnd(peer, in);
  peer.close();
}

Task<std::pair<std::string, Error>> readToEnd(ByteStream* stream) {
  std::string text;
  for (;;) {
    char buf[5];  // small, so a record is handed out in pieces
    auto [n, err] = co_await stream->readSome(asio::buffer(buf));
    if (err) co_return std::pair{text, err};
    text.append(buf, n);
  }
}

// An error's message, or nothing for no error.
std::string text(const Error& err) { return err ? err.message() : std::string(); }

std::string failureText(SECURITY_STATUS status) { return win::systemMessage(static_cast<unsigned long>(status)); }

class ScriptedSchannel : public ::testing::Test {
 protected:
  void SetUp() override { realCheck_ = win::setCertificateCheck(acceptAny); }
  void TearDown() override { win::setCertificateCheck(realCheck_); }

  // Dials the peer, which answers with the handshake flight in chunks. True
  // when the stream is open.
  bool open(const ScriptedSspi& sspi, std::vector<std::string> flight = {record('H', "more") + record('H', "done")}) {
    asio::ip::tcp::acceptor acceptor(io_, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    const std::string port = std::to_string(acceptor.local_endpoint().port());
    peer_ = std::make_unique<asio::ip::tcp::socket>(io_);
    in_ = PeerInbox{};
    auto peerSide = [this, &acceptor, &sspi, flight]() -> Task<void> {
      co_await acceptor.async_accept(*peer_, asio::use_awaitable);
      co_await peerHandshake(*peer_, sspi, in_, flight);
    };
    bool peerDone = false;
    asio::co_spawn(io_, peerSide(), [&peerDone](std::exception_ptr) { peerDone = true; });
    auto ex = io_.get_executor();
    auto result = test::runTask(
        io_, test::connectTls(ex, "localhost", port, std::chrono::steady_clock::now() + std::chrono::seconds(10)));
    if (!result) {
      dialError_ = Error::plain("the dial did not end");
      return false;
    }
    stream_ = std::move(result->first);
    dialError_ = result->second;
    if (!stream_) peer_->close();
    if (!test::runUntil(io_, [&peerDone] { return peerDone; })) {
      dialError_ = Error::plain("the peer's side of the handshake did not end");
      return false;
    }
    return stream_ != nullptr;
  }

  // Sends chunks from the peer and reads the stream until it ends.
  std::pair<std::string, Error> deliver(const ScriptedSspi& sspi, std::vector<std::string> chunks) {
    asio::co_spawn(io_, peerWriteChunks(*peer_, sspi, std::move(chunks)), asio::detached);
    auto result = test::runTask(io_, readToEnd(stream_.get()));
    if (!result) return {"", Error::plain("the read did not end")};
    return *result;
  }

  // Closes the stream and the peer, and runs the loop until nothing is left
  // on it: the close alert sent or given up, every coroutine ended.
  bool closeAndDrain() {
    if (stream_) stream_->close();
    stream_.reset();
    if (peer_) asio::co_spawn(io_, peerFinish(*peer_, in_), asio::detached);
    io_.restart();
    io_.run_for(std::chrono::seconds(10));
    return io_.stopped();
  }

  std::vector<char> sentKinds() const {
    std::vector<char> kinds;
    for (const auto& r : in_.records) kinds.push_back(r.kind);
    return kinds;
  }

  asio::io_context io_;
  std::unique_ptr<asio::ip::tcp::socket> peer_;
  PeerInbox in_;
  std::unique_ptr<ByteStream> stream_;
  Error dialError_;
  win::CertificateCheck realCheck_ = nullptr;
};

TEST_F(ScriptedSchannel, HandshakeTokensSplitOverReadsAndDataBehindTheLastOne) {
  const std::string flight = record('H', "more") + record('H', "done") + record('D', "early");
  for (const DWORD version : {kTls12, kTls13}) {
    SCOPED_TRACE(versionName(version));
    ScriptedSspi sspi(version);
    // Cut inside the first token and inside the second.
    ASSERT_TRUE(open(sspi, {flight.substr(0, 3), flight.substr(3, 12), flight.substr(15)})) << dialError_.message();
    EXPECT_GE(sspi.incompleteAnswers(), 2);
    EXPECT_EQ(sentKinds(), (std::vector<char>{'C', 'C'}));
    auto [text, err] = deliver(sspi, {record('A', "")});
    EXPECT_EQ(text, "early");
    EXPECT_TRUE(err.isEof()) << err.message();
    EXPECT_TRUE(closeAndDrain());
    EXPECT_EQ(sspi.faults(), std::vector<std::string>{});
    EXPECT_EQ(sspi.liveBuffers(), 0u);
    EXPECT_EQ(sspi.liveContexts(), 0);
  }
}

// Schannel resumes a session only for the same credentials handle and the
// same target name: every dial shares one handle and names its host.
TEST_F(ScriptedSchannel, EveryDialSharesOneCredentialsHandleAndNamesItsHost) {
  ScriptedSspi sspi(kTls12);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(open(sspi)) << dialError_.message();
    EXPECT_TRUE(closeAndDrain());
  }
  EXPECT_EQ(std::count(sspi.calls().begin(), sspi.calls().end(), "Acquire"), 1);
  ASSERT_EQ(sspi.starts().size(), 3u);
  for (const auto& start : sspi.starts()) {
    EXPECT_EQ(start.credentials, sspi.starts().front().credentials);
    EXPECT_TRUE(start.target == L"localhost");
  }
}

// What the server sends after the handshake, and what the stream makes of it.
TEST_F(ScriptedSchannel, WhatTheServerSendsIsDeliveredOrReportedAsDocumented) {
  const std::string split = record('D', "hello world");
  const std::string ticket = record('T', "ticket");
  std::string corrupt = record('D', "bad");
  corrupt.back() ^= 1;  // the record no longer matches its check
  struct Case {
    const char* name;
    std::vector<DWORD> versions;
    std::vector<std::string> chunks;
    std::string delivered;
    std::string error;  // empty: the end of the stream
    std::vector<char> clientSends;
  } cases[] = {
      {"a record split in its header and in its body",
       {kTls12, kTls13},
       {split.substr(0, 2), split.substr(2, 7), split.substr(9) + record('A', "")},
       "hello world",
       "",
       {}},
      {"records behind a record in one read (SECBUFFER_EXTRA)",
       {kTls12, kTls13},
       {record('D', "ab") + record('D', "cd") + record('D', "ef") + record('A', "")},
       "abcdef",
       "",
       {}},
      {"data before the close alert in one read",
       {kTls12, kTls13},
       {record('D', "last") + record('A', "")},
       "last",
       "",
       {}},
      {"two tickets in a row with data, in one read",
       {kTls13},
       {record('T', "one") + record('T', "two") + record('D', "data") + record('A', "")},
       "data",
       "",
       {}},
      {"a ticket split over reads",
       {kTls13},
       {ticket.substr(0, 7), ticket.substr(7) + record('D', "x") + record('A', "")},
       "x",
       "",
       {}},
      {"a ticket alone in its read, data in a later one",
       {kTls13},
       {record('T', "t"), record('D', "later") + record('A', "")},
       "later",
       "",
       {}},
      {"a key update between data",
       {kTls13},
       {record('D', "a") + record('K', "") + record('D', "b", 1) + record('A', "", 1)},
       "ab",
       "",
       {'K'}},
      {"a record that does not decrypt",
       {kTls12, kTls13},
       {record('D', "ok") + corrupt},
       "ok",
       "tls: decrypt failed: " + failureText(SEC_E_DECRYPT_FAILURE),
       {}},
      {"a renegotiation request",
       {kTls12},
       {record('D', "before") + record('R', "") + record('D', "after")},
       "before",
       "tls: renegotiation not allowed",
       {}},
  };
  for (const auto& c : cases) {
    for (const DWORD version : c.versions) {
      SCOPED_TRACE(std::string(c.name) + ", " + versionName(version));
      ScriptedSspi sspi(version);
      ASSERT_TRUE(open(sspi)) << dialError_.message();
      auto [text, err] = deliver(sspi, c.chunks);
      EXPECT_EQ(text, c.delivered);
      if (c.error.empty()) {
        EXPECT_TRUE(err.isEof()) << err.message();
      } else {
        EXPECT_EQ(err.message().rfind("read tcp 127.0.0.1:", 0), 0u) << err.message();
        EXPECT_NE(err.message().find(": " + c.error), std::string::npos) << err.message();
      }
      EXPECT_TRUE(closeAndDrain());
      std::vector<char> sent = sentKinds();
      sent.erase(sent.begin(), sent.begin() + 2);  // the handshake's
      if (!sent.empty() && sent.back() == 'A') sent.pop_back();
      EXPECT_EQ(sent, c.clientSends);
      EXPECT_EQ(sspi.faults(), std::vector<std::string>{});
      EXPECT_EQ(sspi.liveBuffers(), 0u);
      EXPECT_EQ(sspi.liveContexts(), 0);
    }
  }
}

TEST_F(ScriptedSchannel, AFailedEncryptionFailsTheWriteAndEveryLaterOne) {
  ScriptedSspi sspi(kTls13);
  ASSERT_TRUE(open(sspi)) << dialError_.message();
  sspi.failNext("Encrypt", SEC_E_INTERNAL_ERROR);
  const std::string data(2500, 'w');
  auto write = [this, &data]() -> Task<std::pair<Error, Error>> {
    Error first = co_await stream_->writeAll(asio::buffer(data));
    Error second = co_await stream_->writeAll(asio::buffer(data));
    co_return std::pair{first, second};
  };
  auto result = test::runTask(io_, write());
  ASSERT_TRUE(result);
  const std::string want = "tls: encrypt failed: " + failureText(SEC_E_INTERNAL_ERROR);
  for (const Error& err : {result->first, result->second}) {
    EXPECT_EQ(err.message().rfind("write tcp 127.0.0.1:", 0), 0u) << err.message();
    EXPECT_NE(err.message().find(": " + want), std::string::npos) << err.message();
  }
  EXPECT_TRUE(closeAndDrain());
  EXPECT_EQ(sspi.liveBuffers(), 0u);
  EXPECT_EQ(sspi.liveContexts(), 0);
}

// A key update asks for one back while a long write waits for the peer to
// take bytes: the reader goes on, and the answer goes out between records,
// before any record under the new key.
TEST_F(ScriptedSchannel, AKeyUpdateIsAnsweredWhileAWriteIsHeldUpByFlowControl) {
  ScriptedSspi sspi(kTls13);
  ASSERT_TRUE(open(sspi)) << dialError_.message();
  // Far more than the socket buffers hold, and not a multiple of a record.
  std::string big(32 * 1024 * 1024 + 77, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7919) >> 5);
  std::optional<Error> writeResult;
  auto writeBig = [this, &big]() -> Task<Error> { co_return co_await stream_->writeAll(asio::buffer(big)); };
  asio::co_spawn(io_, writeBig(), [&writeResult](std::exception_ptr, Error e) { writeResult = std::move(e); });

  asio::co_spawn(io_, peerWriteChunks(*peer_, sspi, {record('K', "") + record('D', "after", 1)}), asio::detached);
  auto readAfter = [this]() -> Task<std::string> {
    std::string text;
    while (text.size() < 5) {
      char buf[16];
      auto [n, err] = co_await stream_->readSome(asio::buffer(buf));
      if (err) break;
      text.append(buf, n);
    }
    co_return text;
  };
  auto after = test::runTask(io_, readAfter());
  ASSERT_TRUE(after);
  EXPECT_EQ(*after, "after");
  EXPECT_FALSE(writeResult.has_value()) << "the write was not held up";

  // Now the peer takes everything: the data intact, one answer, and every
  // record under the key in force when it was sent.
  auto drain = [this, &writeResult, &big]() -> Task<bool> {
    std::size_t data = 0;
    while (data < big.size() && !in_.ended) {
      co_await peerReadRecords(*peer_, in_, in_.records.size() + 1);
      data = 0;
      for (const auto& r : in_.records)
        if (r.kind == 'D') data += r.payload.size();
    }
    while (!writeResult.has_value()) co_await asio::post(peer_->get_executor(), asio::use_awaitable);
    co_return true;
  };
  ASSERT_TRUE(test::runTask(io_, drain(), std::chrono::seconds(60)));
  EXPECT_FALSE(*writeResult) << writeResult->message();
  std::string got;
  int answers = 0;
  int wrongKey = 0;
  for (std::size_t i = 2; i < in_.records.size(); ++i) {
    const auto& r = in_.records[i];
    if (r.kind == 'K') {
      EXPECT_EQ(r.epoch, answers);
      ++answers;
    } else if (r.kind == 'D') {
      got += r.payload;
      wrongKey += r.epoch != answers;
    }
  }
  EXPECT_EQ(answers, 1);
  EXPECT_EQ(wrongKey, 0);
  EXPECT_TRUE(got == big) << "the data came through changed";
  EXPECT_TRUE(closeAndDrain());
  EXPECT_EQ(sspi.faults(), std::vector<std::string>{});
  EXPECT_EQ(sspi.liveBuffers(), 0u);
  EXPECT_EQ(sspi.liveContexts(), 0);
}

Task<std::pair<std::string, Error>> readExactly(ByteStream* stream, std::size_t size) {
  std::string text;
  while (text.size() < size) {
    char buf[16];
    auto [n, err] = co_await stream->readSome(asio::buffer(buf, std::min(sizeof buf, size - text.size())));
    if (err) co_return std::pair{text, err};
    text.append(buf, n);
  }
  co_return std::pair{text, Error()};
}

Task<Error> writeText(ByteStream* stream, const std::string* text) {
  co_return co_await stream->writeAll(asio::buffer(*text));
}

// One tunnel's life, handshake, a ticket and a key update among data in,
// data out, close, run again with each SSPI call failing in turn: each
// failure ends the part it belongs to with its own error, and leaves nothing
// behind (no buffer, no context, no coroutine on the loop).
TEST_F(ScriptedSchannel, EachSspiCallFailingInTurnGivesItsErrorAndLeavesNothingPending) {
  const std::string msg = failureText(SEC_E_INTERNAL_ERROR);
  const std::string out(2500, 'o');
  for (const DWORD version : {kTls12, kTls13}) {
    const std::string in = version == kTls13
                               ? record('T', "t") + record('D', "in") + record('K', "") + record('D', "!", 1)
                               : record('D', "in") + record('D', "!");
    bool untouched = false;
    for (std::size_t n = 0; !untouched && n < 100; ++n) {
      ScriptedSspi sspi(version);
      sspi.failCall(n, SEC_E_INTERNAL_ERROR);
      Error readErr, writeErr;
      std::string delivered;
      if (open(sspi)) {
        asio::co_spawn(io_, peerWriteChunks(*peer_, sspi, {in}), asio::detached);
        auto got = test::runTask(io_, readExactly(stream_.get(), 3));
        ASSERT_TRUE(got);
        std::tie(delivered, readErr) = *got;
        auto wrote = test::runTask(io_, writeText(stream_.get(), &out));
        ASSERT_TRUE(wrote);
        writeErr = *wrote;
      }
      ASSERT_TRUE(closeAndDrain());
      untouched = n >= sspi.calls().size();
      const std::string failed = untouched ? "nothing" : sspi.calls()[n];
      SCOPED_TRACE(std::string(versionName(version)) + ", call " + std::to_string(n) + " failing: " + failed);

      struct Expect {
        std::string dial, read, write;
      } want;
      if (failed == "ISC first" || failed == "ISC handshake") {
        want.dial = "tls: handshake failed: " + msg;
      } else if (failed == "Query cert") {
        want.dial = "tls: no server certificate: " + msg;
      } else if (failed == "Query info") {
        want.dial = "tls: connection info: " + msg;
      } else if (failed == "Query sizes") {
        want.dial = "tls: stream sizes: " + msg;
      } else if (failed == "Decrypt") {
        want.read = "tls: decrypt failed: " + msg;
      } else if (failed == "ISC post") {
        want.read = "tls: post-handshake message: " + msg;
      } else if (failed == "Encrypt") {
        want.write = "tls: encrypt failed: " + msg;
      } else if (failed == "Acquire" && version == kTls13) {
        // The older credentials offer TLS 1.2 alone, where a ticket is a renegotiation.
        want.read = "tls: renegotiation not allowed";
      } else {
        // The older credentials on TLS 1.2, and the close alert, fail quietly.
        EXPECT_TRUE(failed == "Acquire" || failed == "Apply shutdown" || failed == "ISC shutdown" ||
                    failed == "nothing");
      }
      EXPECT_EQ(text(dialError_), want.dial);
      if (want.dial.empty()) {
        EXPECT_EQ(delivered, want.read.empty() ? "in!" : delivered);
        EXPECT_EQ(text(readErr).empty(), want.read.empty()) << text(readErr);
        EXPECT_NE(text(readErr).find(want.read), std::string::npos) << text(readErr);
        EXPECT_EQ(text(writeErr).empty(), want.write.empty()) << text(writeErr);
        EXPECT_NE(text(writeErr).find(want.write), std::string::npos) << text(writeErr);
        // The close alert goes out unless making it failed.
        const bool alert = !in_.records.empty() && in_.records.back().kind == 'A';
        EXPECT_EQ(alert, failed != "Apply shutdown" && failed != "ISC shutdown" && want.write.empty());
      }
      EXPECT_EQ(sspi.faults(), std::vector<std::string>{});
      EXPECT_EQ(sspi.liveBuffers(), 0u);
      EXPECT_EQ(sspi.liveContexts(), 0);
    }
    EXPECT_TRUE(untouched) << "the life never ran without a failure";
  }
}

}  // namespace
}  // namespace qm
