#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "platform/os/console.hpp"

namespace qm {

namespace {

// The room a pipe keeps for urgent text. A pipe's room comes in pages: a write
// that does not fit in the last one takes a page of its own, so a pipe of
// short lines can have no page free while hundreds of its bytes are. Counted
// in bytes, four pages leave a pipe of 16 (the usual 64 KiB) a whole page free
// as long as the lines before are shorter than about 580 bytes.
constexpr std::size_t kUrgentRoom = 4 * PIPE_BUF;

// How long a write without room waits for some before its caller may offer
// other text: the delay an urgent line can have behind one that is not.
constexpr int kRoomWaitMs = 50;

bool isPipe(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode);
}

// Whether size more bytes leave the pipe its room for urgent text; true when
// the pipe cannot say. A text longer than PIPE_BUF goes in parts anyway: its
// first part must leave the room, or it would never start.
bool leavesUrgentRoom(int fd, std::size_t size) {
  size = std::min<std::size_t>(size, PIPE_BUF);
  int unread = 0;
  const int capacity = ::fcntl(fd, F_GETPIPE_SZ);
  if (capacity <= 0 || ::ioctl(fd, FIONREAD, &unread) != 0 || unread < 0) return true;
  // A pipe shrunk to a page or two keeps a quarter of itself.
  const std::size_t keep = std::min(kUrgentRoom, static_cast<std::size_t>(capacity) / 4);
  return static_cast<std::size_t>(unread) + size + keep <= static_cast<std::size_t>(capacity);
}

// Waits up to kRoomWaitMs for the pipe to have room for events (POLLOUT), or
// for nothing but its reader going away (0). The pipe is named in the wait, so
// that whoever looks at the process sees what it waits for.
void waitOnPipe(int fd, short events) {
  pollfd pfd{.fd = fd, .events = events, .revents = 0};
  ::poll(&pfd, 1, kRoomWaitMs);
}

}  // namespace

WriteOutcome consoleWrite(StdStream stream, std::string_view utf8, bool urgent) {
  const int fd = stream == StdStream::Out ? STDOUT_FILENO : STDERR_FILENO;
  // Not O_NONBLOCK: that would change the stream for the shell that shares it.
  // A write with RWF_NOWAIT does not wait for room, and to a pipe one of at
  // most PIPE_BUF bytes goes whole or not at all.
  bool noWait = isPipe(fd);
  if (noWait && !urgent && !leavesUrgentRoom(fd, utf8.size())) {
    waitOnPipe(fd, 0);
    return WriteOutcome::NoRoom;
  }
  bool started = false;
  // One write for the whole text; the loop only finishes a short write.
  while (!utf8.empty()) {
    iovec iov{.iov_base = const_cast<char*>(utf8.data()), .iov_len = utf8.size()};
    const ssize_t n = noWait ? ::pwritev2(fd, &iov, 1, -1, RWF_NOWAIT) : ::write(fd, utf8.data(), utf8.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (noWait && errno == EAGAIN && !started) {
        waitOnPipe(fd, POLLOUT);
        return WriteOutcome::NoRoom;
      }
      // Part of a long text is out: nothing else may go before the rest.
      if (noWait && errno == EAGAIN) {
        waitOnPipe(fd, POLLOUT);
        continue;
      }
      // A kernel without RWF_NOWAIT for pipes (EOPNOTSUPP), without the flag
      // (EINVAL) or without the call (ENOSYS): a plain write, as elsewhere.
      if (noWait && (errno == EOPNOTSUPP || errno == EINVAL || errno == ENOSYS)) {
        noWait = false;
        continue;
      }
      return WriteOutcome::Done;
    }
    started = true;
    utf8.remove_prefix(static_cast<std::size_t>(n));
  }
  return WriteOutcome::Done;
}

void exitProcess(int status) { std::_Exit(status); }

// A terminal belongs to the shell or emulator that started the process.
bool shouldWaitForEnter() { return false; }

void waitForEnter() {}

}  // namespace qm
