#include "platform/base/log.hpp"

#include <chrono>
#include <cstdio>
#include <mutex>

#include "platform/os/console.hpp"

namespace qm {

namespace {

std::mutex& logMutex() {
  static std::mutex m;
  return m;
}

std::tm localNow() {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
#ifdef _WIN32
  localtime_s(&tm, &now);
#else
  localtime_r(&now, &tm);
#endif
  return tm;
}

}  // namespace

std::string formatLogLine(const std::tm& t, std::string_view msg) {
  char prefix[64];
  const int n = std::snprintf(prefix, sizeof prefix, "%04d/%02d/%02d %02d:%02d:%02d ", t.tm_year + 1900, t.tm_mon + 1,
                              t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
  std::string line;
  line.reserve(static_cast<std::size_t>(n) + msg.size() + 1);
  line.append(prefix, static_cast<std::size_t>(n));
  line.append(msg);
  if (msg.empty() || msg.back() != '\n') line.push_back('\n');
  return line;
}

void logLine(std::string_view msg) {
  std::lock_guard lock(logMutex());
  consoleWrite(StdStream::Err, formatLogLine(localNow(), msg));
}

void logFatal(std::string_view msg) {
  {
    std::lock_guard lock(logMutex());
    consoleWrite(StdStream::Err, formatLogLine(localNow(), msg));
  }
  exitProcess(1);
}

}  // namespace qm
