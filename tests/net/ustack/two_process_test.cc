// Two stacks, each in a process of its own (the stack is one per process), joined by a packet
// pipe: the test program runs itself again as the peer, which serves TCP and UDP echo.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <cstdlib>
#include <future>
#include <thread>

#include "base/clock.h"
#include "base/context.h"
#include "base/net/errors.h"
#include "net/ustack/harness.h"
#include "net/ustack/stack.h"

extern char** environ;

namespace hollin::ustack {
namespace {

using namespace std::chrono_literals;

constexpr const char* kPeerEnv = "HOLLIN_USTACK_PEER_FD";
const netip::Addr kParent = netip::MustParseAddr("10.77.0.1");
const netip::Addr kPeer = netip::MustParseAddr("10.77.0.2");
const netip::Addr kParent6 = netip::MustParseAddr("fd00:77::1");
const netip::Addr kPeer6 = netip::MustParseAddr("fd00:77::2");

// One end of the packet pipe joined to a stack of this process.
class PipeStack {
 public:
  PipeStack(int fd, netip::Addr a4, netip::Addr a6)
      : fd_(fd),
        // Both ends write with blocking sends: without a queue of their own, two readers that
        // each wait for the other's buffer would block each other.
        writer_(std::chrono::microseconds(0), [fd](std::span<const uint8_t> p) {
          (void)send(fd, p.data(), p.size(), MSG_NOSIGNAL);
        }) {
    Options o;
    o.output = [this](std::span<const uint8_t> p) { writer_.Push(p); };
    auto s = Stack::Open(std::move(o));
    if (!s.ok()) return;
    stack = std::move(*s);
    EXPECT_FALSE(stack->AddAddress(netip::PrefixFrom(a4, 24)));
    EXPECT_FALSE(stack->AddAddress(netip::PrefixFrom(a6, 64)));
    EXPECT_FALSE(stack->AddRoute(netip::MustParsePrefix("10.77.0.0/24")));
    EXPECT_FALSE(stack->AddRoute(netip::MustParsePrefix("fd00:77::/64")));
    reader_ = std::thread([this] {
      std::vector<uint8_t> b(65536);
      for (;;) {
        ssize_t n = recv(fd_, b.data(), b.size(), 0);
        if (n <= 0) return;  // the other side is gone
        stack->InjectInbound(std::span<const uint8_t>(b.data(), size_t(n)));
      }
    });
  }
  ~PipeStack() {
    if (stack) stack->Close();
    shutdown(fd_, SHUT_RDWR);
    if (reader_.joinable()) reader_.join();
  }
  void Wait() { reader_.join(); }
  std::unique_ptr<Stack> stack;

 private:
  int fd_;
  harness::DelayLine writer_;
  std::thread reader_;
};

// The peer process: echoes TCP and UDP on port 7 until the pipe closes, then exits. It writes a
// byte to ready once it serves.
[[noreturn]] void RunPeer(int fd, int ready) {
  PipeStack ps(fd, kPeer, kPeer6);
  if (!ps.stack) _exit(2);
  std::vector<std::thread> workers;
  auto ln = ps.stack->ListenTcp(netip::AddrPortFrom(netip::Addr(), 7));
  auto udp = ps.stack->ListenUdp(netip::AddrPortFrom(netip::Addr(), 7));
  if (!ln.ok() || !udp.ok()) _exit(3);
  if (write(ready, "r", 1) != 1) _exit(4);
  close(ready);
  workers.emplace_back([ln = *ln, &workers] {
    std::vector<std::thread> conns;
    for (;;) {
      auto c = ln->AcceptTcp();
      if (!c.ok()) break;
      conns.emplace_back([c = *c] {
        std::vector<uint8_t> b(65536);
        for (;;) {
          auto n = c->Read(b);
          if (!n.ok()) break;
          if (!c->Write(std::span<const uint8_t>(b.data(), *n)).ok()) return;
        }
        EXPECT_FALSE(c->CloseWrite());
      });
    }
    for (auto& t : conns) t.join();
  });
  workers.emplace_back([u = *udp] {
    std::vector<uint8_t> b(65536);
    for (;;) {
      auto r = u->ReadFromAddrPort(b);
      if (!r.ok()) return;
      (void)u->WriteToAddrPort(std::span<const uint8_t>(b.data(), r->first), r->second);
    }
  });
  ps.Wait();
  (void)(*ln)->Close();
  (void)(*udp)->Close();
  for (auto& t : workers) t.join();
  _exit(0);
}

// The peer starts once the program is fully initialised, before any test runs.
class PeerEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    int fd = -1, ready = -1;
    if (const char* v = getenv(kPeerEnv); v && sscanf(v, "%d,%d", &fd, &ready) == 2) {
      RunPeer(fd, ready);
    }
  }
};
[[maybe_unused]] ::testing::Environment* const kPeerEnvironment =
    ::testing::AddGlobalTestEnvironment(new PeerEnvironment);

TEST(UstackTwoProcess, TcpAndUdpAcrossAPacketPipe) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv), 0);
  int readyPipe[2];
  ASSERT_EQ(pipe2(readyPipe, O_CLOEXEC), 0);
  // The child keeps these two across exec.
  int childFd = dup(sv[1]);
  int childReady = dup(readyPipe[1]);
  ASSERT_GE(childFd, 0);
  ASSERT_GE(childReady, 0);
  std::string env = std::string(kPeerEnv) + "=" + std::to_string(childFd) + "," +
                    std::to_string(childReady);
  std::vector<char*> envp;
  for (char** e = environ; *e; e++) envp.push_back(*e);
  envp.push_back(env.data());
  envp.push_back(nullptr);
  char self[] = "/proc/self/exe";
  char* argv[] = {self, nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv, envp.data()), 0);
  close(childFd);
  close(childReady);
  close(sv[1]);
  close(readyPipe[1]);
  char r = 0;
  ASSERT_EQ(read(readyPipe[0], &r, 1), 1) << "the peer did not start";
  close(readyPipe[0]);
  {
    PipeStack ps(sv[0], kParent, kParent6);
    ASSERT_TRUE(ps.stack);
    for (auto peer : {kPeer, kPeer6}) {
      SCOPED_TRACE(peer.String());
      auto [ctx, cancel] = WithTimeout(Background(), 20s);
      auto c = ps.stack->DialTcp(ctx, {}, netip::AddrPortFrom(peer, 7));
      cancel();
      ASSERT_TRUE(c.ok()) << c.err().Message();
      auto data = harness::Pattern(2 << 20, 11);
      auto echoed = std::async(std::launch::async, [c = *c, n = data.size()] {
        std::vector<uint8_t> got, b(65536);
        EXPECT_FALSE(c->SetReadDeadline(Now().Add(30s)));
        for (;;) {
          auto r = c->Read(b);
          if (!r.ok()) break;
          got.insert(got.end(), b.begin(), b.begin() + *r);
        }
        return got;
      });
      ASSERT_TRUE((*c)->Write(data).ok());
      EXPECT_FALSE((*c)->CloseWrite());
      auto got = echoed.get();
      EXPECT_EQ(got.size(), data.size());
      EXPECT_TRUE(got == data);

      auto u = ps.stack->DialUdp({}, netip::AddrPortFrom(peer, 7));
      ASSERT_TRUE(u.ok()) << u.err().Message();
      EXPECT_FALSE((*u)->SetReadDeadline(Now().Add(20s)));
      for (size_t size : {1, 1200, 4000, 30000}) {  // the larger ones go as fragments
        SCOPED_TRACE(size);
        auto d = harness::Pattern(size, uint32_t(size));
        ASSERT_TRUE((*u)->Write(d).ok());
        std::vector<uint8_t> b(65536);
        auto n = (*u)->Read(b);
        ASSERT_TRUE(n.ok()) << n.err().Message();
        EXPECT_TRUE(std::vector<uint8_t>(b.begin(), b.begin() + *n) == d) << size;
      }
    }
  }  // closing the pipe ends the peer
  close(sv[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace hollin::ustack
