#include "platform/base/task.hpp"

#include <stdexcept>
#include <string>

#include "platform/base/log.hpp"

namespace qm {

void logEscaped(std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    logLine(std::string("任务异常终止: ") + ex.what());
  } catch (...) {
    logLine("任务异常终止");
  }
}

}  // namespace qm
