#include "platform/websocket/http_head.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qm::http {
namespace {

TEST(HttpHead, FindsTheEndOfTheHead) {
  struct Case {
    std::string_view head;  // the head when complete, else all there is
    std::string_view after;
    bool complete;
  } cases[] = {
      {"", "", false},
      {"HTTP/1.1 101 Switching Protocols\r\n", "", false},
      {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r", "", false},
      {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n", "", true},
      {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n", "\x81\x05Hello\r\n\r\n", true},
      {"HTTP/1.1 101 OK\nUpgrade: websocket\n\n", "", true},
      {"HTTP/1.1 101 OK\r\nA: b\n\r\n", "body", true},
      {"HTTP/1.1 101 OK\r\nA: \r\r\n\r\n", "", true},  // a lone CR inside a line ends nothing
  };
  for (const auto& c : cases) {
    const std::string buf = std::string(c.head) + std::string(c.after);
    EXPECT_EQ(findHeadEnd(buf), c.complete ? c.head.size() : 0) << c.head;
  }
}

TEST(HttpHead, ReadsStatusAndFieldsOrRefusesTheWholeHead) {
  struct Case {
    const char* name;
    std::string_view head;
    int status;  // 0: refused
    std::vector<std::pair<std::string, std::string>> fields;
  } cases[] = {
      {"plain", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n", 101, {{"Upgrade", "websocket"}}},
      {"no reason", "HTTP/1.0 403\r\n\r\n", 403, {}},
      {"value trimmed", "HTTP/1.1 200 OK\r\nA:  \t b c \t\r\n\r\n", 200, {{"A", "b c"}}},
      {"folded value", "HTTP/1.1 200 OK\r\nA: b\r\n  c\r\n\td\r\n\r\n", 200, {{"A", "b c d"}}},
      {"repeats kept", "HTTP/1.1 200 OK\r\nA: 1\r\na: 2\r\n\r\n", 200, {{"A", "1"}, {"a", "2"}}},
      {"HTTP/2", "HTTP/2 101 Switching Protocols\r\n\r\n", 0, {}},
      {"two-digit status", "HTTP/1.1 10 X\r\n\r\n", 0, {}},
      {"status glued to reason", "HTTP/1.1 101OK\r\n\r\n", 0, {}},
      {"space before colon", "HTTP/1.1 101 OK\r\nUpgrade : websocket\r\n\r\n", 0, {}},
      {"no colon", "HTTP/1.1 101 OK\r\nUpgrade websocket\r\n\r\n", 0, {}},
      {"fold without a field", "HTTP/1.1 101 OK\r\n folded\r\n\r\n", 0, {}},
      {"empty", "", 0, {}},
  };
  for (const auto& c : cases) {
    const auto head = parseResponseHead(c.head);
    if (c.status == 0) {
      EXPECT_FALSE(head) << c.name;
      continue;
    }
    ASSERT_TRUE(head) << c.name;
    EXPECT_EQ(head->status, c.status) << c.name;
    std::vector<std::pair<std::string, std::string>> got;
    for (const Field& f : head->fields) got.emplace_back(f.name, f.value);
    EXPECT_EQ(got, c.fields) << c.name;
  }
}

TEST(HttpHead, ListsAreReadTokenByTokenWithoutRegardToCase) {
  const auto head = parseResponseHead(
      "HTTP/1.1 101 OK\r\nConnection: keep-alive, UPGRADE\r\nUpgrade: h2c\r\n"
      "Upgrade: WebSocket \r\n\r\n");
  ASSERT_TRUE(head);
  EXPECT_TRUE(head->anyLists("connection", "upgrade"));
  EXPECT_TRUE(head->anyLists("Upgrade", "websocket"));
  EXPECT_FALSE(head->anyLists("Connection", "keep"));
  EXPECT_EQ(head->find("UPGRADE")->value, "h2c");
  EXPECT_EQ(head->find("Sec-WebSocket-Accept"), nullptr);
}

}  // namespace
}  // namespace qm::http
