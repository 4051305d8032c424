#pragma once

#include <asio/socket_base.hpp>
#include <memory>
#include <optional>

#include "platform/base/deadline.hpp"
#include "platform/base/task.hpp"
#include "platform/tls/session_cache_openssl.hpp"
#include "platform/tls/tls_engine_openssl.hpp"
#include "platform/tls/tls_wire_openssl.hpp"

namespace qm {

// The driver of one connection: runs the engine's steps, sends what it made
// and waits on the wire for what it wants. Shared by the stream and every
// operation in flight, so that a pending wait or the background close alert
// never outlives it.
struct TlsCore : std::enable_shared_from_this<TlsCore> {
  explicit TlsCore(std::unique_ptr<TlsWire> w) : wire(std::move(w)) {}

  // Runs step until it succeeds or fails for good, waiting on the wire
  // whenever the engine asks for it, and sends the records step made before
  // it completes. A read leaves them to a write in progress, which sends
  // them after its own in order, so a peer that does not read never holds up
  // what we read. Empty on success.
  template <class Step>
  Task<std::optional<SslFailure>> drive(Step step, bool reading = false) {
    for (;;) {
      std::optional<SslFailure> f = step();
      const bool wants = f && f->wants();
      if (reading && writing) {
        sendOut();  // a try: the write in progress sends the rest, or sees why not
      } else if (!f || wants) {
        if (std::optional<SslFailure> sf = co_await flushOut()) co_return sf;
      } else {
        sendOut();  // failing for good: the alert that says why, if the wire takes it
      }
      if (!wants) co_return f;
      // A flush the engine asked for has been done: try again at once.
      if (f->wantsOutput() && engine.out().empty()) continue;
      const auto what = f->wantsInput() ? asio::socket_base::wait_read : asio::socket_base::wait_write;
      if (std::error_code ec = co_await waitFor(what)) {
        f->ec = ec;
        co_return f;
      }
    }
  }

  enum class Sent { All, Blocked, Failed };
  // Sends what the wire takes now; Failed leaves the cause in sendErrno.
  Sent sendOut();
  // Sends every gathered record, waiting on the wire as long as it is full.
  Task<std::optional<SslFailure>> flushOut();
  // Waits until the wire is ready for what.
  Task<std::error_code> waitFor(asio::socket_base::wait_type what);

  // A peer's close alert and a TCP end without one both end the stream.
  static bool isStreamEnd(const SslFailure& f);
  Error netError(const char* op, const SslFailure& f) const;

  // Ends the stream: the close alert goes in the background unless it cannot.
  void close();
  void release();

  std::unique_ptr<TlsWire> wire;
  TlsEngine engine;
  SessionCache::Tag sessionTag;
  std::optional<SslFailure> deferred;  // met by a read that had already delivered bytes
  bool closed = false;
  bool cancelled = false;  // the stream's cancel(): no read or write starts any more
  bool writing = false;
  bool broken = false;  // a read or write failed: no orderly goodbye is possible

 private:
  void finishCloseAlert();
  static Task<void> awaitAlertRoom(std::shared_ptr<TlsCore> self);

  // Bounds the close alert; the hook keeps the core alive, the core keeps the deadline.
  std::optional<Deadline> alertBound_;
  Deadline::Hook alertHook_;
  int sendErrno_ = 0;
};

}  // namespace qm
