// Explains in the log why an outgoing TCP connection through the tunnel went unanswered.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

#include "base/clock.h"
#include "base/fmt.h"
#include "base/sync.h"
#include "net/connreject/connreject.h"
#include "net/cvtun/cvtun.h"
#include "net/flowtrack/flowtrack.h"
#include "net/ipset/ipset.h"
#include "net/packet/cvmp.h"
#include "net/packet/packet.h"
#include "wgengine/wgengine.h"

namespace hollin::wgengine {

struct openTrackDeps {
  Logf logf;
  Clock* clock = nullptr;
  std::function<std::pair<PeerForIP, bool>(netip::Addr)> peerForIP;
  // Whether the WireGuard device holds a peer for the key.
  std::function<bool(const key::NodePublic&)> hasDevicePeer;
  std::function<std::string(const key::NodePublic&)> lastRecv;
};

class openConnTracker : public std::enable_shared_from_this<openConnTracker> {
 public:
  explicit openConnTracker(openTrackDeps d) : d_(std::move(d)) {}
  ~openConnTracker() { Close(); }

  filter::Response trackOpenPostFilterOut(packet::Parsed& p);
  filter::Response trackOpenPreFilterIn(packet::Parsed& p);
  // Stops every pending timer; a running time-out finishes first.
  void Close();
  void SetConnReject(connreject::Func f) { connReject_.Set(std::move(f)); }
  size_t Pending();

 private:
  struct pendingOpenFlow {
    Timer timer;
    packet::CorvaneRejectReason problem = packet::CorvaneRejectReason::None;
  };
  struct diagnosis {
    packet::CorvaneRejectReason problem = packet::CorvaneRejectReason::None;
    bool noPeer = false, peerUnreachable = false, suppressed = false;
  };

  bool removeFlow(const flowtrack::Tuple& f);
  void onOpenTimeout(const flowtrack::Tuple& f);
  diagnosis diagnoseOpenTimeout(const flowtrack::Tuple& f, packet::CorvaneRejectReason problem);
  bool isOSNetworkProbe(netip::AddrPort dst);
  std::string durFmt(const Time& t);
  void notifyConnRejectCVMPRecv(const packet::CorvaneRejectedHeader& h);
  void notifyConnRejectOpenTimeout(const flowtrack::Tuple& f, const diagnosis& d);

  openTrackDeps d_;
  cvtun::Slot<connreject::Func> connReject_;
  Mutex mu_;
  bool closed_ HOLLIN_GUARDED_BY(mu_) = false;
  // Time-outs that are running; Close waits for them.
  int running_ HOLLIN_GUARDED_BY(mu_) = 0;
  CondVar cv_;
  std::unordered_map<flowtrack::Tuple, pendingOpenFlow, flowtrack::TupleHash> pendOpen_
      HOLLIN_GUARDED_BY(mu_);
};

}  // namespace hollin::wgengine
