#pragma once

#include <chrono>
#include <ctime>
#include <string>
#include <string_view>

#include "platform/os/console.hpp"

namespace qm {

// "YYYY/MM/DD HH:MM:SS " + msg, with a line feed appended unless msg ends in one.
std::string formatLogLine(const std::tm& localTime, std::string_view msg);

// Logs one line on standard error, stamped with the local time now. The line
// is written by the output thread, whole and in one write, in the order the
// lines were logged; the caller waits only while more than 4 MiB are
// unwritten (a console that does not keep up).
void logLine(std::string_view msg);

// Queues text for standard output or standard error, in order with the log lines.
void writeOutput(StdStream stream, std::string text);

// Waits until everything queued so far has been written; false if limit
// passed first.
bool flushOutput(std::chrono::milliseconds limit);
void flushOutput();

// How long the end of the process waits for the console to take what is
// still queued: a console that takes nothing must not keep the process from
// ending with its status.
inline constexpr std::chrono::milliseconds kExitFlushLimit{1'000};

// Ends the process with status once what is queued has been written, or
// after kExitFlushLimit; runs no clean-up.
[[noreturn]] void endProcess(int status);

// Logs the line and ends the process with status 1, running no clean-up.
[[noreturn]] void logFatal(std::string_view msg);

}  // namespace qm
