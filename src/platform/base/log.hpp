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
// lines were logged; the caller never waits. While the console takes nothing,
// lines past a generous bound are dropped, and once it takes text again one
// line says how many were lost.
void logLine(std::string_view msg);

// As logLine, for a line that ends the process: it goes out ahead of every
// line still waiting and is never dropped for want of room in the queue.
// Whether it is out before the process ends (endProcess waits up to
// kExitFlushLimit) depends on standard error. A pipe on Linux keeps room for
// it that the other lines leave free, so it goes out however slowly the pipe
// is read, even not at all, unless another process fills that room; a file
// takes it. A terminal on Linux that takes nothing (stopped by Ctrl+S), and on
// Windows a console with a selection or a pipe nobody reads, hold the output
// thread inside the write of an earlier line: if that lasts past the bound,
// the line is lost.
void logEndingLine(std::string_view msg);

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

// Logs the line as logEndingLine does and ends the process with status 1,
// running no clean-up.
[[noreturn]] void logFatal(std::string_view msg);

}  // namespace qm
