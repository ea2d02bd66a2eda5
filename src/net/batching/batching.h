// A system UDP socket that moves many datagrams per system call (sendmmsg/recvmmsg), packing
// runs of equal-sized datagrams into one segmentation-offload message and splitting
// receive-offload messages back into datagrams.
#pragma once

#include <sys/socket.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "base/netip/netip.h"
#include "base/result.h"
#include "base/sync.h"
#include "control/controlknobs/controlknobs.h"
#include "net/packet/geneve.h"
#include "net/sockopts/sockopts.h"
#include "types/nettype/nettype.h"

namespace hollin::clientmetric {
class Metric;
}

namespace hollin::batching {

inline constexpr size_t batchSize = 128;
inline constexpr size_t controlSize = 48;
inline constexpr size_t ReadSlabMultiple = 65535;
inline constexpr size_t MinimumReadBatchSize = 64;

struct ReceivedPacket {
  size_t Offset = 0;
  size_t Size = 0;
  netip::AddrPort Source;
};

// A socket with batch operations.
class Conn : public nettype::PacketConn {
 public:
  virtual Result<size_t> ReadBatch(std::span<uint8_t> slab, std::span<ReceivedPacket> pkts) = 0;
  // Each buffer holds offset bytes of headroom; with gh's VNI set the Geneve header goes there.
  virtual Error WriteBatchTo(std::span<const std::span<uint8_t>> buffs, netip::AddrPort dst,
                             const packet::GeneveHeader& gh, size_t offset) = 0;
};

// The platform's multi-message calls on one descriptor; tests replace it to inject errors.
class xpc {
 public:
  virtual ~xpc() = default;
  // Messages sent or received, or the system call's error.
  virtual Result<int> SendMsgs(int fd, std::span<mmsghdr> msgs) = 0;
  virtual Result<int> RecvMsgs(int fd, std::span<mmsghdr> msgs) = 0;
};
std::unique_ptr<xpc> systemXPC();

// One pooled batch of messages and what they point into.
struct msgsBatch {
  msgsBatch();
  std::array<mmsghdr, batchSize> msgs{};
  std::array<std::array<iovec, 65>, batchSize> iovs{};
  std::array<std::array<uint8_t, controlSize>, batchSize> control{};
  sockaddr_storage addr{};
  std::array<sockaddr_storage, batchSize> from{};
  void clear(size_t n);
};

// Also the wrapped socket's raw-descriptor access (SyscallConn).
class linuxBatchingConn final : public Conn, public sockopts::SystemConn {
 public:
  linuxBatchingConn(nettype::PacketConnPtr pc, int fd, bool v6, bool txOffload, bool rxOffload,
                    clientmetric::Metric* rxqOverflows, const std::atomic<bool>* neverGSOEqualTail);

  Error Close() override { return pc_->Close(); }
  net::AddrPtr LocalAddr() const override { return pc_->LocalAddr(); }
  Result<nettype::UDPPacket> ReadFromUDPAddrPort(std::span<uint8_t>) override;
  Error SetDeadline(Time t) override { return pc_->SetDeadline(t); }
  Error SetReadDeadline(Time t) override { return pc_->SetReadDeadline(t); }
  Error SetWriteDeadline(Time t) override { return pc_->SetWriteDeadline(t); }
  Result<size_t> WriteToUDPAddrPort(std::span<const uint8_t> b, netip::AddrPort to) override {
    return pc_->WriteToUDPAddrPort(b, to);
  }
  Result<size_t> ReadBatch(std::span<uint8_t> slab, std::span<ReceivedPacket> pkts) override;
  Error WriteBatchTo(std::span<const std::span<uint8_t>> buffs, netip::AddrPort dst,
                     const packet::GeneveHeader& gh, size_t offset) override;

  Error Control(const std::function<void(int fd)>& fn) override { return sys_->Control(fn); }
  const std::shared_ptr<net::UDPConn>& UDP() const override { return sys_->UDP(); }

  bool txOffload() const { return txOffload_.load(); }
  bool rxOffload() const { return rxOffload_; }
  const nettype::PacketConnPtr& inner() const { return pc_; }
  void setXPCForTest(std::unique_ptr<xpc> x) { xpc_ = std::move(x); }

  // Fills b's messages for buffs; returns the number of messages used.
  static size_t coalesceMessages(msgsBatch& b, socklen_t addrLen,
                                 std::span<const std::span<uint8_t>> datagrams, bool v4,
                                 bool neverGSOEqualTail);

 private:
  std::unique_ptr<msgsBatch> getBatch();
  void putBatch(std::unique_ptr<msgsBatch> b);
  Error writeBatch(std::span<mmsghdr> msgs);
  // One multi-message call, waiting while the socket would block.
  Result<int> io(bool write, std::span<mmsghdr> msgs);

  nettype::PacketConnPtr pc_;
  sockopts::SystemConn* sys_;
  int fd_;
  bool v6_;
  std::unique_ptr<xpc> xpc_;
  bool rxOffload_;
  std::atomic<bool> txOffload_;
  clientmetric::Metric* rxqOverflowsMetric_;
  const std::atomic<bool>* neverGSOEqualTail_;
  Mutex poolMu_;
  std::vector<std::unique_ptr<msgsBatch>> pool_ HOLLIN_GUARDED_BY(poolMu_);
  Mutex readOpMu_;
  uint32_t rxqOverflows_ HOLLIN_GUARDED_BY(readOpMu_) = 0;
};

// Wraps a system UDP socket of network "udp4" or "udp6"; any other socket comes back unchanged.
nettype::PacketConnPtr TryUpgradeToConn(nettype::PacketConnPtr pc, std::string_view network,
                                        std::string_view rxqOverflowsMetricName,
                                        controlknobs::Knobs* knobs);

// As TryUpgradeToConn with the OS version given (tests).
nettype::PacketConnPtr tryUpgradeToConnOS(nettype::PacketConnPtr pc, std::string_view network,
                                          std::string_view rxqOverflowsMetricName,
                                          controlknobs::Knobs* knobs, std::string_view osVersion);

}  // namespace hollin::batching
