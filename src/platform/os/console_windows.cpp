#include <windows.h>

#include <climits>
#include <cstdlib>

#include "platform/os/console.hpp"
#include "platform/os/console_process_windows.hpp"
#include "platform/os/wide_text_windows.hpp"

namespace qm {

// Always a blocking write, and never NoRoom: a pipe made non-blocking
// (PIPE_NOWAIT) would be so for everyone who shares it, and a console cannot
// say beforehand whether it takes text (a selection holds every write).
WriteOutcome consoleWrite(StdStream stream, std::string_view utf8, bool /*urgent*/) {
  const HANDLE h = GetStdHandle(stream == StdStream::Out ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
  if (h == nullptr || h == INVALID_HANDLE_VALUE || utf8.empty()) return WriteOutcome::Done;

  DWORD mode = 0;
  if (GetConsoleMode(h, &mode)) {
    // A console shows UTF-16 whatever its code page; the whole line goes in one
    // call, the loop only finishes a partial write.
    const std::wstring wide = win::toWide(utf8);
    const wchar_t* p = wide.data();
    std::size_t left = wide.size();
    while (left > 0) {
      DWORD written = 0;
      const DWORD chunk = left > INT_MAX ? INT_MAX : static_cast<DWORD>(left);
      if (!WriteConsoleW(h, p, chunk, &written, nullptr) || written == 0) return WriteOutcome::Done;
      p += written;
      left -= written;
    }
    return WriteOutcome::Done;
  }

  // A file or a pipe gets the UTF-8 bytes as they are.
  const char* p = utf8.data();
  std::size_t left = utf8.size();
  while (left > 0) {
    DWORD written = 0;
    const DWORD chunk = left > INT_MAX ? INT_MAX : static_cast<DWORD>(left);
    if (!WriteFile(h, p, chunk, &written, nullptr) || written == 0) return WriteOutcome::Done;
    p += written;
    left -= written;
  }
  return WriteOutcome::Done;
}

// Output is written unbuffered, so there is nothing of ours to flush.
// TerminateProcess rather than ExitProcess (what _Exit calls): ExitProcess
// stops the other threads wherever they are and then runs library detach code,
// which can wait forever on a lock one of them held; under wine the server
// then kills the process, and its status is lost.
void exitProcess(int status) {
  TerminateProcess(GetCurrentProcess(), static_cast<UINT>(status));
  std::_Exit(status);  // not reached
}

namespace win {

bool shouldWaitForEnter(const ConsoleQueries& queries) {
  unsigned long ids[2] = {};
  if (queries.processList(ids, 2) != 1) return false;
  // CREATE_NO_WINDOW gives the process a console of its own that nobody
  // sees; with input from elsewhere, Enter would never come either.
  return queries.window() != nullptr && queries.inputIsConsole();
}

}  // namespace win

bool shouldWaitForEnter() {
  return win::shouldWaitForEnter({
      .processList = GetConsoleProcessList,
      .window = []() -> void* { return GetConsoleWindow(); },
      .inputIsConsole =
          [] {
            DWORD mode = 0;
            return GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode) != 0;
          },
  });
}

void waitForEnter() {
  // The console's own input, even when standard input is redirected.
  const HANDLE in = CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, 0, nullptr);
  if (in == INVALID_HANDLE_VALUE) return;
  // Key events rather than a line: a line read does not return on Enter in
  // every console (wine's on a terminal), a key event does.
  INPUT_RECORD event{};
  DWORD got = 0;
  while (ReadConsoleInputW(in, &event, 1, &got) && got == 1) {
    const KEY_EVENT_RECORD& key = event.Event.KeyEvent;
    if (event.EventType == KEY_EVENT && key.bKeyDown && key.wVirtualKeyCode == VK_RETURN) break;
  }
  CloseHandle(in);
}

}  // namespace qm
