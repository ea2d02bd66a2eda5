// Joins the user-space stack to a kernel TUN device inside a private network namespace, so that
// the kernel's own TCP/IP stack is the peer. Shared by the tests and the benchmarks.
//
// The whole program runs in the namespace: HOLLIN_USTACK_NETNS_MAIN, defined in exactly one file
// of a program, enters a new network namespace before main (while the process has one thread),
// so every thread, socket and child process of the program sees only that namespace's loopback
// and TUN device; nothing it sends can leave the machine.
//
// Addresses: the kernel side of the TUN is 192.0.2.1/24 and fd00:99::1/64, the stack is
// 192.0.2.2 and fd00:99::2. The kernel routes 198.51.100.0/24 and fd00:98::/64 into the TUN as
// well: destinations the stack does not own, for the forwarders.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/netip/netip.h"
#include "net/ustack/stack.h"
#include "support/netns_tun.h"

namespace hollin::ustack::harness {

// The namespace and the TUN device live in tests/support.
using testsupport::InNetns;
using testsupport::kForeign4;
using testsupport::kForeign6;
using testsupport::kKernel4;
using testsupport::kKernel6;
using testsupport::kStack4;
using testsupport::kStack6;
using testsupport::kTunName;
using testsupport::NetnsError;
using testsupport::Sh;
using testsupport::Tun;

// Holds packets for a fixed time before passing them on, in order: a long link.
class DelayLine {
 public:
  DelayLine(std::chrono::microseconds d, std::function<void(std::span<const uint8_t>)> sink)
      : d_(d), sink_(std::move(sink)), th_([this] { Run(); }) {}
  ~DelayLine() {
    {
      std::lock_guard<std::mutex> l(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    th_.join();
  }
  void Push(std::span<const uint8_t> p) {
    {
      std::lock_guard<std::mutex> l(mu_);
      q_.push_back({std::chrono::steady_clock::now() + d_, {p.begin(), p.end()}});
    }
    cv_.notify_one();
  }

 private:
  void Run() {
    std::unique_lock<std::mutex> l(mu_);
    while (!stop_) {
      if (q_.empty()) {
        cv_.wait(l);
        continue;
      }
      auto due = q_.front().due;
      if (std::chrono::steady_clock::now() < due) {
        cv_.wait_until(l, due);
        continue;
      }
      auto item = std::move(q_.front());
      q_.pop_front();
      l.unlock();
      sink_(item.bytes);
      l.lock();
    }
  }
  struct Item {
    std::chrono::steady_clock::time_point due;
    std::vector<uint8_t> bytes;
  };
  std::chrono::microseconds d_;
  std::function<void(std::span<const uint8_t>)> sink_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Item> q_;
  bool stop_ = false;
  std::thread th_;
};

// A Stack attached to the TUN: what the kernel routes into the TUN is injected into the stack,
// what the stack sends is written to the TUN. With a delay, each direction waits half of it.
class TunStack {
 public:
  struct Config {
    std::chrono::microseconds rtt{0};
    bool addAddresses = true;  // kStack4, kStack6 and routes to the kernel side and beyond
    uint32_t mtu = 1280;
  };

  static std::unique_ptr<TunStack> Open(std::string* why) { return Open(Config{}, why); }
  static std::unique_ptr<TunStack> Open(Config cfg, std::string* why) {
    Tun* tun = Tun::Get(why);
    if (!tun) return nullptr;
    auto ts = std::unique_ptr<TunStack>(new TunStack(tun->fd(), cfg));
    Options o;
    o.mtu = cfg.mtu;
    int fd = tun->fd();
    if (cfg.rtt.count() > 0) {
      ts->toKernel_ = std::make_unique<DelayLine>(cfg.rtt / 2, [fd](std::span<const uint8_t> p) {
        (void)!write(fd, p.data(), p.size());
      });
      ts->toStack_ = std::make_unique<DelayLine>(cfg.rtt / 2, [t = ts.get()](auto p) {
        t->stack->InjectInbound(p);
      });
      o.output = [t = ts.get()](std::span<const uint8_t> p) { t->toKernel_->Push(p); };
    } else {
      o.output = [fd](std::span<const uint8_t> p) { (void)!write(fd, p.data(), p.size()); };
    }
    auto st = Stack::Open(std::move(o));
    if (!st.ok()) {
      *why = st.err().Message();
      return nullptr;
    }
    ts->stack = std::move(*st);
    if (cfg.addAddresses) {
      for (Error e : {ts->stack->AddAddress(netip::PrefixFrom(kStack4, 32)),
                      ts->stack->AddAddress(netip::PrefixFrom(kStack6, 128)),
                      ts->stack->AddRoute(netip::MustParsePrefix("192.0.2.0/24")),
                      ts->stack->AddRoute(netip::MustParsePrefix("fd00:99::/64"))}) {
        if (e) {
          *why = e.Message();
          return nullptr;
        }
      }
    }
    ts->Start();
    return ts;
  }

  ~TunStack() {
    // The stack's last resets still go to the TUN; then the reader stops.
    if (stack) stack->Close();
    uint64_t one = 1;
    (void)!write(stop_, &one, sizeof one);
    if (reader_.joinable()) reader_.join();
    toStack_.reset();
    toKernel_.reset();
    stack.reset();
    close(stop_);
  }

  std::unique_ptr<Stack> stack;

 private:
  TunStack(int fd, Config cfg) : fd_(fd), cfg_(cfg), stop_(eventfd(0, EFD_CLOEXEC)) {}

  void Start() {
    // Packets the kernel queued while no stack was attached belong to earlier tests.
    std::vector<uint8_t> buf(65536);
    pollfd drain{fd_, POLLIN, 0};
    while (poll(&drain, 1, 0) == 1) (void)!read(fd_, buf.data(), buf.size());
    reader_ = std::thread([this] {
      // Reads what the kernel has queued, up to a batch, and injects it under one lock, as the
      // node's TUN wrapper does.
      constexpr size_t kBatch = 64;
      std::vector<std::vector<uint8_t>> bufs(kBatch, std::vector<uint8_t>(65536));
      std::vector<std::span<const uint8_t>> batch;
      pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_, POLLIN, 0}};
      for (;;) {
        if (poll(fds, 2, -1) < 0) continue;
        if (fds[1].revents) return;
        batch.clear();
        for (size_t i = 0; i < kBatch; i++) {
          ssize_t n = read(fd_, bufs[i].data(), bufs[i].size());
          if (n <= 0) break;
          batch.emplace_back(bufs[i].data(), size_t(n));
        }
        if (toStack_) {
          for (auto p : batch) toStack_->Push(p);
        } else {
          stack->InjectInbound(std::span<const std::span<const uint8_t>>(batch));
        }
      }
    });
  }

  int fd_;
  Config cfg_;
  int stop_;
  std::unique_ptr<DelayLine> toKernel_, toStack_;
  std::thread reader_;
};

// ---- kernel-side sockets ----

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = o.fd_;
      o.fd_ = -1;
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

inline sockaddr_storage ToSockaddr(netip::AddrPort ap, socklen_t* len) {
  sockaddr_storage ss{};
  if (ap.Addr().Is4()) {
    auto* s = reinterpret_cast<sockaddr_in*>(&ss);
    s->sin_family = AF_INET;
    s->sin_port = htons(ap.Port());
    auto b = ap.Addr().As4();
    std::memcpy(&s->sin_addr, b.data(), 4);
    *len = sizeof(sockaddr_in);
  } else {
    auto* s = reinterpret_cast<sockaddr_in6*>(&ss);
    s->sin6_family = AF_INET6;
    s->sin6_port = htons(ap.Port());
    auto b = ap.Addr().As16();
    std::memcpy(&s->sin6_addr, b.data(), 16);
    *len = sizeof(sockaddr_in6);
  }
  return ss;
}

inline netip::AddrPort FromSockaddr(const sockaddr_storage& ss) {
  if (ss.ss_family == AF_INET) {
    const auto* s = reinterpret_cast<const sockaddr_in*>(&ss);
    std::array<uint8_t, 4> b;
    std::memcpy(b.data(), &s->sin_addr, 4);
    return netip::AddrPortFrom(netip::AddrFrom4(b), ntohs(s->sin_port));
  }
  const auto* s = reinterpret_cast<const sockaddr_in6*>(&ss);
  std::array<uint8_t, 16> b;
  std::memcpy(b.data(), &s->sin6_addr, 16);
  return netip::AddrPortFrom(netip::AddrFrom16(b).Unmap(), ntohs(s->sin6_port));
}

inline netip::AddrPort LocalOf(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  return FromSockaddr(ss);
}

inline void SetTimeouts(int fd, int ms) {
  timeval tv{ms / 1000, (ms % 1000) * 1000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// A TCP connection from the kernel; errno in *err on failure (fd invalid).
inline Fd KernelConnect(netip::AddrPort to, int* err, int timeoutMs = 10000) {
  socklen_t len;
  auto ss = ToSockaddr(to, &len);
  Fd fd(socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  SetTimeouts(fd.get(), timeoutMs);
  if (connect(fd.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    *err = errno;
    return Fd();
  }
  *err = 0;
  return fd;
}

inline Fd KernelListen(netip::AddrPort at, int type = SOCK_STREAM) {
  socklen_t len;
  auto ss = ToSockaddr(at, &len);
  Fd fd(socket(ss.ss_family, type | SOCK_CLOEXEC, 0));
  int one = 1;
  setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (bind(fd.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0) return Fd();
  if (type == SOCK_STREAM && listen(fd.get(), 512) != 0) return Fd();
  SetTimeouts(fd.get(), 10000);
  return fd;
}

inline bool SendAll(int fd, std::span<const uint8_t> b) {
  while (!b.empty()) {
    ssize_t n = send(fd, b.data(), b.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    b = b.subspan(size_t(n));
  }
  return true;
}

// Reads until EOF (or error); the bytes.
inline std::vector<uint8_t> RecvAll(int fd, size_t limit = size_t(1) << 30) {
  std::vector<uint8_t> out;
  std::vector<uint8_t> b(65536);
  while (out.size() < limit) {
    ssize_t n = recv(fd, b.data(), b.size(), 0);
    if (n <= 0) break;
    out.insert(out.end(), b.begin(), b.begin() + n);
  }
  return out;
}

inline std::vector<uint8_t> Pattern(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  uint32_t x = seed * 2654435761u + 1;
  for (auto& c : v) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = uint8_t(x);
  }
  return v;
}

}  // namespace hollin::ustack::harness
