// qm-loadgen: the backends and local applications of the benchmark suite.
// Blocking sockets, large buffers and no per-byte work, so that no figure
// measures this program.
//
//   serve sink|source|echo PORT [--bytes N] [--tls CERTDIR]   one line per connection on stdout
//   send PORT BYTES | recv PORT BYTES                        prints seconds
//   rtt PORT COUNT                                           prints median and p99 in microseconds
//   stream PORT SECONDS                                      sends and reads at once through an echo; prints MB/s
//   setup PORT COUNT                                         COUNT connections at once, one byte echoed on each
//   first PORT COUNT                                         COUNT connections at once, one byte echoed on each;
//                                                            prints the median and the largest time in ms from
//                                                            a connection's connect to its echoed byte
//   hold PORT COUNT [--exchange BYTES]                       opens COUNT connections, then waits for stdin to end
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
// Every read and write loop here moves at most this many bytes per system call, and each serving
// thread holds one buffer of this size.
constexpr std::size_t kBufferSize = 256 * 1024;

// Uses the steady clock, so a wall-clock change during a run cannot skew a timing.
double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

[[noreturn]] void die(const char* what) {
  std::perror(what);
  std::exit(1);
}

// Lifts the soft descriptor limit to the hard one so that setup, first and hold can keep thousands
// of sockets open at once; if either call fails, the limit stays as it was.
void raiseFileLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0) {
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }
}

// The port is cut to 16 bits, so 65537 would become port 1.
sockaddr_in loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  return addr;
}

void noDelay(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Exits the whole program on any failure, so callers never get -1. TCP_NODELAY lets the one-byte
// and 64-byte probes leave at once instead of waiting on Nagle's algorithm.
int dial(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) die("socket");
  const sockaddr_in addr = loopback(port);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) die("connect");
  noDelay(fd);
  return fd;
}

// A plain or TLS connection of a server.
struct Conn {
  // Always set; ssl stays null for a plain connection, and then every call goes straight to fd.
  int fd = -1;
  SSL* ssl = nullptr;

  // Returns the bytes read, 0 at the end (plain EOF or a TLS close_notify) and -1 on any other
  // error. SSL_read takes an int, so each request is capped at 1 GiB.
  long readSome(char* buf, std::size_t n) {
    if (ssl == nullptr) return ::read(fd, buf, n);
    const int r = SSL_read(ssl, buf, static_cast<int>(std::min<std::size_t>(n, 1 << 30)));
    return r > 0 ? r : (SSL_get_error(ssl, r) == SSL_ERROR_ZERO_RETURN ? 0 : -1);
  }
  // Loops until all n bytes are out; the SSL path casts n to int, and callers pass at most
  // kBufferSize.
  bool writeAll(const char* buf, std::size_t n) {
    while (n > 0) {
      const long w = ssl == nullptr ? ::write(fd, buf, n) : SSL_write(ssl, buf, static_cast<int>(n));
      if (w <= 0) return false;
      buf += w;
      n -= static_cast<std::size_t>(w);
    }
    return true;
  }
  // Sends this side's close_notify without waiting for the peer's, frees the SSL object, then
  // closes the descriptor; the shared context is never freed.
  void close() {
    if (ssl != nullptr) {
      SSL_shutdown(ssl);
      SSL_free(ssl);
    }
    ::close(fd);
  }
};

// Returns false on an error or an early end without saying how much went out; the callers either
// die or treat it as the end.
bool writeAllFd(int fd, const char* buf, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, buf, n);
    if (w <= 0) return false;
    buf += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

bool readExactlyFd(int fd, char* buf, std::size_t n) {
  while (n > 0) {
    const ssize_t r = ::read(fd, buf, n);
    if (r <= 0) return false;
    buf += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

// A TLS context is built only when --tls gave a directory; bytes is read only by the source mode.
int serve(std::string_view mode, int port, std::uint64_t bytes, const std::string& certDir) {
  SSL_CTX* ctx = nullptr;
  if (!certDir.empty()) {
    ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_set_ciphersuites(ctx, "TLS_AES_128_GCM_SHA256");
    SSL_CTX_set_options(ctx, SSL_OP_CIPHER_SERVER_PREFERENCE);
    if (SSL_CTX_use_certificate_chain_file(ctx, (certDir + "/cert.pem").c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, (certDir + "/key.pem").c_str(), SSL_FILETYPE_PEM) != 1) {
      std::fprintf(stderr, "qm-loadgen: cannot load the certificate\n");
      return 1;
    }
  }
  const int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  const sockaddr_in addr = loopback(port);
  // The deep backlog lets the connect bursts from setup and first queue instead of being refused.
  if (::bind(lfd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::listen(lfd, 4096) != 0) {
    die("listen");
  }
  std::printf("listening\n");
  std::fflush(stdout);
  for (;;) {
    const int fd = ::accept(lfd, nullptr, nullptr);
    if (fd < 0) continue;
    noDelay(fd);
    // Captures ctx, fd, mode and bytes by copy; mode views argv, which lives as long as the
    // process.
    std::thread([=] {
      Conn c{fd, nullptr};
      if (ctx != nullptr) {
        c.ssl = SSL_new(ctx);
        SSL_set_fd(c.ssl, fd);
        if (SSL_accept(c.ssl) != 1) {
          c.close();
          return;
        }
      }
      std::vector<char> buf(kBufferSize, 'q');
      const auto start = Clock::now();
      std::uint64_t moved = 0;
      // A source writes bytes and then closes, so bytes of 0 reports 0 at once. Any mode but
      // source reads until the peer ends or an error, and only echo writes each chunk back as it
      // arrives.
      if (mode == "source") {
        while (moved < bytes) {
          const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(bytes - moved, buf.size()));
          if (!c.writeAll(buf.data(), n)) break;
          moved += n;
        }
      } else {
        for (;;) {
          const long n = c.readSome(buf.data(), buf.size());
          if (n <= 0) break;
          moved += static_cast<std::uint64_t>(n);
          if (mode == "echo" && !c.writeAll(buf.data(), static_cast<std::size_t>(n))) break;
        }
      }
      const double secs = secondsSince(start);
      // The protocol line is printed just for a TLS sink, before its count line.
      if (c.ssl != nullptr && mode == "sink") std::printf("tls %s %s\n", SSL_get_version(c.ssl), SSL_get_cipher(c.ssl));
      std::printf("%s %llu %.6f\n", std::string(mode).c_str(), static_cast<unsigned long long>(moved), secs);
      std::fflush(stdout);
      c.close();
    }).detach();
  }
}

// Times only the writes, not the connect.
int send(int port, std::uint64_t bytes) {
  const int fd = dial(port);
  std::vector<char> buf(kBufferSize, 'u');
  const auto start = Clock::now();
  for (std::uint64_t sent = 0; sent < bytes;) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(bytes - sent, buf.size()));
    if (!writeAllFd(fd, buf.data(), n)) die("write");
    sent += n;
  }
  std::printf("%.6f\n", secondsSince(start));
  ::close(fd);
  return 0;
}

// Stops at the end of the stream or once at least bytes have arrived; exits with 1 when the count
// differs from bytes in either direction.
int recv(int port, std::uint64_t bytes) {
  const int fd = dial(port);
  std::vector<char> buf(kBufferSize);
  const auto start = Clock::now();
  std::uint64_t got = 0;
  while (got < bytes) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n <= 0) break;
    got += static_cast<std::uint64_t>(n);
  }
  std::printf("%.6f %llu\n", secondsSince(start), static_cast<unsigned long long>(got));
  ::close(fd);
  return got == bytes ? 0 : 1;
}

int rtt(int port, int count) {
  const int fd = dial(port);
  char msg[64];
  std::memset(msg, 'r', sizeof msg);
  std::vector<double> micros;
  micros.reserve(static_cast<std::size_t>(count));
  // Each round trip writes 64 bytes and reads 64 back into the same buffer. Of count+100 trips,
  // the first 100 are dropped.
  for (int i = 0; i < count + 100; ++i) {
    const auto start = Clock::now();
    if (!writeAllFd(fd, msg, sizeof msg) || !readExactlyFd(fd, msg, sizeof msg)) die("round trip");
    if (i >= 100) micros.push_back(secondsSince(start) * 1e6);  // the first ones warm up
  }
  std::sort(micros.begin(), micros.end());
  // With count 1000, the median is micros[500] and the p99 is micros[990] of the sorted times.
  std::printf("%.2f %.2f\n", micros[micros.size() / 2], micros[micros.size() * 99 / 100]);
  ::close(fd);
  return 0;
}

// Sends and reads at once for the given seconds, through an echo: a busy
// tunnel beside the one being measured. Prints MB/s read.
int stream(int port, double seconds) {
  const int fd = dial(port);
  // The writer shares fd with the reading loop and runs until a write fails.
  std::thread writer([fd] {
    std::vector<char> buf(kBufferSize, 's');
    while (writeAllFd(fd, buf.data(), buf.size())) {
    }
  });
  std::vector<char> buf(kBufferSize);
  std::uint64_t got = 0;
  const auto start = Clock::now();
  while (secondsSince(start) < seconds) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n <= 0) die("stream read");
    got += static_cast<std::uint64_t>(n);
  }
  const double secs = secondsSince(start);
  ::shutdown(fd, SHUT_RDWR);  // ends the writer's blocked write
  writer.join();
  ::close(fd);
  // Uses decimal megabytes: 2e9 bytes in 2 s prints 1000.0.
  std::printf("%.1f\n", static_cast<double>(got) / secs / 1e6);
  return 0;
}

// Every connection at once, then one byte echoed through each: a tunnel counts once it carries data.
int setup(int port, int count) {
  // All dials finish before any byte is written, so the time covers every connect plus every first
  // echo. Write results are ignored; a failed write shows up as a failed echo read.
  std::vector<int> fds;
  const auto start = Clock::now();
  for (int i = 0; i < count; ++i) fds.push_back(dial(port));
  for (int fd : fds) writeAllFd(fd, "s", 1);
  for (int fd : fds) {
    char c;
    if (!readExactlyFd(fd, &c, 1)) die("setup echo");
  }
  std::printf("%.6f\n", secondsSince(start));
  for (int fd : fds) ::close(fd);
  return 0;
}

int first(int port, int count) {
  std::vector<int> fds;
  std::vector<Clock::time_point> started;
  // Each connection's clock starts just before its own connect, and its byte goes out at once, so
  // its echo can overlap the later connects.
  for (int i = 0; i < count; ++i) {
    started.push_back(Clock::now());
    fds.push_back(dial(port));
    writeAllFd(fds.back(), "f", 1);
  }
  std::vector<pollfd> waiting;
  for (int fd : fds) waiting.push_back({fd, POLLIN, 0});
  std::vector<double> millis(fds.size(), -1);
  for (std::size_t left = fds.size(); left > 0;) {
    // Waits with no timeout. Every descriptor ready in one wake shares the same now, so a time
    // includes the delay until poll returned.
    if (::poll(waiting.data(), waiting.size(), -1) < 0) die("poll");
    const auto now = Clock::now();
    for (std::size_t i = 0; i < waiting.size(); ++i) {
      if (waiting[i].fd < 0 || waiting[i].revents == 0) continue;
      char c;
      // A hang-up or error event also lands here; the read then does not return 1 and the program
      // exits.
      if (::read(waiting[i].fd, &c, 1) != 1) die("first echo");
      millis[i] = std::chrono::duration<double, std::milli>(now - started[i]).count();
      waiting[i].fd = -1;  // poll skips it from now on
      --left;
    }
  }
  std::sort(millis.begin(), millis.end());
  // After sorting, count 5 puts the median at index 2; back() is the slowest.
  std::printf("%.3f %.3f\n", millis[millis.size() / 2], millis.back());
  for (int fd : fds) ::close(fd);
  return 0;
}

int hold(int port, int count, std::size_t exchange) {
  std::vector<int> fds;
  // Holds at least one byte, so the buffer exists even without an exchange.
  std::vector<char> buf(std::max<std::size_t>(exchange, 1), 'h');
  for (int i = 0; i < count; ++i) {
    fds.push_back(dial(port));
    // With an exchange, each connection echoes its bytes before the next one is dialed, so every
    // held connection has carried data.
    if (exchange > 0 &&
        (!writeAllFd(fds.back(), buf.data(), exchange) || !readExactlyFd(fds.back(), buf.data(), exchange))) {
      die("exchange");
    }
  }
  std::printf("holding %d\n", count);
  std::fflush(stdout);
  char c;
  // Blocks until stdin ends, keeping every connection open until the caller closes it.
  while (::read(0, &c, 1) > 0) {
  }
  for (int fd : fds) ::close(fd);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  raiseFileLimit();
  std::signal(SIGPIPE, SIG_IGN);
  if (argc < 3) {
    std::fprintf(stderr, "usage: see the head of bench/loadgen.cpp\n");
    return 2;
  }
  const std::string_view cmd = argv[1];
  // A missing argument, or one that is not a number, reads as 0.
  const auto arg = [&](int i) { return i < argc ? std::strtoull(argv[i], nullptr, 10) : 0ULL; };
  // Searches every argument after the program name, positional ones included, and returns the word
  // after the first match. It returns empty when the name is absent, which callers treat as unset.
  const auto option = [&](std::string_view name) -> std::string {
    for (int i = 1; i + 1 < argc; ++i) {
      if (argv[i] == name) return argv[i + 1];
    }
    return "";
  };
  if (cmd == "serve" && argc >= 4) {
    const std::string bytes = option("--bytes");
    // argv[2] is the mode name, and only serve reads it.
    return serve(argv[2], static_cast<int>(arg(3)), bytes.empty() ? 0 : std::strtoull(bytes.c_str(), nullptr, 10),
                 option("--tls"));
  }
  if (cmd == "send") return send(static_cast<int>(arg(2)), arg(3));
  if (cmd == "recv") return recv(static_cast<int>(arg(2)), arg(3));
  if (cmd == "rtt") return rtt(static_cast<int>(arg(2)), static_cast<int>(arg(3)));
  // Seconds are parsed as a double, so fractional durations work.
  if (cmd == "stream") return stream(static_cast<int>(arg(2)), std::strtod(argv[3], nullptr));
  if (cmd == "setup") return setup(static_cast<int>(arg(2)), static_cast<int>(arg(3)));
  if (cmd == "first") return first(static_cast<int>(arg(2)), static_cast<int>(arg(3)));
  if (cmd == "hold") {
    const std::string exchange = option("--exchange");
    return hold(static_cast<int>(arg(2)), static_cast<int>(arg(3)),
                exchange.empty() ? 0 : static_cast<std::size_t>(std::strtoull(exchange.c_str(), nullptr, 10)));
  }
  std::fprintf(stderr, "qm-loadgen: unknown command\n");
  return 2;
}
