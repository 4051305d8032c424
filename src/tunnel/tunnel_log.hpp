#pragma once

#include <string>
#include <string_view>

#include "platform/base/error.hpp"

// A tunnel's log lines, defined once so that what the user documentation
// quotes can be checked against them.
namespace qm {

// The step a tunnel failed at, as the prefix of its report.
inline constexpr std::string_view kTcpReadPrefix = "TCP读取错误";
inline constexpr std::string_view kWsWritePrefix = "WS写入错误";
inline constexpr std::string_view kWsReadPrefix = "WS读取错误";
inline constexpr std::string_view kTcpWritePrefix = "TCP写入错误";

inline std::string localAcceptedLine(std::string_view label) { return "收到本地连接: " + std::string(label); }
inline std::string localClosedLine(std::string_view label) { return "本地连接已关闭: " + std::string(label); }
inline std::string dialFailedLine(std::string_view label, const Error& err) {
  return "隧道连接失败 [" + std::string(label) + "]: " + err.message();
}
inline std::string establishedLine(std::string_view label) { return "隧道已建立 [" + std::string(label) + "]"; }
inline std::string tunnelFailedLine(std::string_view label, const Error& report) {
  return "隧道异常 [" + std::string(label) + "]: " + report.message();
}

}  // namespace qm
