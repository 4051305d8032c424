#include "support/child_process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string_view>
#include <vector>

extern char** environ;

namespace qm::test {

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args, Options options) {
  int outPipe[2], errPipe[2];
  if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  std::vector<std::string> envStore;
  for (char** e = environ; *e; ++e) envStore.emplace_back(*e);
  for (const auto& e : options.extraEnv) envStore.push_back(e);
  std::vector<std::string> words = options.wrapper;
  words.push_back(program);
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);

  if (options.stallErr) {
    // Fill the pipe so the child's first write to standard error blocks.
    const int flags = ::fcntl(errPipe[1], F_GETFL);
    ::fcntl(errPipe[1], F_SETFL, flags | O_NONBLOCK);
    const std::string filler(4096, '.');
    for (;;) {
      const ssize_t n = ::write(errPipe[1], filler.data(), filler.size());
      if (n <= 0) break;
      fillerBytes_ += static_cast<std::size_t>(n);
    }
    for (;;) {
      const ssize_t n = ::write(errPipe[1], filler.data(), 1);
      if (n <= 0) break;
      fillerBytes_ += 1;
    }
    ::fcntl(errPipe[1], F_SETFL, flags);
  }
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork");
  if (pid_ == 0) {
    ::dup2(outPipe[1], STDOUT_FILENO);
    ::dup2(errPipe[1], STDERR_FILENO);
    // A clean signal disposition, whatever the test runner set.
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGTERM, SIG_DFL);
    ::signal(SIGPIPE, SIG_DFL);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  outThread_ = std::thread([this, fd = outPipe[0]] { drain(fd, &out_); });
  if (options.stallErr || options.holdErr) {
    stalledErrFd_ = errPipe[0];
    struct stat st {};
    if (::fstat(errPipe[0], &st) == 0) stalledErrPipe_ = "pipe:[" + std::to_string(st.st_ino) + "]";
  } else {
    errThread_ = std::thread([this, fd = errPipe[0]] { drain(fd, &err_); });
  }
}

void ChildProcess::releaseErr() {
  if (stalledErrFd_ < 0) return;
  std::string filler(fillerBytes_, '\0');
  std::size_t got = 0;
  while (got < fillerBytes_) {
    const ssize_t n = ::read(stalledErrFd_, filler.data() + got, fillerBytes_ - got);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  errThread_ = std::thread([this, fd = stalledErrFd_] { drain(fd, &err_); });
  stalledErrFd_ = -1;
}

bool ChildProcess::waitStalledOnErr(std::chrono::milliseconds timeout) {
  if (stalledErrFd_ < 0 || stalledErrPipe_.empty()) return false;
  const std::string proc = "/proc/" + std::to_string(pid_);
  const auto isErrPipe = [&](long fd) {
    char target[64] = {};
    const std::string link = proc + "/fd/" + std::to_string(fd);
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    return n > 0 && std::string_view(target, static_cast<std::size_t>(n)) == stalledErrPipe_;
  };
  // Whether the poll at address (in the child) waits on the pipe.
  const auto pollsErr = [&](unsigned long address, unsigned long count) {
    const int mem = ::open((proc + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
    if (mem < 0) return false;
    std::vector<pollfd> fds(std::min(count, 16ul));
    const auto size = static_cast<ssize_t>(fds.size() * sizeof(pollfd));
    const bool read = ::pread(mem, fds.data(), static_cast<std::size_t>(size), static_cast<off_t>(address)) == size;
    ::close(mem);
    return read && std::any_of(fds.begin(), fds.end(), [&](const pollfd& p) { return isErrPipe(p.fd); });
  };
  // A thread that sleeps in a system call shows its number and arguments;
  // one that runs shows "running". A write to the full pipe always sleeps, and
  // so does a poll that waits for the pipe to take text.
  const auto writesToErr = [&](const std::string& task) {
    std::ifstream in(proc + "/task/" + task + "/syscall");
    long number = -1;
    std::string first, second;
    if (!(in >> number >> first >> second)) return false;
    if (number == SYS_write || number == SYS_writev || number == SYS_pwritev2) {
      return isErrPipe(std::stol(first, nullptr, 16));
    }
    if (number == SYS_poll || number == SYS_ppoll) {
      return pollsErr(std::stoul(first, nullptr, 16), std::stoul(second, nullptr, 16));
    }
    return false;
  };
  for (const auto end = std::chrono::steady_clock::now() + timeout;;) {
    if (DIR* dir = ::opendir((proc + "/task").c_str())) {
      bool found = false;
      while (const dirent* e = ::readdir(dir)) {
        if (e->d_name[0] != '.' && writesToErr(e->d_name)) found = true;
      }
      ::closedir(dir);
      if (found) return true;
    }
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

ChildProcess::~ChildProcess() {
  releaseErr();
  if (!wait(std::chrono::milliseconds(0))) {
    ::kill(pid_, SIGKILL);
    wait(std::chrono::seconds(10));
  }
  if (outThread_.joinable()) outThread_.join();
  if (errThread_.joinable()) errThread_.join();
}

void ChildProcess::drain(int fd, std::string* into) {
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::lock_guard lock(mu_);
    into->append(buf, static_cast<std::size_t>(n));
    cv_.notify_all();
  }
  ::close(fd);
}

void ChildProcess::signal(int sig) { ::kill(pid_, sig); }

std::optional<int> ChildProcess::wait(std::chrono::milliseconds timeout) {
  if (exited_) return status_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int st = 0;
    const pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      exited_ = true;
      killedBySignal_ = WIFSIGNALED(st);
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      releaseErr();
      // The output is complete once both pipes reached their end.
      if (outThread_.joinable()) outThread_.join();
      if (errThread_.joinable()) errThread_.join();
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

bool ChildProcess::waitForErr(const std::string& text, std::chrono::milliseconds timeout, int occurrences) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] {
    int found = 0;
    for (std::size_t pos = err_.find(text); pos != std::string::npos; pos = err_.find(text, pos + text.size())) {
      if (++found >= occurrences) return true;
    }
    return false;
  });
}

std::string ChildProcess::out() {
  std::lock_guard lock(mu_);
  return out_;
}

std::string ChildProcess::err() {
  std::lock_guard lock(mu_);
  return err_;
}

std::map<int, std::string> openDescriptorTargets(pid_t pid) {
  std::map<int, std::string> fds;
  const std::string dirPath = "/proc/" + std::to_string(pid) + "/fd";
  if (DIR* dir = ::opendir(dirPath.c_str())) {
    while (const dirent* e = ::readdir(dir)) {
      if (e->d_name[0] == '.') continue;
      char target[256] = {};
      const ssize_t n = ::readlink((dirPath + "/" + e->d_name).c_str(), target, sizeof target - 1);
      fds.emplace(std::atoi(e->d_name), n > 0 ? std::string(target, static_cast<std::size_t>(n)) : "?");
    }
    ::closedir(dir);
  }
  return fds;
}

int openDescriptors(pid_t pid) { return static_cast<int>(openDescriptorTargets(pid).size()); }

int openSockets(pid_t pid) {
  int n = 0;
  for (const auto& [fd, target] : openDescriptorTargets(pid)) n += target.starts_with("socket:") ? 1 : 0;
  return n;
}

namespace {
std::size_t statusKiB(pid_t pid, std::string_view field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(field)) return std::stoull(line.substr(field.size())) * 1024;
  }
  return 0;
}
}  // namespace

std::size_t residentBytes(pid_t pid) { return statusKiB(pid, "VmRSS:"); }
std::size_t peakResidentBytes(pid_t pid) { return statusKiB(pid, "VmHWM:"); }

}  // namespace qm::test
