#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/os/console.hpp"

namespace qm {

void consoleWrite(StdStream stream, std::string_view utf8) {
  const int fd = stream == StdStream::Out ? STDOUT_FILENO : STDERR_FILENO;
  // One write for the whole text; the loop only finishes a short write.
  while (!utf8.empty()) {
    const ssize_t n = ::write(fd, utf8.data(), utf8.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    utf8.remove_prefix(static_cast<std::size_t>(n));
  }
}

void exitProcess(int status) { std::_Exit(status); }

// A terminal belongs to the shell or emulator that started the process.
bool shouldWaitForEnter() { return false; }

void waitForEnter() {}

}  // namespace qm
