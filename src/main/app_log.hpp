#pragma once

#include <string>
#include <string_view>

#include "platform/base/error.hpp"

// The lines that end the client after its start, defined once so that what the
// user documentation quotes can be checked against them.
namespace qm {

inline std::string listenFailedLine(std::string_view address, const Error& err) {
  return "监听 " + std::string(address) + " 失败: " + err.message();
}
inline std::string acceptFailedLine(const Error& err) { return "接受连接失败: " + err.message(); }

}  // namespace qm
