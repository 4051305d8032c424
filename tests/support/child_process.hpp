#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace qm::test {

// A program run as a child process with its standard output and error
// captured. The destructor kills it if it is still running.
class ChildProcess {
 public:
  struct Options {
    std::vector<std::string> extraEnv;  // "NAME=value"
    // Standard error starts as a full pipe that nobody reads until
    // releaseErr(): the child blocks at its first write there.
    bool stallErr = false;
    // Standard error is a pipe that nobody reads until releaseErr(): the
    // child's writes block once the pipe is full, as with a paused pager.
    bool holdErr = false;
    // A command line (its first word a path) that runs the program, such as
    // one that enters a namespace first.
    std::vector<std::string> wrapper = {};
  };
  ChildProcess(const std::string& program, const std::vector<std::string>& args, Options options);
  ChildProcess(const std::string& program, const std::vector<std::string>& args)
      : ChildProcess(program, args, Options{}) {}
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  void signal(int sig);

  // Waits for the process to end; the exit status, or 128 + signal number
  // when a signal ended it; nullopt on time-out.
  std::optional<int> wait(std::chrono::milliseconds timeout);
  bool killedBySignal() const { return killedBySignal_; }

  // Blocks until standard error holds text (counting from the start), or the time-out passes.
  bool waitForErr(const std::string& text, std::chrono::milliseconds timeout, int occurrences = 1);
  // Starts reading standard error (after stallErr); the filler is dropped.
  void releaseErr();
  // After stallErr or holdErr: blocks until a thread of the child sits in a
  // write to the stalled standard error or waits for it to take text, or the
  // time-out passes.
  bool waitStalledOnErr(std::chrono::milliseconds timeout);
  std::string out();
  std::string err();

 private:
  void drain(int fd, std::string* into);

  pid_t pid_ = -1;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string out_, err_;
  std::thread outThread_, errThread_;
  int stalledErrFd_ = -1;
  std::string stalledErrPipe_;  // "pipe:[inode]", as /proc shows the child's end
  std::size_t fillerBytes_ = 0;
  bool exited_ = false;
  int status_ = 0;
  bool killedBySignal_ = false;
};

// Figures of a running process, from /proc.
std::map<int, std::string> openDescriptorTargets(pid_t pid);  // fd -> what it refers to
int openDescriptors(pid_t pid);
int openSockets(pid_t pid);
std::size_t residentBytes(pid_t pid);      // VmRSS
std::size_t peakResidentBytes(pid_t pid);  // VmHWM

}  // namespace qm::test
