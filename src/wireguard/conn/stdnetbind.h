// The standard UDP binding: one IPv4 and one IPv6 socket on the same port, many datagrams per
// system call each way, and sticky sources: a reply to a received endpoint leaves from the local
// address and interface the datagram arrived on.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/net/netfd.h"
#include "base/sync.h"
#include "wireguard/conn/conn.h"

namespace hollin::conn {

inline constexpr int IdealBatchSize = 128;

// What the control messages of one received datagram say: the packet information (rebuilt as a
// 32-byte IPv4 or 40-byte IPv6 message, header included, empty when absent or malformed) and the
// segment size of a coalesced read (0 when not coalesced).
struct ReceiveControl {
  std::vector<uint8_t> pktinfo;
  size_t groSize = 0;
};
ReceiveControl ParseReceiveControl(std::span<const uint8_t> control);

class StdNetBind final : public Bind {
 public:
  StdNetBind();
  ~StdNetBind() override;

  int BatchSize() override { return IdealBatchSize; }
  // Closes both sockets; returns once no receive function is inside a system call on them.
  Error Close() override;
  Result<OpenResult> Open(uint16_t port) override;
  Result<std::shared_ptr<Endpoint>> ParseEndpoint(std::string_view s) override;
  Error Send(std::span<const std::span<uint8_t>> bufs, const std::shared_ptr<Endpoint>& ep,
             int offset) override;
  Error SetMark(uint32_t mark) override;

  // Whether the socket of that family is open and still sends segmented batches.
  bool SegmentationOffload(bool v6);
  // Replaces sendmmsg (tests: a device that refuses segmented sends).
  using SendMsgsFn = std::function<int(int fd, std::span<mmsghdr> msgs)>;
  void SetSendMsgsForTest(SendMsgsFn fn);

 private:
  struct Sock;
  Result<std::shared_ptr<Sock>> listen(bool v6, uint16_t port) HOLLIN_REQUIRES(mu_);
  ReceiveResult receive(Sock& s, std::span<uint8_t> slab, std::span<ReceivedPacket> pkts);
  Error sendOn(Sock& s, std::span<const std::span<uint8_t>> bufs, const StdNetEndpoint& ep,
               size_t offset, bool gso);
  int sendMsgs(int fd, std::span<mmsghdr> msgs);

  Mutex mu_;
  std::shared_ptr<Sock> v4_ HOLLIN_GUARDED_BY(mu_);
  std::shared_ptr<Sock> v6_ HOLLIN_GUARDED_BY(mu_);
  uint32_t mark_ HOLLIN_GUARDED_BY(mu_) = 0;
  Mutex seamMu_;
  std::shared_ptr<const SendMsgsFn> sendSeam_ HOLLIN_GUARDED_BY(seamMu_);
  std::atomic<bool> hasSeam_{false};
};

// Open on a binding that is already open.
const Error& ErrBindAlreadyOpen();
// Send to an endpoint this binding did not make.
const Error& ErrWrongEndpointType();

}  // namespace hollin::conn
