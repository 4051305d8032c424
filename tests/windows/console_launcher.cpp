// Starts a program the way other programs start the client, with one process
// creation flag, and writes to a file how it went: "status N" once it ended,
// or "waiting" if it was still running after the bound (it is then ended).
//
//   qm_console_launcher.exe RESULT_FILE FLAG BOUND_MS PROGRAM [ARG...]
//
// FLAG: none, CREATE_NO_WINDOW, DETACHED_PROCESS or CREATE_NEW_CONSOLE.
#include <windows.h>

#include <cstdlib>
#include <string>

namespace {

bool writeResult(const wchar_t* path, const std::string& text) {
  const HANDLE f = CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (f == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  const bool ok = WriteFile(f, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) != 0;
  CloseHandle(f);
  return ok;
}

// Quoted for CommandLineToArgvW's rules; the tests' paths and arguments hold
// no quotes or trailing backslashes.
std::wstring quoted(const wchar_t* arg) { return L"\"" + std::wstring(arg) + L"\""; }

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 5) return 2;
  const std::wstring flagName = argv[2];
  DWORD flag = 0;
  if (flagName == L"CREATE_NO_WINDOW") {
    flag = CREATE_NO_WINDOW;
  } else if (flagName == L"DETACHED_PROCESS") {
    flag = DETACHED_PROCESS;
  } else if (flagName == L"CREATE_NEW_CONSOLE") {
    flag = CREATE_NEW_CONSOLE;
  } else if (flagName != L"none") {
    return 2;
  }
  const DWORD bound = static_cast<DWORD>(std::wcstoul(argv[3], nullptr, 10));
  std::wstring commandLine = quoted(argv[4]);
  for (int i = 5; i < argc; ++i) commandLine += L" " + quoted(argv[i]);

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE, flag, nullptr, nullptr, &startup,
                      &process)) {
    writeResult(argv[1], "failed " + std::to_string(GetLastError()));
    return 1;
  }
  CloseHandle(process.hThread);
  std::string result;
  if (WaitForSingleObject(process.hProcess, bound) == WAIT_TIMEOUT) {
    result = "waiting";
    TerminateProcess(process.hProcess, 255);
  } else {
    DWORD status = 0;
    GetExitCodeProcess(process.hProcess, &status);
    result = "status " + std::to_string(status);
  }
  CloseHandle(process.hProcess);
  return writeResult(argv[1], result) ? 0 : 1;
}
