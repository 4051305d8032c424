// qm-cipher-probe BYTES: what AES-128-GCM costs one thread on this machine,
// sealed the way a TLS 1.3 sender seals it (16 KiB records, a fresh nonce and
// a tag per record), alone and inside the least socket work a user-space TLS
// client must do for every 64 KiB it forwards. It shows how much of a client's
// user-space CPU per GiB the cipher and the system calls take by themselves
// here, with no TLS library, framing or event loop around them.
//
// Prints one line, all in user-space CPU seconds of the sealing thread per GiB
// except the last:
//   alone S  per-message S  per-record S  syscall-ns N
//     alone        records sealed from one buffer, no sockets (what `openssl speed` measures)
//     per-message  one 64 KiB recv from a loopback TCP connection, then one send of its sealed records
//     per-record   the same, with one send per record, as a TLS library's record layer writes them
//     syscall-ns   user-space time of one trivial system call, in nanoseconds
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace {

constexpr std::size_t kMessage = 64 * 1024;
constexpr std::size_t kRecord = 16 * 1024;
// Header, the inner content type and the tag.
constexpr std::size_t kRecordOverhead = 5 + 1 + 16;
constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;

[[noreturn]] void die(const char* what) {
  std::perror(what);
  std::exit(1);
}

double threadUserSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_THREAD, &u);
  return static_cast<double>(u.ru_utime.tv_sec) + static_cast<double>(u.ru_utime.tv_usec) / 1e6;
}

class Sealer {
 public:
  Sealer() : ctx_(EVP_CIPHER_CTX_new()) {
    const unsigned char key[16] = {7};
    if (ctx_ == nullptr || EVP_EncryptInit_ex(ctx_, EVP_aes_128_gcm(), nullptr, key, nullptr) != 1) die("cipher");
  }
  ~Sealer() { EVP_CIPHER_CTX_free(ctx_); }
  Sealer(const Sealer&) = delete;
  Sealer& operator=(const Sealer&) = delete;

  // Seals `n` bytes into one record at `out`; returns the record's length.
  std::size_t seal(const unsigned char* in, std::size_t n, unsigned char* out) {
    unsigned char nonce[12] = {};
    std::memcpy(nonce + 4, &seq_, sizeof seq_);
    ++seq_;
    const std::size_t body = n + 1 + 16;
    out[0] = 23;
    out[1] = 3;
    out[2] = 3;
    out[3] = static_cast<unsigned char>(body >> 8);
    out[4] = static_cast<unsigned char>(body);
    const unsigned char type = 23;
    int len = 0;
    if (EVP_EncryptInit_ex(ctx_, nullptr, nullptr, nullptr, nonce) != 1 ||
        EVP_EncryptUpdate(ctx_, nullptr, &len, out, 5) != 1 ||
        EVP_EncryptUpdate(ctx_, out + 5, &len, in, static_cast<int>(n)) != 1 ||
        EVP_EncryptUpdate(ctx_, out + 5 + n, &len, &type, 1) != 1 ||
        EVP_EncryptFinal_ex(ctx_, out + 6 + n, &len) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_GET_TAG, 16, out + 6 + n) != 1) {
      die("seal");
    }
    return 5 + body;
  }

 private:
  EVP_CIPHER_CTX* ctx_;
  std::uint64_t seq_ = 0;
};

// A connected pair of loopback TCP sockets.
struct Pair {
  int a = -1;
  int b = -1;
};

Pair loopbackPair() {
  const int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (lfd < 0 || ::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(lfd, 1) != 0 ||
      ::getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    die("listen");
  }
  Pair p;
  p.a = ::socket(AF_INET, SOCK_STREAM, 0);
  if (p.a < 0 || ::connect(p.a, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) die("connect");
  p.b = ::accept(lfd, nullptr, nullptr);
  if (p.b < 0) die("accept");
  ::close(lfd);
  return p;
}

bool sendAll(int fd, const unsigned char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

double alone(std::uint64_t bytes) {
  Sealer sealer;
  std::vector<unsigned char> in(kMessage, 'q');
  std::vector<unsigned char> out(kRecord + kRecordOverhead);
  const double start = threadUserSeconds();
  for (std::uint64_t done = 0; done < bytes; done += kMessage) {
    for (std::size_t off = 0; off < kMessage; off += kRecord) sealer.seal(in.data() + off, kRecord, out.data());
  }
  return (threadUserSeconds() - start) * kGiB / static_cast<double>(bytes);
}

// One thread feeds the input connection and another drains the output one,
// so that only the sealing thread's own time is counted.
double inSocketLoop(std::uint64_t bytes, bool sendPerRecord) {
  const Pair in = loopbackPair();
  const Pair out = loopbackPair();
  std::atomic<bool> stop{false};
  std::thread feeder([&] {
    std::vector<unsigned char> block(256 * 1024, 'q');
    while (!stop.load(std::memory_order_relaxed) && sendAll(in.a, block.data(), block.size())) {
    }
  });
  std::thread drain([&] {
    std::vector<unsigned char> block(256 * 1024);
    while (::recv(out.b, block.data(), block.size(), 0) > 0) {
    }
  });
  Sealer sealer;
  std::vector<unsigned char> message(kMessage);
  std::vector<unsigned char> sealed(kMessage / kRecord * (kRecord + kRecordOverhead));
  const double start = threadUserSeconds();
  for (std::uint64_t done = 0; done < bytes; done += kMessage) {
    std::size_t got = 0;
    while (got < kMessage) {
      const ssize_t r = ::recv(in.b, message.data() + got, kMessage - got, 0);
      if (r <= 0) die("recv");
      got += static_cast<std::size_t>(r);
    }
    std::size_t used = 0;
    for (std::size_t off = 0; off < kMessage; off += kRecord) {
      const std::size_t n = sealer.seal(message.data() + off, kRecord, sealed.data() + used);
      if (sendPerRecord) {
        if (!sendAll(out.a, sealed.data(), n)) die("send");
      } else {
        used += n;
      }
    }
    if (!sendPerRecord && !sendAll(out.a, sealed.data(), used)) die("send");
  }
  const double user = threadUserSeconds() - start;
  stop = true;
  // Ends both helpers: closing with bytes unread resets the feeder's
  // connection, and the drain reads the end of its own.
  ::close(in.b);
  ::shutdown(out.a, SHUT_WR);
  feeder.join();
  drain.join();
  for (int fd : {in.a, out.a, out.b}) ::close(fd);
  return user * kGiB / static_cast<double>(bytes);
}

double syscallUserNanos() {
  constexpr int kCalls = 1'000'000;
  const double start = threadUserSeconds();
  for (int i = 0; i < kCalls; ++i) ::syscall(SYS_getppid);
  return (threadUserSeconds() - start) * 1e9 / kCalls;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  const std::uint64_t bytes = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 0;
  if (bytes < kMessage) {
    std::fprintf(stderr, "usage: qm-cipher-probe BYTES (at least 65536)\n");
    return 2;
  }
  const double a = alone(bytes);
  const double m = inSocketLoop(bytes, false);
  const double r = inSocketLoop(bytes, true);
  std::printf("alone %.3f  per-message %.3f  per-record %.3f  syscall-ns %.0f\n", a, m, r, syscallUserNanos());
  return 0;
}
