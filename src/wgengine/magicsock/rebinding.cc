#include "base/net/addr.h"
#include "base/net/errors.h"
#include "net/batching/batching.h"
#include "net/sockopts/sockopts.h"
#include "wgengine/magicsock/magicsock.h"

namespace hollin::magicsock {

namespace {

const Error& errUnimplemented() {
  static const Error& e = *new Error(NewError("unimplemented"));
  return e;
}

const Error& errNilPConn() {
  static const Error& e = *new Error(NewError("nil pconn"));
  return e;
}

}  // namespace

// ---- the placeholder ----

Error blockForeverConn::Close() {
  MutexLock l(mu_);
  if (closed_) return net::ErrClosed();
  closed_ = true;
  cond_.Broadcast();
  return {};
}

net::AddrPtr blockForeverConn::LocalAddr() const {
  return net::UDPAddr(netip::AddrPort());
}

Result<nettype::UDPPacket> blockForeverConn::ReadFromUDPAddrPort(std::span<uint8_t>) {
  MutexLock l(mu_);
  while (!closed_) cond_.Wait(mu_);
  return net::ErrClosed();
}

Error blockForeverConn::SetDeadline(Time) { return errUnimplemented(); }
Error blockForeverConn::SetReadDeadline(Time) { return errUnimplemented(); }
Error blockForeverConn::SetWriteDeadline(Time) { return errUnimplemented(); }

nettype::PacketConnPtr newBlockForeverConn() { return std::make_shared<blockForeverConn>(); }

nettype::PacketConnPtr TryUpgradeToConn(nettype::PacketConnPtr p, std::string_view network,
                                        std::string_view overflowMetric,
                                        controlknobs::Knobs* knobs) {
  return batching::TryUpgradeToConn(std::move(p), network, overflowMetric, knobs);
}

// ---- the holder ----

void RebindingUDPConn::setConnLocked(nettype::PacketConnPtr p, std::string_view network,
                                     controlknobs::Knobs* knobs) {
  auto upgraded = TryUpgradeToConn(std::move(p), network, "magicsock_udp_rxq_overflows", knobs);
  pconn_ = upgraded;
  pconnAtomic_.Store(std::make_shared<const nettype::PacketConnPtr>(upgraded));
  port_ = localAddrLocked().Port();
}

nettype::PacketConnPtr RebindingUDPConn::currentConn() {
  MutexLock l(mu);
  return pconn_;
}

Error RebindingUDPConn::closeLocked() {
  if (!pconn_) return errNilPConn();
  port_ = 0;
  return pconn_->Close();
}

netip::AddrPort RebindingUDPConn::localAddrLocked() {
  if (!pconn_) return {};
  return net::AddrPortOf(pconn_->LocalAddr());
}

uint16_t RebindingUDPConn::Port() {
  MutexLock l(mu);
  return port_;
}

netip::AddrPort RebindingUDPConn::LocalAddr() {
  MutexLock l(mu);
  return localAddrLocked();
}

Error RebindingUDPConn::Close() {
  MutexLock l(mu);
  return closeLocked();
}

// Each per-packet operation starts from the published socket without the lock; on an error it
// asks whether the socket was swapped meanwhile, and if so repeats on the new one.
Result<nettype::UDPPacket> RebindingUDPConn::ReadFromUDPAddrPort(std::span<uint8_t> b) {
  for (;;) {
    nettype::PacketConnPtr pc;
    if (auto snap = pconnAtomic_.Read(); snap.get() != nullptr) pc = *snap;
    if (!pc) return net::ErrClosed();  // never bound
    auto r = pc->ReadFromUDPAddrPort(b);
    if (r.ok() || currentConn() == pc) return r;
  }
}

Result<size_t> RebindingUDPConn::WriteToUDPAddrPort(std::span<const uint8_t> b,
                                                    netip::AddrPort to) {
  for (;;) {
    auto snap = pconnAtomic_.Read();
    nettype::PacketConn* pc = snap.get() != nullptr ? snap->get() : nullptr;
    if (!pc) return net::ErrClosed();
    auto r = pc->WriteToUDPAddrPort(b, to);
    if (r.ok()) return r;
    if (currentConn().get() == pc) return r;
  }
}

Result<size_t> RebindingUDPConn::ReadBatch(std::span<uint8_t> slab,
                                           std::span<ReceivedMessage> msgs) {
  nettype::PacketConnPtr pc;
  if (auto snap = pconnAtomic_.Read(); snap.get() != nullptr) pc = *snap;
  if (auto* bc = dynamic_cast<batching::Conn*>(pc.get());
      bc != nullptr && slab.size() >= batching::ReadSlabMultiple &&
      msgs.size() >= batching::MinimumReadBatchSize) {
    std::array<batching::ReceivedPacket, batching::batchSize> pkts;
    auto r = bc->ReadBatch(slab, std::span(pkts).first(std::min(msgs.size(), pkts.size())));
    if (!r.ok()) {
      if (currentConn() != pc) return ReadBatch(slab, msgs);  // swapped: read the new socket
      return r.err();
    }
    for (size_t i = 0; i < *r; ++i) {
      const auto& p = pkts[i];
      msgs[i] = ReceivedMessage{p.Offset, p.Size,
                                netip::AddrPortFrom(p.Source.Addr().Unmap(), p.Source.Port())};
    }
    return *r;
  }
  auto r = ReadFromUDPAddrPort(slab);
  if (!r.ok()) return r.err();
  if (msgs.empty()) return size_t(0);
  msgs[0] = ReceivedMessage{0, r->n, netip::AddrPortFrom(r->from.Addr().Unmap(), r->from.Port())};
  return size_t(1);
}

Error RebindingUDPConn::WriteWireGuardBatchTo(std::span<const std::span<uint8_t>> buffs,
                                              const epAddr& to, size_t offset) {
  if (offset != packet::GeneveFixedHeaderLength) {
    return Errorf(
        "RebindingUDPConn.WriteWireGuardBatchTo: [unexpected] offset (%d) != Geneve header "
        "length (%d)",
        offset, packet::GeneveFixedHeaderLength);
  }
  packet::GeneveHeader gh;
  gh.Protocol = packet::GeneveProtocolWireGuard;
  gh.VNI = to.vni;
  for (;;) {
    auto snap = pconnAtomic_.Read();
    nettype::PacketConn* pc = snap.get() != nullptr ? snap->get() : nullptr;
    auto* bc = dynamic_cast<batching::Conn*>(pc);
    if (bc == nullptr) break;
    Error err = bc->WriteBatchTo(buffs, to.ap, gh, offset);
    if (!err || currentConn().get() == pc) return err;
  }
  for (const auto& b : buffs) {
    std::span<const uint8_t> out;
    if (to.vni.IsSet()) {
      if (Error err = gh.Encode(b)) return err;
      out = b;
    } else {
      out = std::span<const uint8_t>(b).subspan(offset);
    }
    auto r = WriteToUDPAddrPort(out, to.ap);
    if (!r.ok()) return r.err();
  }
  return {};
}

}  // namespace hollin::magicsock
