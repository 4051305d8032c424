#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "platform/os/console.hpp"
#include "platform/os/console_process_windows.hpp"

namespace qm {
namespace {

// Points one standard handle elsewhere for the life of the object.
class StdHandleSwap {
 public:
  StdHandleSwap(DWORD which, HANDLE h) : which_(which), saved_(GetStdHandle(which)) { SetStdHandle(which, h); }
  ~StdHandleSwap() { SetStdHandle(which_, saved_); }
  StdHandleSwap(const StdHandleSwap&) = delete;
  StdHandleSwap& operator=(const StdHandleSwap&) = delete;

 private:
  DWORD which_;
  HANDLE saved_;
};

class TempFile {
 public:
  TempFile() {
    wchar_t dir[MAX_PATH];
    GetTempPathW(MAX_PATH, dir);
    GetTempFileNameW(dir, L"qmc", 0, path_);
    handle_ = CreateFileW(path_, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                          FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  }
  ~TempFile() {
    if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
  }
  HANDLE handle() const { return handle_; }
  std::string contents() const {
    std::string out;
    SetFilePointer(handle_, 0, nullptr, FILE_BEGIN);
    char buf[4096];
    DWORD n = 0;
    while (ReadFile(handle_, buf, sizeof buf, &n, nullptr) && n > 0) out.append(buf, n);
    return out;
  }

 private:
  wchar_t path_[MAX_PATH]{};
  HANDLE handle_ = INVALID_HANDLE_VALUE;
};

// The banner's markers (one outside the BMP), Chinese, and a byte that is not UTF-8.
const std::string kText = "2024/01/02 03:04:05 ✅ 📍 🔗 ⏳ 本地地址: 127.0.0.1:5000 \xff\n";

TEST(ConsoleWindows, FileOrPipeGetsTheUtf8BytesUnchanged) {
  for (const auto& [stream, which] :
       {std::pair{StdStream::Out, STD_OUTPUT_HANDLE}, {StdStream::Err, STD_ERROR_HANDLE}}) {
    TempFile file;
    ASSERT_NE(file.handle(), INVALID_HANDLE_VALUE);
    {
      StdHandleSwap swap(which, file.handle());
      consoleWrite(stream, kText);
      consoleWrite(stream, "second\n");
    }
    EXPECT_EQ(file.contents(), kText + "second\n");
  }
}

TEST(ConsoleWindows, ConsoleGetsWideCharacters) {
  const HANDLE screen = CreateConsoleScreenBuffer(GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                                  nullptr, CONSOLE_TEXTMODE_BUFFER, nullptr);
  if (screen == INVALID_HANDLE_VALUE) GTEST_SKIP() << "no console: run under a terminal, as run-wine-tests.sh does";
  {
    StdHandleSwap swap(STD_ERROR_HANDLE, screen);
    consoleWrite(StdStream::Err, "✅ 你好 🔗 ok \xff");
  }
  // Written as UTF-8 bytes instead, the console would show them as code page
  // characters; the surrogate pair must arrive whole, and the stray byte as U+FFFD.
  const std::wstring expected = L"\u2705 \u4f60\u597d \U0001F517 ok \uFFFD";
  std::wstring shown(expected.size(), L'\0');
  DWORD read = 0;
  ASSERT_TRUE(ReadConsoleOutputCharacterW(screen, shown.data(), static_cast<DWORD>(shown.size()), COORD{0, 0}, &read));
  shown.resize(read);
  EXPECT_EQ(shown, expected);
  CloseHandle(screen);
}

void* aWindow() {
  static int window;
  return &window;
}
void* noWindow() { return nullptr; }
bool consoleInput() { return true; }
bool redirectedInput() { return false; }

// Started from Explorer, or as a terminal tab of its own, the process is its
// console's only one and the window closes with it; from cmd, PowerShell or a
// terminal's shell the shell is attached as well; without a console the call
// fails. Only a window someone sees, with Enter coming from it, is worth the wait.
TEST(ConsoleWindows, WaitsForEnterOnlyWhenAPersonCouldPressItBeforeTheWindowCloses) {
  using List = win::ConsoleProcessList;
  const List none = [](unsigned long*, unsigned long) -> unsigned long { return 0; };
  const List alone = [](unsigned long* ids, unsigned long n) -> unsigned long {
    if (n > 0) ids[0] = 100;
    return 1;
  };
  const List withShell = [](unsigned long* ids, unsigned long n) -> unsigned long {
    if (n > 1) ids[0] = 100, ids[1] = 7;
    return 2;
  };
  // More than the buffer holds: the count it would need.
  const List many = [](unsigned long*, unsigned long) -> unsigned long { return 5; };
  struct Case {
    const char* name;
    win::ConsoleQueries queries;
    bool waits;
  } cases[] = {
      {"no console", {none, noWindow, redirectedInput}, false},
      {"started from Explorer", {alone, aWindow, consoleInput}, true},
      {"started from cmd", {withShell, aWindow, consoleInput}, false},
      {"a shell and more", {many, aWindow, consoleInput}, false},
      {"CREATE_NO_WINDOW", {alone, noWindow, consoleInput}, false},
      {"started from Explorer, input from a file", {alone, aWindow, redirectedInput}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(win::shouldWaitForEnter(c.queries), c.waits) << c.name;
}

}  // namespace
}  // namespace qm
