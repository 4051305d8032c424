#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace qm {

// An immutable failure value, cheap to copy. An empty Error means "no error".
// Kinds: plain text, end of stream, a wrapper (prefix + inner), the record of a
// failed network operation, and a WebSocket close received from the peer.
class Error {
 public:
  enum class Kind { None, Plain, Eof, Wrapped, Net, Close };

  // The failures that code decides on, whatever their text says.
  enum class Condition {
    Other,
    Timeout,           // cut short by a deadline
    ConnectionClosed,  // an operation on a connection or listener already closed
    CloseSent,         // a WebSocket write after our close frame
    BadHandshake,      // the server refused the WebSocket upgrade
  };

  Error() = default;

  static Error plain(std::string text, Condition condition = Condition::Other);
  // The end of a byte stream; prints as "EOF".
  static Error eof();
  // Prints as "<prefix>: <inner>"; inner() gives the wrapped error back.
  static Error wrap(std::string prefix, Error inner);
  // Prints as "<op> <network>[ <local>-><remote> | <addr>]: <cause>".
  static Error net(std::string op, std::string network, std::string local, std::string remote, Error cause);
  // A close frame from the peer (or 1006 for a dropped connection).
  static Error close(int code, std::string reason);

  explicit operator bool() const { return rep_ != nullptr; }
  Kind kind() const;
  std::string message() const;
  // The wrapped error of a wrapper, or the cause of a network record; empty otherwise.
  Error inner() const;

  // This error's condition; a network record has its cause's. A wrapper has
  // none of its own: it is another failure, which happened because of the inner one.
  Condition condition() const;
  bool is(Condition c) const { return condition() == c; }

  bool isEof() const { return kind() == Kind::Eof; }
  bool isClose() const { return kind() == Kind::Close; }
  int closeCode() const;  // 0 unless kind() == Close
  std::string_view closeReason() const;
  std::string_view netOp() const;  // empty unless kind() == Net

 private:
  struct Rep;
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}
  std::shared_ptr<const Rep> rep_;
};

}  // namespace qm
