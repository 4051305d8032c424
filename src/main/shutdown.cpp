#include "main/shutdown.hpp"

#include <memory>

#include "platform/base/log.hpp"
#include "platform/base/task.hpp"
#include "platform/os/console.hpp"
#include "platform/os/signals.hpp"

namespace qm {

void startShutdownWatcher(asio::io_context& io, Listener& listener) {
  auto sigCh = std::make_shared<SignalQueue>(io);
  spawn(io, [sigCh, &listener]() -> Task<void> {
    if (co_await sigCh->next() == 0) co_return;
    logEndingLine("收到退出信号，正在关闭…");
    listener.close();
    endProcess(0);
  });
}

}  // namespace qm
