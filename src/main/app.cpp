#include "main/app.hpp"

#include <algorithm>
#include <asio/io_context.hpp>
#include <span>
#include <string>
#include <vector>

#include "main/accept_loop.hpp"
#include "main/app_log.hpp"
#include "main/closed_error.hpp"
#include "main/io_pool.hpp"
#include "main/options.hpp"
#include "main/shutdown.hpp"
#include "platform/base/log.hpp"
#include "platform/base/scope_exit.hpp"
#include "platform/base/task.hpp"
#include "platform/net/listener.hpp"
#include "platform/os/console.hpp"
#include "platform/os/process_limits.hpp"
#include "tunnel/tunnel.hpp"

namespace qm {

namespace {

// One loop carries several Gbit/s; past this many, more would only sit idle.
constexpr unsigned kMaxLoops = 8;

void logBanner(const std::string& listenAddress, std::int64_t port, std::string_view relayEndpoint) {
  logLine("✅ Quillmesh 本地隧道客户端已启动");
  logLine("📍 本地地址: " + listenAddress);
  logLine("🔗 服务器: " + std::string(relayEndpoint));
  logLine("⏳ 等待连接…");
  logLine("");
  logLine("   配置你的 NAS 客户端连接:");
  logLine("     地址: 127.0.0.1");
  logLine("     端口: " + std::to_string(port));
  logLine("");
}

// Ends the process before the client runs. A console window that closes with
// the process (started from Explorer) would take the text with it unread.
[[noreturn]] void endStartup(int status) {
  if (shouldWaitForEnter()) {
    writeOutput(StdStream::Err, "按回车键退出…\n");
    flushOutput(kExitFlushLimit);
    waitForEnter();
  }
  endProcess(status);
}

}  // namespace

void runClient(std::vector<std::string> args, std::string_view relayEndpoint) {
  const std::string program = args.empty() ? std::string() : args.front();
  const std::span<const std::string> options(args.data() + (args.empty() ? 0 : 1),
                                             args.size() - (args.empty() ? 0 : 1));
  const CommandLine cl = parseCommandLine(program, options);
  if (!cl.run) {
    writeOutput(StdStream::Out, cl.out);
    writeOutput(StdStream::Err, cl.err);
    endStartup(cl.exitStatus);
  }
  raiseOpenFileLimit();

  IoPool loops(std::min(usableCores(), kMaxLoops));
  asio::io_context& io = loops.first();
  const std::string listenAddress = "127.0.0.1:" + std::to_string(cl.options.localPort);
  auto [opened, err] = Listener::listen(io, listenAddress);
  if (err) {
    logEndingLine(listenFailedLine(listenAddress, err));
    endStartup(1);
  }
  // A name of its own: the tasks below capture it, which a structured binding cannot be everywhere.
  const std::unique_ptr<Listener> listener = std::move(opened);
  {
    ScopeExit closeListener([&listener = *listener] { listener.close(); });
    logBanner(listenAddress, cl.options.localPort, relayEndpoint);
    // Until the signals are subscribed, an interrupt ends the process by the
    // system's default action: the banner is out by then. No tunnel runs yet
    // that a stalled console could hold up.
    flushOutput();
    startShutdownWatcher(io, *listener);

    const std::string token = cl.options.token;
    const TunnelSettings tunnel{.endpoint = relayEndpoint, .dial = DialSettings{}, .dialer = {}};
    spawn(io, [&]() -> Task<void> {
      const Error acceptErr = co_await acceptLoop(*listener, loops, [&](std::unique_ptr<TcpConn> conn) {
        const auto loop = conn->socket().get_executor();
        spawn(loop, handleConnection(std::move(conn), token, tunnel));
      });
      if (!isClosedError(acceptErr)) logEndingLine(acceptFailedLine(acceptErr));
      io.stop();
    });
    loops.start();
    io.run();
  }
  // Open tunnels are cut by the end of the process; none of their clean-ups run.
  endProcess(0);
}

}  // namespace qm
