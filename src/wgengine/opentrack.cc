#include "wgengine/opentrack.h"

#include <cmath>

namespace hollin::wgengine {

namespace {

constexpr Duration kOpenTimeout = std::chrono::seconds(5);

std::string reasonText(packet::CorvaneRejectReason r) {
  switch (r) {
    case packet::CorvaneRejectReason::ACL: return "acl";
    case packet::CorvaneRejectReason::IPForwardingUnavailable: return "host-ip-forwarding";
    case packet::CorvaneRejectReason::Shields: return "shields";
    case packet::CorvaneRejectReason::AppConnectorTransitIPUnknown:
      return "app-connector-transit-ip-unknown";
    case packet::CorvaneRejectReason::HostFirewall: return "host-firewall";
    default: return "unknown";
  }
}

}  // namespace

filter::Response openConnTracker::trackOpenPostFilterOut(packet::Parsed& p) {
  if ((p.IPVersion != 4 && p.IPVersion != 6) || p.IPProto != ipproto::TCP) return filter::Response::Accept;
  if ((p.TCPFlags & packet::TCPSynAck) != packet::TCPSyn) return filter::Response::Accept;
  if (isOSNetworkProbe(p.Dst)) return filter::Response::Accept;
  const auto flow = flowtrack::MakeTuple(ipproto::TCP, p.Src, p.Dst);
  MutexLock l(mu_);
  if (closed_ || pendOpen_.contains(flow)) return filter::Response::Accept;  // a retransmission
  Clock& c = d_.clock ? *d_.clock : DefaultClock();
  auto t = c.AfterFunc(kOpenTimeout, [weak = weak_from_this(), flow] {
    if (auto self = weak.lock()) self->onOpenTimeout(flow);
  });
  pendOpen_.emplace(flow, pendingOpenFlow{t, packet::CorvaneRejectReason::None});
  return filter::Response::Accept;
}

filter::Response openConnTracker::trackOpenPreFilterIn(packet::Parsed& p) {
  if (p.IPProto == ipproto::CVMP) {
    auto rej = p.AsCorvaneRejectedHeader();
    if (!rej) return filter::Response::Accept;
    const auto flow = flowtrack::MakeTuple(rej->Proto, rej->Src, rej->Dst);
    if (rej->MaybeBroken) {
      MutexLock l(mu_);
      if (auto it = pendOpen_.find(flow); it != pendOpen_.end()) it->second.problem = rej->Reason;
    } else if (removeFlow(flow)) {
      d_.logf("open-conn-track: flow %v %v > %v rejected due to %v", rej->Proto.String(), rej->Src,
              rej->Dst, packet::String(rej->Reason));
    }
    notifyConnRejectCVMPRecv(*rej);
    return rej->Reason == packet::CorvaneRejectReason::AppConnectorTransitIPUnknown
               ? filter::Response::Accept
               : filter::Response::DropSilently;
  }
  if (p.IPProto == ipproto::TCP && (p.IPVersion == 4 || p.IPVersion == 6) &&
      (p.TCPFlags & (packet::TCPSyn | packet::TCPRst)) != 0) {
    const auto flow = flowtrack::MakeTuple(ipproto::TCP, p.Dst, p.Src);
    if (removeFlow(flow) && (p.TCPFlags & packet::TCPRst) != 0)
      d_.logf("open-conn-track: flow TCP %v got RST by peer", flow.String());
  }
  return filter::Response::Accept;
}

bool openConnTracker::removeFlow(const flowtrack::Tuple& f) {
  MutexLock l(mu_);
  auto it = pendOpen_.find(f);
  if (it == pendOpen_.end()) return false;
  it->second.timer.Stop();
  pendOpen_.erase(it);
  return true;
}

void openConnTracker::Close() {
  MutexLock l(mu_);
  closed_ = true;
  for (auto& [_, pf] : pendOpen_) pf.timer.Stop();
  pendOpen_.clear();
  while (running_ > 0) cv_.Wait(mu_);
}

size_t openConnTracker::Pending() {
  MutexLock l(mu_);
  return pendOpen_.size();
}

void openConnTracker::onOpenTimeout(const flowtrack::Tuple& f) {
  packet::CorvaneRejectReason problem;
  {
    MutexLock l(mu_);
    auto it = pendOpen_.find(f);
    if (it == pendOpen_.end()) return;
    problem = it->second.problem;
    pendOpen_.erase(it);
    running_++;
  }
  auto d = diagnoseOpenTimeout(f, problem);
  notifyConnRejectOpenTimeout(f, d);
  MutexLock l(mu_);
  if (--running_ == 0) cv_.Broadcast();
}

openConnTracker::diagnosis openConnTracker::diagnoseOpenTimeout(
    const flowtrack::Tuple& f, packet::CorvaneRejectReason problem) {
  diagnosis d;
  d.problem = problem;
  const auto flow = f.String();
  if (problem != packet::CorvaneRejectReason::None)
    d_.logf("open-conn-track: timeout opening %v; peer reported problem: %v", flow,
            packet::String(problem));
  auto [peer, ok] = d_.peerForIP ? d_.peerForIP(f.DstAddr()) : std::pair<PeerForIP, bool>{};
  if (!ok || !peer.Node.Valid()) {
    d_.logf("open-conn-track: timeout opening %v; no associated peer node", flow);
    d.noPeer = true;
    return d;
  }
  auto n = peer.Node.AsStruct();
  const auto k = n->Key.ShortString();
  if (!n->IsWireGuardOnly) {
    if (n->DiscoKey.IsZero()) {
      d_.logf("open-conn-track: timeout opening %v; peer node %v running pre-0.100", flow, k);
      d.peerUnreachable = true;
      return d;
    }
    if (n->HomeDERP.IsZero()) {
      d_.logf("open-conn-track: timeout opening %v; peer node %v not connected to any DERP relay",
              flow, k);
      d.peerUnreachable = true;
      return d;
    }
  }
  if (d_.hasDevicePeer && d_.hasDevicePeer(n->Key)) {
    std::string online;
    if (n->IsWireGuardOnly) {
      online = "wg";
    } else {
      online = !n->Online ? "?" : *n->Online ? "yes" : "no";
      if (n->LastSeen && online != "yes") online += ", lastseen=" + durFmt(*n->LastSeen);
    }
    d_.logf("open-conn-track: timeout opening %v to node %v; online=%v, lastRecv=%v", flow, k,
            online, d_.lastRecv ? d_.lastRecv(n->Key) : std::string("never"));
    return d;
  }
  bool matched = false;
  if (n->AllowedIPs) {
    for (const auto& pfx : *n->AllowedIPs)
      if (pfx.Bits() != 0 && pfx.Contains(f.DstAddr())) matched = true;
  }
  if (!matched) {
    d.suppressed = true;  // reached only through a default route
    return d;
  }
  d_.logf("open-conn-track: timeout opening %v; target node %v in netmap but unknown to WireGuard",
          flow, k);
  d.peerUnreachable = true;
  return d;
}

bool openConnTracker::isOSNetworkProbe(netip::AddrPort dst) {
  if (dst.Port() != 80) return false;
  static const ipset::ContainsFunc probes = [] {
    std::vector<netip::Prefix> ps;
    for (auto s : {"91.189.89.0/24", "91.189.91.0/24", "91.189.92.0/24", "91.189.93.0/24",
                   "91.189.94.0/24", "91.189.95.0/24", "162.213.32.0/24", "162.213.34.0/24",
                   "162.213.35.0/24", "185.125.188.0/23", "185.125.190.0/24", "194.169.254.0/24"})
      ps.push_back(netip::MustParsePrefix(s));
    return ipset::NewContainsIPFunc(ps);
  }();
  if (!probes(dst.Addr().Unmap())) return false;
  return !(d_.peerForIP && d_.peerForIP(dst.Addr().Unmap()).second);
}

std::string openConnTracker::durFmt(const Time& t) {
  if (t.IsZero()) return "never";
  Clock& c = d_.clock ? *d_.clock : DefaultClock();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(
      c.Now().Sub(t) + std::chrono::milliseconds(500));
  if (secs < std::chrono::seconds(600)) return "recent";
  return FormatDuration(secs);
}

void openConnTracker::notifyConnRejectCVMPRecv(const packet::CorvaneRejectedHeader& h) {
  auto cb = connReject_.Read();
  if (!cb) return;
  connreject::Event e;
  e.Direction = "outgoing";
  e.Proto = h.Proto;
  e.Src = h.Src;
  e.Dst = h.Dst;
  e.Reason = reasonText(h.Reason);
  e.Source = "cvmp_recv";
  e.MaybeBroken = h.MaybeBroken;
  (*cb)(e);
}

void openConnTracker::notifyConnRejectOpenTimeout(const flowtrack::Tuple& f, const diagnosis& d) {
  auto cb = connReject_.Read();
  if (!cb || d.suppressed) return;
  connreject::Event e;
  e.Direction = "outgoing";
  e.Proto = f.Proto();
  e.Src = f.Src();
  e.Dst = f.Dst();
  if (d.problem != packet::CorvaneRejectReason::None) {
    e.Source = "cvmp_recv";
    e.Reason = reasonText(d.problem);
  } else {
    e.Source = "pendopen_timeout";
    e.Reason = d.noPeer ? "no-peer" : d.peerUnreachable ? "peer-unreachable" : "timeout";
  }
  (*cb)(e);
}

}  // namespace hollin::wgengine
