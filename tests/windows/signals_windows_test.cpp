/*
 * Each test raises console events, either by calling win::onConsoleEvent directly or through the
 * system with GenerateConsoleCtrlEvent, and checks what a SignalQueue then yields from next().
 * Ctrl+C and Ctrl+Break become kSignalInterrupt. Close, logoff and shutdown become
 * kSignalTerminate, and the handler thread stays blocked. Unknown events, and any event raised
 * while no queue is alive, return FALSE so the system handles them. Every test makes its own
 * io_context and its queue before raising anything.
 */
#include <gtest/gtest.h>
#include <windows.h>

#include <asio/io_context.hpp>
#include <atomic>
#include <memory>
#include <thread>

#include "platform/os/console_events_windows.hpp"
#include "platform/os/signals.hpp"
#include "windows/run_task.hpp"

namespace qm {
namespace {

Task<int> nextSignal(SignalQueue* queue) { co_return co_await queue->next(); }

// Whether a next() started now completes from what is already queued.
std::optional<int> pendingSignal(asio::io_context& io, SignalQueue& queue) {
  // Shared, because the completion handler can still be pending on io after this returns; got
  // stays nullopt when poll finds no queued signal.
  auto got = std::make_shared<std::optional<int>>();
  asio::co_spawn(io, nextSignal(&queue), [got](std::exception_ptr, int sig) { *got = sig; });
  // restart is needed after an earlier run or poll stopped io; poll runs only ready work, so a
  // next() still waiting leaves got empty.
  io.restart();
  io.poll();
  return *got;
}

TEST(SignalQueueWindows, CtrlCAndCtrlBreakAreHandledAsInterrupt) {
  for (const DWORD event : {CTRL_C_EVENT, CTRL_BREAK_EVENT}) {
    asio::io_context io;
    SignalQueue queue(io);
    EXPECT_EQ(win::onConsoleEvent(event), TRUE) << event;
    EXPECT_EQ(test::runTask(io, nextSignal(&queue)), kSignalInterrupt) << event;
  }
}

TEST(SignalQueueWindows, CloseLogoffAndShutdownAreTerminateAndHoldTheSystemBack) {
  for (const DWORD event : {CTRL_CLOSE_EVENT, CTRL_LOGOFF_EVENT, CTRL_SHUTDOWN_EVENT}) {
    asio::io_context io;
    SignalQueue queue(io);
    // As on the system's own handler thread, which must stay blocked.
    auto returned = std::make_shared<std::atomic<bool>>(false);
    // A detached thread, because the handler does not return for these events.
    std::thread([event, returned] {
      win::onConsoleEvent(event);
      *returned = true;
    }).detach();
    EXPECT_EQ(test::runTask(io, nextSignal(&queue)), kSignalTerminate) << event;
    EXPECT_FALSE(*returned) << event;
  }
}

TEST(SignalQueueWindows, OtherEventsAndEventsWithoutQueueGoToTheSystem) {
  asio::io_context io;
  {
    SignalQueue queue(io);
    EXPECT_EQ(win::onConsoleEvent(3), FALSE);  // no such event
    EXPECT_EQ(win::onConsoleEvent(7), FALSE);
    EXPECT_EQ(pendingSignal(io, queue), std::nullopt);
  }
  EXPECT_EQ(win::onConsoleEvent(CTRL_C_EVENT), FALSE);
  EXPECT_EQ(win::onConsoleEvent(CTRL_CLOSE_EVENT), FALSE);  // returns: nobody would end the process
}

TEST(SignalQueueWindows, HoldsOneSignalAndDropsFurtherOnes) {
  asio::io_context io;
  SignalQueue queue(io);
  EXPECT_EQ(win::onConsoleEvent(CTRL_C_EVENT), TRUE);
  EXPECT_EQ(win::onConsoleEvent(CTRL_BREAK_EVENT), TRUE);  // finds the slot full
  // Lets the work both events left on io run first, so the reads below see one signal held and the
  // second one gone.
  io.restart();
  io.poll();
  EXPECT_EQ(pendingSignal(io, queue), kSignalInterrupt);
  EXPECT_EQ(pendingSignal(io, queue), std::nullopt);
}

TEST(SignalQueueWindows, ConsoleCtrlCFromTheSystemArrives) {
  const HANDLE console =
      CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  // CONOUT$ opens only with a console attached, and GenerateConsoleCtrlEvent needs one.
  if (console == INVALID_HANDLE_VALUE) GTEST_SKIP() << "no console: run under a terminal, as run-wine-tests.sh does";
  CloseHandle(console);
  asio::io_context io;
  SignalQueue queue(io);
  // Process group 0 is every process on this console, this one included.
  ASSERT_TRUE(GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0)) << GetLastError();
  EXPECT_EQ(test::runTask(io, nextSignal(&queue)), kSignalInterrupt);
}

// A process started in a new process group (CREATE_NEW_PROCESS_GROUP) begins
// with Ctrl+C ignored; the subscription takes it back.
TEST(SignalQueueWindows, CtrlCArrivesEvenWhenTheProcessStartedIgnoringIt) {
  const HANDLE console =
      CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  if (console == INVALID_HANDLE_VALUE) GTEST_SKIP() << "no console: run under a terminal, as run-wine-tests.sh does";
  CloseHandle(console);
  // Sets the ignore-Ctrl+C state of a new process group; the queue made next must undo it.
  ASSERT_TRUE(SetConsoleCtrlHandler(nullptr, TRUE));
  asio::io_context io;
  SignalQueue queue(io);
  ASSERT_TRUE(GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0)) << GetLastError();
  EXPECT_EQ(test::runTask(io, nextSignal(&queue)), kSignalInterrupt);
}

}  // namespace
}  // namespace qm
