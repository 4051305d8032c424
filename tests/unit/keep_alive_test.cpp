#include "platform/net/keep_alive.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace qm {
namespace {

using namespace std::chrono_literals;

// The value each system's relay socket is given, in that option's unit: the
// bound a silent peer gets from keep-alive's probes, so a busy tunnel ends
// when an idle one does. Windows cannot be read back under wine.
TEST(KeepAlive, TheRetransmissionLimitIsKeepAlivesBoundInEachSystemsUnit) {
  struct Case {
    const char* system;
    KeepAlive keepAlive;
    int probes;
    std::chrono::seconds bound;
    unsigned optionValue;
    unsigned (*option)(const KeepAlive&);
  } cases[] = {
      {"Linux, TCP_USER_TIMEOUT in ms", kLinuxKeepAlive, 9, 150s, 150'000, userTimeoutMilliseconds},
      {"Windows, TCP_MAXRT in s", kWindowsKeepAlive, 10, 165s, 165, maxRetransmitSeconds},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.system);
    EXPECT_EQ(c.keepAlive.idle, 15s);
    EXPECT_EQ(c.keepAlive.interval, 15s);
    EXPECT_EQ(c.keepAlive.probes, c.probes);
    EXPECT_EQ(c.keepAlive.silentPeerBound(), c.bound);
    EXPECT_EQ(c.option(c.keepAlive), c.optionValue);
  }
}

}  // namespace
}  // namespace qm
