// Batched UDP against the plain system calls, over loopback: 128 datagrams of 1,280 bytes a batch.
// The receiver is drained by a thread of its own; the sending figures count datagrams handed to the
// kernel. Allocations are counted by a replaced operator new ("allocs/op" must read 0).
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/net/sock.h"
#include "control/controlknobs/controlknobs.h"
#include "net/batching/batching.h"
#include "net/sockopts/sockopts.h"
#include "support/alloc.h"

namespace hollin::batching {
namespace {

constexpr size_t kDatagram = 1280;
constexpr size_t kBatch = 128;
constexpr size_t kHeadroom = 16;

// A batching socket on 127.0.0.1, with or without segmentation (send) and coalescing (receive)
// offload.
std::shared_ptr<Conn> Batching(bool offload) {
  auto u = net::ListenUDP("udp4", netip::MustParseAddrPort("127.0.0.1:0"));
  if (!u.ok()) return nullptr;
  static controlknobs::Knobs none;
  none.DisableUDPGSO.store(true);
  none.DisableUDPGRO.store(true);
  return std::dynamic_pointer_cast<Conn>(
      TryUpgradeToConn(sockopts::FromUDPConn(*u), "udp4", "", offload ? nullptr : &none));
}

// A plain socket on 127.0.0.1 with a large receive buffer.
struct Plain {
  int fd = -1;
  uint16_t port = 0;
  Plain() {
    fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    (void)::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t l = sizeof a;
    (void)::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
    port = ntohs(a.sin_port);
    int big = 8 << 20;
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
    (void)::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &big, sizeof big);
  }
  ~Plain() { ::close(fd); }
  Plain(const Plain&) = delete;
  Plain& operator=(const Plain&) = delete;
  sockaddr_in Sockaddr() const {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
  }
  netip::AddrPort Addr() const { return netip::AddrPortFrom(netip::MustParseAddr("127.0.0.1"), port); }
};

// Reads fd until stopped, so the sender never meets a full queue it did not make itself.
class Drain {
 public:
  explicit Drain(int fd) : t_([this, fd] {
      std::vector<uint8_t> buf(65536);
      pollfd p{fd, POLLIN, 0};
      while (!stop_.load(std::memory_order_relaxed)) {
        if (::poll(&p, 1, 20) <= 0) continue;
        while (::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT) > 0) {
        }
      }
    }) {}
  ~Drain() {
    stop_.store(true);
    t_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread t_;
};

std::vector<std::vector<uint8_t>> Payloads() {
  return std::vector<std::vector<uint8_t>>(kBatch, std::vector<uint8_t>(kHeadroom + kDatagram, 0x5a));
}

void BM_SendtoLoop(benchmark::State& state) {
  Plain rx, tx;
  Drain d(rx.fd);
  auto payloads = Payloads();
  const sockaddr_in to = rx.Sockaddr();
  benchsupport::AllocCounter allocs(state);
  for (auto _ : state) {
    for (auto& p : payloads) {
      benchmark::DoNotOptimize(::sendto(tx.fd, p.data() + kHeadroom, kDatagram, 0,
                                        reinterpret_cast<const sockaddr*>(&to), sizeof to));
    }
  }
  state.SetItemsProcessed(int64_t(state.iterations() * kBatch));
}
BENCHMARK(BM_SendtoLoop)->UseRealTime();

void BM_WriteBatchTo(benchmark::State& state) {
  const bool gso = state.range(0) != 0;
  Plain rx;
  Drain d(rx.fd);
  auto c = Batching(gso);
  if (!c) {
    state.SkipWithError("no batching socket");
    return;
  }
  auto payloads = Payloads();
  std::vector<std::span<uint8_t>> buffs;
  for (auto& p : payloads) buffs.emplace_back(p);
  const netip::AddrPort to = rx.Addr();
  const packet::GeneveHeader none{};
  // Warm the socket's pool of message batches.
  (void)c->WriteBatchTo(buffs, to, none, kHeadroom);
  benchsupport::AllocCounter allocs(state);
  for (auto _ : state) {
    Error err = c->WriteBatchTo(buffs, to, none, kHeadroom);
    if (err) {
      state.SkipWithError(err.Message().c_str());
      break;
    }
  }
  state.SetItemsProcessed(int64_t(state.iterations() * kBatch));
  state.SetLabel(gso ? "GSO" : "no GSO");
  (void)c->Close();
}
BENCHMARK(BM_WriteBatchTo)->Arg(1)->Arg(0)->UseRealTime();

// Receives: before each timed read the sender (untimed) queues a batch of datagrams; the loop
// takes them with one recvfrom each, the batch call with as few calls as it needs.
void fill(int txfd, uint16_t port) {
  static const std::vector<uint8_t> p(kDatagram, 0x5a);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(port);
  for (size_t i = 0; i < kBatch; ++i) {
    (void)::sendto(txfd, p.data(), p.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }
}

// The same datagrams as a peer with send offload puts them on the wire: segmented sends of as many
// 1,280-byte datagrams as fit in one UDP payload. A plain receiver still gets them one by one.
void fillSegmented(int txfd, uint16_t port) {
  constexpr size_t kPerSend = 65507 / kDatagram;
  static const std::vector<uint8_t> p(kPerSend * kDatagram, 0x5a);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(port);
  for (size_t sent = 0; sent < kBatch;) {
    const size_t n = std::min(kPerSend, kBatch - sent);
    iovec iov{const_cast<uint8_t*>(p.data()), n * kDatagram};
    alignas(cmsghdr) char ctl[CMSG_SPACE(sizeof(uint16_t))] = {};
    msghdr m{};
    m.msg_name = &to;
    m.msg_namelen = sizeof to;
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = ctl;
    m.msg_controllen = sizeof ctl;
    cmsghdr* c = CMSG_FIRSTHDR(&m);
    c->cmsg_level = SOL_UDP;
    c->cmsg_type = UDP_SEGMENT;
    c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
    const uint16_t seg = kDatagram;
    std::memcpy(CMSG_DATA(c), &seg, sizeof seg);
    if (::sendmsg(txfd, &m, 0) < 0) return;
    sent += n;
  }
}

void BM_RecvfromLoop(benchmark::State& state) {
  const bool segmented = state.range(0) != 0;
  Plain rx, tx;
  std::vector<uint8_t> buf(65536);
  benchsupport::AllocCounter allocs(state);
  for (auto _ : state) {
    state.PauseTiming();
    segmented ? fillSegmented(tx.fd, rx.port) : fill(tx.fd, rx.port);
    state.ResumeTiming();
    for (size_t i = 0; i < kBatch; ++i) {
      sockaddr_storage from;
      socklen_t fl = sizeof from;
      benchmark::DoNotOptimize(
          ::recvfrom(rx.fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &fl));
    }
  }
  state.SetItemsProcessed(int64_t(state.iterations() * kBatch));
  state.SetLabel(segmented ? "segmenting sender" : "");
}
BENCHMARK(BM_RecvfromLoop)->Arg(0)->Arg(1);

// With receive offload a message may carry 64 coalesced segments, so a call takes one message per
// 64 records: 128 messages need 8,192 records.
void BM_ReadBatch(benchmark::State& state) {
  const bool gro = state.range(0) != 0;
  const bool segmented = state.range(1) != 0;
  auto c = Batching(gro);
  if (!c) {
    state.SkipWithError("no batching socket");
    return;
  }
  int rxfd = -1;
  if (auto* s = dynamic_cast<sockopts::SystemConn*>(c.get())) {
    (void)s->Control([&rxfd](int fd) { rxfd = fd; });
  }
  int big = 8 << 20;
  (void)::setsockopt(rxfd, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
  const uint16_t port = net::AddrPortOf(c->LocalAddr()).Port();
  Plain tx;
  std::vector<uint8_t> slab(ReadSlabMultiple * kBatch);
  std::vector<ReceivedPacket> pkts(gro ? kBatch * 64 : kBatch);
  int64_t calls = 0;
  benchsupport::AllocCounter allocs(state);
  for (auto _ : state) {
    state.PauseTiming();
    segmented ? fillSegmented(tx.fd, port) : fill(tx.fd, port);
    state.ResumeTiming();
    size_t got = 0;
    while (got < kBatch) {
      auto n = c->ReadBatch(slab, pkts);
      if (!n.ok()) {
        state.SkipWithError(n.err().Message().c_str());
        break;
      }
      got += *n;
      calls++;
    }
  }
  state.SetItemsProcessed(int64_t(state.iterations() * kBatch));
  state.counters["calls/batch"] = benchmark::Counter(double(calls), benchmark::Counter::kAvgIterations);
  state.SetLabel(std::string(gro ? "GRO, 8192 records" : "no GRO, 128 records") +
                 (segmented ? ", segmenting sender" : ""));
  (void)c->Close();
}
BENCHMARK(BM_ReadBatch)->Args({1, 0})->Args({0, 0})->Args({1, 1})->Args({0, 1});

}  // namespace
}  // namespace hollin::batching

BENCHMARK_MAIN();
