// NAT-PMP (version 0) and PCP (version 2), which share the gateway's UDP port 5351.
#include <cstring>

#include "base/net/errors.h"
#include "base/strconv.h"
#include "net/portmapper/internal.h"

namespace hollin::portmapper {
namespace {

using namespace std::chrono_literals;

// A reply carries the request's opcode with the high bit set, so the code compares against the
// reply constant ORed with the request opcode: the answer to a NAT-PMP UDP mapping request is 0x80
// | 1 = 0x81.
constexpr uint8_t kPMPVersion = 0, kPCPVersion = 2;
constexpr uint8_t kPMPOpMapPublicAddr = 0, kPMPOpMapUDP = 1, kPMPOpReply = 0x80;
constexpr uint8_t kPCPOpAnnounce = 0, kPCPOpMap = 1, kPCPOpReply = 0x80;
constexpr uint8_t kPCPUDPMapping = 17;
constexpr uint16_t kPMPCodeOK = 0, kPMPCodeNotAuthorized = 2, kPMPCodeNetworkFailure = 3,
                   kPMPCodeOutOfResources = 4;
constexpr uint8_t kPCPCodeOK = 0, kPCPCodeNotAuthorized = 2, kPCPCodeAddressMismatch = 12;

// Both protocols send multi-byte fields high byte first: 0x14 0xE7 reads as 0x14E7 = 5351. There
// is no bounds check here, so the parsers test the length before calling.
uint16_t Be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
uint32_t Be32(const uint8_t* p) {
  // Each shifted byte is widened first; a bare uint8_t would promote to signed int, and a top byte
  // of 0x80 or more would reach the sign bit.
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
void Put16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}
void Put32(uint8_t* p, uint32_t v) {
  Put16(p, uint16_t(v >> 16));
  Put16(p + 2, uint16_t(v));
}
// The 16-byte form; IPv4 as IPv4-mapped.
void Put16Addr(uint8_t* p, netip::Addr a) {
  std::array<uint8_t, 16> b = a.As16();
  std::memcpy(p, b.data(), 16);
}

std::string PMPCodeString(uint16_t c) {
  // Indexed by the wire value, so the order of the names must follow the result codes. Values from
  // 6 up print as a number, such as pmpResultCode(9).
  static const char* const names[] = {"OK", "UnsupportedVersion", "NotAuthorized", "NetworkFailure",
                                      "OutOfResources", "UnsupportedOpcode"};
  if (c < 6) return names[c];
  return Sprintf("pmpResultCode(%d)", int(c));
}

std::string PCPCodeString(uint8_t c) {
  switch (c) {
    case 0: return "OK";
    case 2: return "NotAuthorized";
    case 12: return "AddressMismatch";
  }
  return Sprintf("pcpResultCode(%d)", int(c));
}

Result<size_t> SendTo(nettype::PacketConn& c, std::span<const uint8_t> b, netip::AddrPort to) {
  return c.WriteToUDPAddrPort(b, to);
}

}  // namespace

std::string pmpResponse::String() const {
  return Sprintf("{OpCode:%d ResultCode:%s SecondsSinceEpoch:%d MappingValidSeconds:%d InternalPort:%d "
                 "ExternalPort:%d PublicAddr:%v}",
                 int(OpCode), PMPCodeString(ResultCode), SecondsSinceEpoch, MappingValidSeconds,
                 int(InternalPort), int(ExternalPort), PublicAddr);
}

std::string pcpResponse::String() const {
  return Sprintf("{OpCode:%d ResultCode:%s Lifetime:%d Epoch:%d}", int(OpCode), PCPCodeString(ResultCode),
                 Lifetime, Epoch);
}

// The flag is false for a datagram under 12 bytes, another version, or a length that does not fit
// its opcode; the struct may then be partly filled. Opcodes other than the two replies pass with
// just the header fields set, and ResultCode is not judged, so callers must check both.
std::pair<pmpResponse, bool> parsePMPResponse(std::span<const uint8_t> b) {
  pmpResponse r;
  if (b.size() < 12 || b[0] != kPMPVersion) return {r, false};
  r.OpCode = b[1];
  r.ResultCode = Be16(b.data() + 2);
  r.SecondsSinceEpoch = Be32(b.data() + 4);
  if (r.OpCode == (kPMPOpReply | kPMPOpMapPublicAddr)) {
    if (b.size() != 12) return {r, false};
    netip::Addr a = netip::AddrFrom4({b[8], b[9], b[10], b[11]});
    // An all-zero address leaves PublicAddr invalid, so it cannot pass for a usable public
    // address.
    if (!a.IsUnspecified()) r.PublicAddr = a;
  } else if (r.OpCode == (kPMPOpReply | kPMPOpMapUDP)) {
    // Ports at 8 and 10 and a four-byte lifetime at 12 make this reply exactly 16 bytes, four more
    // than the address reply.
    if (b.size() != 16) return {r, false};
    r.InternalPort = Be16(b.data() + 8);
    r.ExternalPort = Be16(b.data() + 10);
    r.MappingValidSeconds = Be32(b.data() + 12);
  }
  return {r, true};
}

// Reads the 24-byte common header and accepts longer datagrams, since opcode-specific data may
// follow. The result code is byte 3; byte 2 is reserved. A true flag does not mean success: OpCode
// and ResultCode are left to the caller.
std::pair<pcpResponse, bool> parsePCPResponse(std::span<const uint8_t> b) {
  pcpResponse r;
  if (b.size() < 24 || b[0] != kPCPVersion) return {r, false};
  r.OpCode = b[1];
  r.ResultCode = b[3];
  r.Lifetime = Be32(b.data() + 4);
  r.Epoch = Be32(b.data() + 8);
  return {r, true};
}

Result<pcpMapReply> parsePCPMapResponse(std::span<const uint8_t> b) {
  // 24 header bytes plus 36 of MAP data. Checking this first keeps the fixed offsets below in
  // range, the last being the 16-byte address at 44.
  if (b.size() < 60) return NewError("Does not appear to be PCP MAP response");
  auto [res, ok] = parsePCPResponse(b.first(24));
  if (!ok) return NewError("Invalid PCP common header");
  if (res.ResultCode == kPCPCodeNotAuthorized) return NewError("PCP is implemented but not enabled in the router");
  if (res.ResultCode != kPCPCodeOK) return Errorf("PCP response not ok, code %d", int(res.ResultCode));
  pcpMapReply r;
  r.lifetime = res.Lifetime;
  r.epoch = res.Epoch;
  std::memcpy(r.nonce.data(), b.data() + 24, 12);
  std::array<uint8_t, 16> a16;
  std::memcpy(a16.data(), b.data() + 44, 16);
  // PCP carries an IPv4 address in IPv4-mapped form; Unmap restores plain IPv4.
  r.external = netip::AddrPortFrom(netip::AddrFrom16(a16).Unmap(), Be16(b.data() + 42));
  return r;
}

std::array<uint8_t, 2> pmpExternalAddrRequest() { return {kPMPVersion, kPMPOpMapPublicAddr}; }

// Bytes 2 and 3 are reserved and stay zero. prevPort is a suggestion, which the gateway may answer
// with another port. A lifetime of 0 asks for deletion, which is how Release uses this packet.
std::array<uint8_t, 12> buildPMPRequestMappingPacket(uint16_t localPort, uint16_t prevPort, uint32_t lifetimeSec) {
  std::array<uint8_t, 12> b{};
  b[0] = kPMPVersion;
  b[1] = kPMPOpMapUDP;
  Put16(b.data() + 4, localPort);
  Put16(b.data() + 6, prevPort);
  Put32(b.data() + 8, lifetimeSec);
  return b;
}

std::array<uint8_t, 24> pcpAnnounceRequest(netip::Addr myIP) {
  std::array<uint8_t, 24> b{};
  b[0] = kPCPVersion;
  b[1] = kPCPOpAnnounce;
  Put16Addr(b.data() + 8, myIP);
  return b;
}

// The MAP data starts at 24 with the nonce, then the transport protocol at 36, the ports at 40 and
// 42 and the suggested external address at 44. parsePCPMapResponse reads the same offsets, so the
// two must change together.
std::array<uint8_t, 60> buildPCPRequestMappingPacket(netip::Addr myIP, uint16_t localPort, uint16_t prevPort,
                                                     uint32_t lifetimeSec, netip::Addr prevExternalIP,
                                                     const pcpNonce& nonce) {
  std::array<uint8_t, 60> b{};
  b[0] = kPCPVersion;
  b[1] = kPCPOpMap;
  Put32(b.data() + 4, lifetimeSec);
  Put16Addr(b.data() + 8, myIP);
  std::memcpy(b.data() + 24, nonce.data(), 12);
  b[36] = kPCPUDPMapping;
  Put16(b.data() + 40, localPort);
  Put16(b.data() + 42, prevPort);
  Put16Addr(b.data() + 44, prevExternalIP);
  return b;
}

std::string pmpMapping::MappingDebug() const {
  return Sprintf("pmpMapping{gw:%v, external:%v, internal:%v, renewAfter:%d, goodUntil:%d, epoch:%v}", gw, external,
                 internal, UnixSec(renewAfter), UnixSec(goodUntil), epoch);
}

std::string pcpMapping::MappingDebug() const {
  return Sprintf("pcpMapping{gw:%v, external:%v, internal:%v, renewAfter:%d, goodUntil:%d, nonce:%x}", gw,
                 external, internal, UnixSec(renewAfter), UnixSec(goodUntil), std::span<const uint8_t>(nonce));
}

// Sends the mapping request again with a lifetime of 0 and closes the socket without waiting for a
// reply, so a lost datagram leaves the mapping to expire at the gateway.
void pmpMapping::Release(const Context& ctx) {
  Client* cl = c;
  // In NAT-PMP a deletion for internal port 0 covers all of the host's mappings, so an unset port
  // must not be sent.
  if (!cl || internal.Port() == 0) return;
  Result<nettype::PacketConnPtr> s = cl->listenPacket(ctx, "udp4", ":0");
  if (!s.ok()) return;
  (void)SendTo(**s, buildPMPRequestMappingPacket(internal.Port(), external.Port(), 0), gw);
  (void)(*s)->Close();
}

// Repeats the nonce of the creating request, because a PCP gateway matches a deletion to its
// mapping by nonce as well as by internal address and port.
void pcpMapping::Release(const Context& ctx) {
  Client* cl = c;
  if (!cl || internal.Port() == 0) return;
  Result<nettype::PacketConnPtr> s = cl->listenPacket(ctx, "udp4", ":0");
  if (!s.ok()) return;
  netip::Addr unspec = external.Addr().Is6() ? netip::IPv6Unspecified() : netip::IPv4Unspecified();
  (void)SendTo(**s, buildPCPRequestMappingPacket(internal.Addr(), internal.Port(), 0, 0, unspec, nonce), gw);
  (void)(*s)->Close();
}

// A gateway's epoch counts up while it keeps its state, so a lower value means that its mappings
// may be gone. The mapping is dropped without a Release, and the cached public address goes with
// it. An epoch of 0 is ignored.
void Client::maybeInvalidatePMPMappingLocked(uint32_t epoch) {
  if (epoch == 0) return;
  auto* m = dynamic_cast<pmpMapping*>(mapping_.get());
  // The cast gives null for no mapping or one of another kind, which then stays. With a stored
  // epoch of 5000, a reply of 5000 or 5060 keeps the mapping and 40 drops it.
  if (!m || epoch >= m->epoch) return;
  logf_("invalidating PMP mappings since returned epoch %d < stored epoch %d", epoch, m->epoch);
  mapping_.reset();
  pmpPubIP_ = netip::Addr();
  pmpPubIPTime_ = Time();
  pmpLastEpoch_ = 0;
}

void Client::maybeInvalidatePCPMappingLocked(uint32_t epoch) {
  if (epoch == 0) return;
  auto* m = dynamic_cast<pcpMapping*>(mapping_.get());
  if (!m || epoch >= m->epoch) return;
  logf_("invalidating PCP mappings since returned epoch %d < stored epoch %d", epoch, m->epoch);
  mapping_.reset();
  pcpSawTime_ = Time();
  pcpLastEpoch_ = 0;
}

// Handles one probe reply, trying PCP first and then NAT-PMP; the version byte lets at most one
// parser accept it. Findings go to ps for the running probe, and sighting times and epochs to the
// client under mu_.
void Client::handlePxPResponse(probeState& ps, std::span<const uint8_t> b) {
  M().pxpResponse->Add(1);
  if (auto [pres, ok] = parsePCPResponse(b); ok) {
    if (pres.OpCode == (kPCPOpReply | kPCPOpAnnounce)) {
      {
        MutexLock l(mu_);
        // Must come before the two stores: on an invalidation it clears both fields, which would
        // wipe out this fresh sighting. The sighting is recorded whatever the result code.
        maybeInvalidatePCPMappingLocked(pres.Epoch);
        pcpSawTime_ = now();
        pcpLastEpoch_ = pres.Epoch;
      }
      ps.pcpHeard = true;
      switch (pres.ResultCode) {
        case kPCPCodeOK:
          vlogf("[v1] Got PCP response: epoch: %v", pres.Epoch);
          ps.res.PCP = true;
          M().pcpOK->Add(1);
          return;
        case kPCPCodeNotAuthorized:
          ps.res.PCP = false;
          M().pcpNotAuthorized->Add(1);
          return;
        case kPCPCodeAddressMismatch:
          ps.res.PCP = false;
          M().pcpAddressMismatch->Add(1);
          return;
      }
    }
    // Another opcode or an unlisted result code ends up here. The NAT-PMP parser below then
    // rejects the datagram for its version byte of 2, so the function returns without further
    // effect.
    M().pcpUnhandledResponseCode->Add(1);
    logf_("unexpected PCP probe response: %+v", pres);
  }
  auto [pres, ok] = parsePMPResponse(b);
  if (!ok) return;
  if (pres.OpCode != (kPMPOpReply | kPMPOpMapPublicAddr)) {
    logf_("unexpected PMP probe response opcode: %+v", pres);
    M().pmpUnhandledOpcode->Add(1);
    return;
  }
  switch (pres.ResultCode) {
    case kPMPCodeOK: {
      M().pmpOK->Add(1);
      vlogf("[v1] Got PMP response; IP: %v, epoch: %v", pres.PublicAddr, pres.SecondsSinceEpoch);
      ps.res.PMP = true;
      MutexLock l(mu_);
      // Compares with the held mapping first, since an invalidation resets the three fields stored
      // next.
      maybeInvalidatePMPMappingLocked(pres.SecondsSinceEpoch);
      pmpPubIP_ = pres.PublicAddr;
      pmpPubIPTime_ = now();
      pmpLastEpoch_ = pres.SecondsSinceEpoch;
      return;
    }
    // These failures leave ps.res.PMP and the cached address and epoch as they were.
    case kPMPCodeNotAuthorized:
    case kPMPCodeNetworkFailure:
    case kPMPCodeOutOfResources:
      (pres.ResultCode == kPMPCodeNotAuthorized    ? M().pmpNotAuthorized
       : pres.ResultCode == kPMPCodeNetworkFailure ? M().pmpNetworkFailure
                                                   : M().pmpOutOfResources)
          ->Add(1);
      logf_("PMP probe failed due result code: %+v", pres);
      return;
    default:
      M().pmpUnhandledResponseCode->Add(1);
      logf_("unexpected PMP probe response: %+v", pres);
  }
}

// Sends a request over one protocol, then reads until a mapping is complete, an error ends the
// exchange or the deadline passes. A finished PMP or PCP mapping is stored in mapping_ here, under
// mu_; the result carries its external address, and its m is null on every path.
Client::createResult Client::pxpExchange(const Context& ctx, netip::Addr gw, netip::AddrPort internal,
                                         uint16_t prevPort, std::shared_ptr<pmpMapping> m, bool havePMP,
                                         bool havePCP, const pcpNonce& nonce) {
  Result<nettype::PacketConnPtr> sock = listenPacket(ctx, "udp4", ":0");
  if (!sock.ok()) return {nullptr, {}, sock.err()};
  nettype::PacketConnPtr uc = *sock;
  // Closing the socket when ctx ends wakes a blocked read. Done stops this watcher and closes the
  // socket on every return.
  std::function<void()> stopClose = closeCloserOnContextDone(ctx, uc);
  struct Done {
    std::function<void()>& stop;
    nettype::PacketConnPtr& c;
    ~Done() {
      stop();
      (void)c->Close();
    }
  } done{stopClose, uc};
  (void)uc->SetReadDeadline(DefaultClock().Now().Add(250ms));

  netip::AddrPort pxpAddr = netip::AddrPortFrom(gw, pxpPort());
  // PCP is chosen when PMP is disabled or when PCP alone has been seen. With both seen, or
  // neither, and PMP enabled, the request goes out as NAT-PMP.
  bool preferPCP = !debug_.DisablePCP() && (debug_.DisablePMP() || (!havePMP && havePCP));
  auto sendFailed = [&](const Error& e) -> createResult {
    // A refused send counts as a lost datagram.
    if (Is(e, ErrnoErr(EPERM))) return {nullptr, {}, NewNoMappingError(ErrNoServices())};
    return {nullptr, {}, e};
  };
  if (preferPCP) {
    auto pkt = buildPCPRequestMappingPacket(internal.Addr(), internal.Port(), prevPort, kPMPMapLifetimeSec,
                                            netip::IPv4Unspecified(), nonce);
    if (Result<size_t> n = SendTo(*uc, pkt, pxpAddr); !n.ok()) return sendFailed(n.err());
  } else {
    // NAT-PMP reports the public address and the mapped port in separate replies, so the address
    // is requested too unless m already has one.
    if (!m->external.Addr().IsValid()) {
      if (Result<size_t> n = SendTo(*uc, pmpExternalAddrRequest(), pxpAddr); !n.ok()) return sendFailed(n.err());
    }
    auto pkt = buildPMPRequestMappingPacket(internal.Port(), prevPort, kPMPMapLifetimeSec);
    if (Result<size_t> n = SendTo(*uc, pkt, pxpAddr); !n.ok()) return sendFailed(n.err());
  }

  Bytes buf(1500);
  // The read deadline is absolute and set once, so skipped datagrams do not extend the 250 ms
  // wait.
  for (;;) {
    Result<nettype::UDPPacket> r = uc->ReadFromUDPAddrPort(buf);
    if (!r.ok()) {
      // Cancellation ends the attempt. Other read failures, the deadline included, fall back to
      // UPnP.
      if (Is(ctx.Err(), ErrCanceled())) return {nullptr, {}, ctx.Err()};
      auto [ext, ok] = getUPnPPortMapping(ctx, gw, internal, prevPort);
      if (ok) return {nullptr, ext, {}};
      return {nullptr, {}, NewNoMappingError(ErrNoServices())};
    }
    // An IPv4-mapped source would not compare equal to a plain IPv4 pxpAddr.
    netip::AddrPort src = netip::AddrPortFrom(r->from.Addr().Unmap(), r->from.Port());
    if (!src.Addr().IsValid()) continue;
    std::span<const uint8_t> b = std::span<const uint8_t>(buf).first(r->n);
    if (src == pxpAddr && !b.empty()) {
      Time t = now();
      switch (b[0]) {
        case kPMPVersion: {
          auto [pres, ok] = parsePMPResponse(b);
          if (!ok) {
            logf_("unexpected PMP response: % 02x", b);
            continue;
          }
          if (pres.ResultCode != kPMPCodeOK) {
            return {nullptr, {}, NewNoMappingError(Errorf("PMP response Op=0x%x,Res=0x%x", int(pres.OpCode),
                                                          int(pres.ResultCode)))};
          }
          if (pres.OpCode == (kPMPOpReply | kPMPOpMapPublicAddr)) {
            // The two replies may come in either order, so each one replaces its own half of
            // external and keeps the other.
            m->external = netip::AddrPortFrom(pres.PublicAddr, m->external.Port());
          } else if (pres.OpCode == (kPMPOpReply | kPMPOpMapUDP)) {
            m->external = netip::AddrPortFrom(m->external.Addr(), pres.ExternalPort);
            Duration life = std::chrono::seconds(pres.MappingValidSeconds);
            m->goodUntil = t.Add(life);
            // Half of the granted life, counted from receipt: 7200 s gives a renewal after 3600 s.
            m->renewAfter = t.Add(life / 2);
            m->epoch = pres.SecondsSinceEpoch;
          }
          break;
        }
        case kPCPVersion: {
          // The nonce occupies bytes 24 to 35, hence the minimum of 36. A mismatch is skipped
          // rather than treated as failure, so the reply to this request can still arrive.
          if (b.size() < 36 || std::memcmp(b.data() + 24, nonce.data(), 12) != 0) {
            logf_("ignoring PCP response with missing or mismatched nonce");
            continue;
          }
          Result<pcpMapReply> mr = parsePCPMapResponse(b);
          if (!mr.ok()) {
            logf_("failed to get PCP mapping: %v", mr.err());
            return {nullptr, {}, NewNoMappingError(ErrNoServices())};
          }
          auto pm = std::make_shared<pcpMapping>();
          pm->c = this;
          pm->gw = pxpAddr;
          pm->internal = m->internal;
          pm->external = mr->external;
          Duration life = std::chrono::seconds(mr->lifetime);
          pm->goodUntil = t.Add(life);
          pm->renewAfter = t.Add(life / 2);
          pm->epoch = mr->epoch;
          // Kept for Release, which has to send it again.
          pm->nonce = mr->nonce;
          MutexLock l(mu_);
          mapping_ = pm;
          return {nullptr, pm->external, {}};
        }
        default:
          logf_("unknown PMP/PCP version number: %d %v", int(b[0]), b);
          return {nullptr, {}, NewNoMappingError(ErrNoServices())};
      }
    }
    // Reached after each datagram that neither returned nor continued; a mapping with a reply
    // still outstanding goes round again.
    if (m->complete()) {
      MutexLock l(mu_);
      mapping_ = m;
      return {nullptr, m->external, {}};
    }
  }
}

}  // namespace hollin::portmapper
