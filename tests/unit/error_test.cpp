#include "platform/base/error.hpp"

#include <gtest/gtest.h>

#include "main/closed_error.hpp"

namespace qm {
namespace {

TEST(Error, WrapperKeepsInnerReachable) {
  const Error inner = Error::plain("boom");
  const Error outer = Error::wrap("WS写入错误", inner);
  EXPECT_EQ(outer.message(), "WS写入错误: boom");
  EXPECT_EQ(outer.inner().message(), "boom");
  EXPECT_EQ(Error::wrap("a", Error::wrap("b", Error::eof())).message(), "a: b: EOF");
}

TEST(Error, NetworkRecordText) {
  const Error cause = Error::plain("use of closed network connection");
  struct Case {
    Error err;
    const char* text;
  } cases[] = {
      {Error::net("accept", "tcp", "127.0.0.1:5000", "", cause),
       "accept tcp 127.0.0.1:5000: use of closed network connection"},
      {Error::net("read", "tcp", "127.0.0.1:5000", "127.0.0.1:50312", Error::plain("Connection reset by peer")),
       "read tcp 127.0.0.1:5000->127.0.0.1:50312: Connection reset by peer"},
      {Error::net("dial", "tcp", "", "10.0.0.1:443", Error::plain("i/o timeout")),
       "dial tcp 10.0.0.1:443: i/o timeout"},
      {Error::net("listen", "tcp", "", "", Error::plain("invalid port")), "listen tcp: invalid port"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.err.message(), c.text);
}

TEST(Error, CloseErrorText) {
  EXPECT_EQ(Error::close(1008, "token revoked").message(), "websocket: close 1008 (policy violation): token revoked");
  EXPECT_EQ(Error::close(1006, "unexpected EOF").message(), "websocket: close 1006 (abnormal closure): unexpected EOF");
  EXPECT_EQ(Error::close(1005, "").message(), "websocket: close 1005 (no status)");
  EXPECT_EQ(Error::close(4000, "bye").message(), "websocket: close 4000: bye");
  EXPECT_EQ(Error::close(1015, "").message(), "websocket: close 1015 (TLS handshake error)");
}

TEST(IsClosedError, OnlyTheExactRecordCounts) {
  const Error closedCause = Error::plain("use of closed network connection");
  const Error closedRecord = Error::net("accept", "tcp", "127.0.0.1:5000", "", closedCause);
  struct Case {
    const char* name;
    Error err;
    bool expected;
  } cases[] = {
      {"no error", Error(), false},
      {"closed listener", closedRecord, true},
      {"closed connection read", Error::net("read", "tcp", "a", "b", closedCause), true},
      {"other cause", Error::net("accept", "tcp", "127.0.0.1:5000", "", Error::plain("Too many open files")), false},
      {"record without cause", Error::net("accept", "tcp", "127.0.0.1:5000", "", Error()), false},
      {"same text, plain error", closedCause, false},
      {"record wrapped", Error::wrap("x", closedRecord), false},
      {"cause text longer", Error::net("accept", "tcp", "", "", Error::plain("use of closed network connection!")),
       false},
      {"equal text in another value",
       Error::net("write", "tcp", "", "", Error::plain("use of closed network connection")), true},
  };
  for (const auto& c : cases) EXPECT_EQ(isClosedError(c.err), c.expected) << c.name;
}

}  // namespace
}  // namespace qm
