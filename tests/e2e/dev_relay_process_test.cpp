// The client as a process, through the development relay, to a local TCP target.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <thread>

#include "e2e/client_fixture.hpp"
#include "e2e/process_env.hpp"
#include "support/child_process.hpp"
#include "support/local_app.hpp"
#include "support/test_certs.hpp"

namespace qm::test {
namespace {

using namespace std::chrono_literals;

const std::string kDevRelay = QM_DEV_RELAY;

// A TCP target on an ephemeral 127.0.0.1 port: each accepted connection is
// handed to serve on a thread of its own.
class TcpTarget {
 public:
  explicit TcpTarget(std::function<void(int)> serve) : serve_(std::move(serve)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      return;
    }
    port_ = ntohs(addr.sin_port);
    acceptThread_ = std::thread([this] {
      for (;;) {
        const int conn = ::accept(fd_, nullptr, nullptr);
        if (conn < 0) return;
        workers_.emplace_back([this, conn] {
          serve_(conn);
          ::close(conn);
        });
      }
    });
  }
  ~TcpTarget() {
    ::shutdown(fd_, SHUT_RDWR);
    if (acceptThread_.joinable()) acceptThread_.join();
    for (auto& w : workers_) w.join();
    ::close(fd_);
  }

  std::uint16_t port() const { return port_; }

 private:
  std::function<void(int)> serve_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread acceptThread_;
  std::vector<std::thread> workers_;
};

void echo(int fd) {
  std::vector<char> buf(256 * 1024);
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n <= 0) return;
    for (ssize_t off = 0; off < n;) {
      const ssize_t w = ::write(fd, buf.data() + off, static_cast<std::size_t>(n - off));
      if (w <= 0) return;
      off += w;
    }
  }
}

// The development relay is a Linux process whatever the client's build; it
// presents credentials that build trusts.
class DevRelayProcess : public ClientProcessTest {
 protected:
  void SetUp() override {
    ClientProcessTest::SetUp();
    if (IsSkipped()) return;
    certDir_ = std::filesystem::temp_directory_path() / ("qm-dev-relay-" + std::to_string(::getpid()));
    std::filesystem::create_directories(certDir_);
    const ServerCredentials creds = client().credentials(CertKind::Localhost);
    ASSERT_TRUE(std::ofstream(certDir_ / "cert.pem", std::ios::binary) << creds.certPem);
    ASSERT_TRUE(std::ofstream(certDir_ / "key.pem", std::ios::binary) << creds.keyPem);
  }
  void TearDown() override {
    client_.reset();
    relay_.reset();
    if (!certDir_.empty()) std::filesystem::remove_all(certDir_);
  }

  // A target port of 0 has the relay work on its own, as mode says.
  void start(std::uint16_t targetPort, int localPort, std::vector<std::string> mode = {"--echo"}) {
    std::vector<std::string> args{"--certs", certDir_.string(), "--port", std::to_string(kRelayPort), "--verbose"};
    if (targetPort == 0) {
      args.insert(args.end(), mode.begin(), mode.end());
    } else {
      args.push_back("--target");
      args.push_back("127.0.0.1:" + std::to_string(targetPort));
    }
    client_.reset();
    relay_ = std::make_unique<ChildProcess>(kDevRelay, args);
    ASSERT_TRUE(relay_->waitForErr("listening on", 10s)) << relay_->err();
    launchClient("tok", localPort);
  }

  std::filesystem::path certDir_;
  std::unique_ptr<ChildProcess> relay_;
};

TEST_P(DevRelayProcess, EchoCarriesMebibytesBothWaysAtOnce) {
  std::vector<std::uint8_t> data(6 * kMiB);
  std::mt19937 gen(7);
  for (auto& b : data) b = static_cast<std::uint8_t>(gen());
  TcpTarget target(echo);
  ASSERT_NE(target.port(), 0);
  const struct {
    const char* name;
    std::uint16_t targetPort;
    int localPort;
  } cases[] = {{"echo target", target.port(), 6100}, {"relay echoes itself", 0, 6102}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    relay_.reset();
    ASSERT_NO_FATAL_FAILURE(start(c.targetPort, c.localPort));
    LocalApp app(c.localPort);
    ASSERT_TRUE(app.connected());
    std::atomic<bool> sent{false};
    std::thread sender([&] { sent = app.sendAll(data); });
    const std::vector<std::uint8_t> back = app.readExactly(data.size());
    sender.join();
    EXPECT_TRUE(sent);
    ASSERT_EQ(back.size(), data.size());
    EXPECT_EQ(hexDigest(back), hexDigest(data));
    app.close();
    ASSERT_TRUE(waitLine("本地连接已关闭"));
    EXPECT_EQ(client_->err().find("隧道异常"), std::string::npos) << client_->err();
  }
}

// The target's end reaches the client as a normal close, after all it sent.
TEST_P(DevRelayProcess, TargetEndIsANormalEndAfterItsBytes) {
  std::vector<std::uint8_t> greeting(3 * kMiB);
  for (std::size_t i = 0; i < greeting.size(); ++i) greeting[i] = static_cast<std::uint8_t>(i * 131 + 7);
  TcpTarget target([&](int fd) {
    for (std::size_t off = 0; off < greeting.size();) {
      const ssize_t w = ::write(fd, greeting.data() + off, greeting.size() - off);
      if (w <= 0) return;
      off += static_cast<std::size_t>(w);
    }
  });
  ASSERT_NE(target.port(), 0);
  ASSERT_NO_FATAL_FAILURE(start(target.port(), 6101));

  LocalApp app(6101);
  ASSERT_TRUE(app.connected());
  const std::vector<std::uint8_t> got = app.readExactly(greeting.size());
  ASSERT_EQ(got.size(), greeting.size());
  EXPECT_EQ(hexDigest(got), hexDigest(greeting));
  EXPECT_TRUE(app.waitEnd());
  ASSERT_TRUE(waitLine("本地连接已关闭"));
  EXPECT_EQ(client_->err().find("隧道异常"), std::string::npos) << client_->err();
}

// The benchmark modes: the relay's own bytes, then a normal end; or every byte drained and counted.
TEST_P(DevRelayProcess, SourceAndSinkModes) {
  ASSERT_NO_FATAL_FAILURE(start(0, 6103, {"--source", std::to_string(3 * kMiB + 5)}));
  LocalApp reader(6103);
  ASSERT_TRUE(reader.connected());
  const std::vector<std::uint8_t> got = reader.readExactly(3 * kMiB + 5);
  ASSERT_EQ(got.size(), 3 * kMiB + 5);
  std::size_t wrong = 0;
  for (std::size_t i = 0; i < got.size(); ++i) wrong += got[i] != static_cast<std::uint8_t>((i % 65'536) * 131 + 7);
  EXPECT_EQ(wrong, 0u);
  EXPECT_TRUE(reader.waitEnd());
  ASSERT_TRUE(waitLine("本地连接已关闭"));
  EXPECT_EQ(client_->err().find("隧道异常"), std::string::npos) << client_->err();

  relay_.reset();
  ASSERT_NO_FATAL_FAILURE(start(0, 6104, {"--sink"}));
  LocalApp writer(6104);
  ASSERT_TRUE(writer.connected());
  ASSERT_TRUE(writer.sendAll(std::vector<std::uint8_t>(kMiB + 3, 0x5a)));
  writer.close();
  EXPECT_TRUE(relay_->waitForErr(" drained " + std::to_string(kMiB + 3) + " bytes in ", kStepBound)) << relay_->err();
}

INSTANTIATE_TEST_SUITE_P(, DevRelayProcess, ::testing::ValuesIn(clientBuilds()), clientBuildName);

}  // namespace
}  // namespace qm::test
