// Follows kernel route changes for peers of the standard UDP binding, whose sends stick to the
// source address and interface their datagrams arrived on: after a change it asks the kernel,
// per peer, which interface now leads there and clears a source that no longer matches.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <map>
#include <memory>
#include <span>
#include <vector>

#include "base/sync.h"
#include "base/task.h"
#include "wireguard/conn/conn.h"
#include "wireguard/rwcancel/rwcancel.h"

namespace hollin::device {

class Device;
class Peer;

inline constexpr size_t RouteQuerySize = 52;
// The query for one peer: RTM_GETROUTE from src to dst (IPv4) under mark.
std::array<uint8_t, RouteQuerySize> RouteQuery(uint32_t seq, std::array<uint8_t, 4> dst,
                                                std::array<uint8_t, 4> src, uint32_t mark);

// Walks the netlink messages of one datagram from the kernel and calls fn for each route message
// (new or deleted route) with its sequence number and, when it carries one, its output interface.
// Stops at the first message whose length does not fit.
using RouteMessageFunc = std::function<void(uint32_t seq, std::optional<int32_t> oif)>;
void WalkRouteMessages(std::span<const uint8_t> datagram, const RouteMessageFunc& fn);

class RouteListener {
 public:
  // Takes over fd, a netlink route socket (or a stand-in), and starts the listener task.
  static Result<std::unique_ptr<RouteListener>> Start(Device& dev, int fd, uint32_t fwmark);
  // Opens the kernel's socket bound to the IPv4 route group.
  static Result<int> OpenNetlink();
  // The listener a binding needs: none (null) unless it is the standard UDP binding, whose
  // sticky sources it guards; else one over a new kernel socket.
  static Result<std::unique_ptr<RouteListener>> ForBind(Device& dev, conn::Bind& bind,
                                                        uint32_t fwmark);
  ~RouteListener();  // cancels and waits
  void Cancel();

 private:
  RouteListener(Device& dev, int fd, std::unique_ptr<rwcancel::RWCancel> rw, uint32_t mark)
      : dev_(dev), fd_(fd), rw_(std::move(rw)), mark_(mark) {}
  void Run();
  void Handle(uint32_t seq, std::optional<int32_t> oif);
  void QueryPass();
  uint32_t NextSeq();

  Device& dev_;
  const int fd_;
  std::unique_ptr<rwcancel::RWCancel> rw_;
  const uint32_t mark_;
  Mutex mu_;
  std::map<uint32_t, std::weak_ptr<Peer>> requests_ HOLLIN_GUARDED_BY(mu_);
  // Request numbers run on across passes, 1 to 65,536, so a late answer to an earlier pass never
  // lands on a peer of the current one.
  uint32_t seq_ HOLLIN_GUARDED_BY(mu_) = 0;
  WaitGroup tasks_;
};

}  // namespace hollin::device
