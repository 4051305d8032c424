#include "platform/base/log.hpp"

#include <cstdio>

#include "platform/base/output_queue.hpp"

namespace qm {

namespace {

// Room for tens of thousands of lines before a stalled console loses any.
constexpr std::size_t kMaxPendingOutput = 4 << 20;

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

// Stamped like every log line, so it sits in the log where the gap is.
std::string lostLinesLine(std::uint64_t lost) {
  return formatLogLine(localNow(), "日志输出受阻，丢弃了 " + std::to_string(lost) + " 行");
}

OutputQueue& output() {
  static OutputQueue queue(consoleWrite, kMaxPendingOutput, lostLinesLine);
  return queue;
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

void logLine(std::string_view msg) { output().push(StdStream::Err, formatLogLine(localNow(), msg)); }

void logEndingLine(std::string_view msg) { output().pushFirst(StdStream::Err, formatLogLine(localNow(), msg)); }

void writeOutput(StdStream stream, std::string text) { output().push(stream, std::move(text)); }

bool flushOutput(std::chrono::milliseconds limit) { return output().flush(limit); }

void flushOutput() { output().flush(); }

void endProcess(int status) {
  output().flush(kExitFlushLimit);
  exitProcess(status);
}

void logFatal(std::string_view msg) {
  logEndingLine(msg);
  endProcess(1);
}

}  // namespace qm
