/*
 * Changes one address of a decoded packet in place and patches the checksums that cover it,
 * without summing the payload again. Rewrite checks the family, records the old endpoint,
 * overwrites the address bytes and hands old and new bytes to Update4 or Update6, which pick the
 * checksum fields by protocol. The old bytes have to be saved before the overwrite, since the
 * update works from the difference between the two.
 */
#include <algorithm>
#include <array>

#include "net/packet/checksum/checksum.h"
#include "net/packet/packet.h"

namespace hollin::checksum {

namespace {

// UDP's 0 means "no checksum" (RFC 768); a computed 0 is sent as all ones instead.
void UpdateUDP(std::span<uint8_t> field, std::span<const uint8_t> old,
               std::span<const uint8_t> neu, bool v6) {
  // Patching an omitted IPv4 checksum would turn "none" into a wrong value that the receiver then
  // checks.
  if (Load16(field.data()) == 0 && !v6) return;
  if (v6) {
    UpdateFieldSkipEqual(field, old, neu);
  } else {
    UpdateField(field, old, neu);
  }
  if (Load16(field.data()) == 0) Store16(field.data(), 0xffff);
}

void Update4(packet::Parsed& q, std::span<const uint8_t> old, std::span<const uint8_t> neu) {
  auto b = q.Buffer();
  if (b.size() < 12) return;
  // The header checksum sits at offset 10. Take a field of 0x1234 and one word going from 0x0001
  // to 0x0002: the complement 0xEDCB plus 0xFFFE plus 0x0002 folds to 0xEDCC, so 0x1233 is stored.
  UpdateField(b.subspan(10, 2), old, neu);
  auto t = q.Transport();
  // TCP, UDP and DCCP checksums cover the addresses through the pseudo-header. ICMPv4's does not,
  // so it falls to the default and stays valid.
  switch (uint8_t(q.IPProto)) {
    case ipproto::TCP:
      if (t.size() >= 20) UpdateField(t.subspan(16, 2), old, neu);
      break;
    case ipproto::UDP:
      if (t.size() >= 8) UpdateUDP(t.subspan(6, 2), old, neu, false);
      break;
    case ipproto::DCCP:
      if (t.size() >= 8) UpdateField(t.subspan(6, 2), old, neu);
      break;
    case ipproto::GRE:
      // The value 1 exactly, as the field's users write it.
      if (t.size() >= 6 && t[0] == 1) UpdateField(t.subspan(4, 2), old, neu);
      break;
    default:
      break;
  }
}

// IPv6 has no header checksum, so only a transport field changes. ICMPv6 is included because,
// unlike ICMPv4, it sums a pseudo-header.
void Update6(packet::Parsed& q, std::span<const uint8_t> old, std::span<const uint8_t> neu) {
  if (q.Buffer().size() < 40) return;
  auto t = q.Transport();
  switch (uint8_t(q.IPProto)) {
    case ipproto::TCP:
      if (t.size() >= 20) UpdateFieldSkipEqual(t.subspan(16, 2), old, neu);
      break;
    case ipproto::UDP:
      if (t.size() >= 8) UpdateUDP(t.subspan(6, 2), old, neu, true);
      break;
    case ipproto::DCCP:
      if (t.size() >= 8) UpdateFieldSkipEqual(t.subspan(6, 2), old, neu);
      break;
    case ipproto::ICMPv6:
      if (t.size() >= 8) UpdateFieldSkipEqual(t.subspan(2, 2), old, neu);
      break;
    default:
      break;
  }
}

void Rewrite(packet::Parsed& q, netip::Addr a, bool src) {
  const char* who = src ? "UpdateSrcAddr" : "UpdateDstAddr";
  if (a.Is6() && q.IPVersion != 6) {
    Fatal(std::string(who) + ": cannot write IPv6 address to v4 packet");
  }
  if (a.Is4() && q.IPVersion != 4) {
    Fatal(std::string(who) + ": cannot write IPv4 address to v6 packet");
  }
  if (!a.Is4() && !a.Is6()) Fatal(std::string(who) + ": invalid address");
  netip::AddrPort& ep = src ? q.Src : q.Dst;
  // ep refers into q, so the old endpoint must be recorded before the assignment below replaces
  // it.
  if (src) {
    q.CaptureMeta.DidSNAT = true;
    q.CaptureMeta.OriginalSrc = ep;
  } else {
    q.CaptureMeta.DidDNAT = true;
    q.CaptureMeta.OriginalDst = ep;
  }
  ep = netip::AddrPortFrom(a, ep.Port());
  auto b = q.Buffer();
  if (a.Is4()) {
    const size_t at = src ? 12 : 16;
    if (b.size() < at + 4) return;
    std::array<uint8_t, 4> old;
    std::copy_n(b.begin() + at, 4, old.begin());
    const auto neu = a.As4();
    std::copy(neu.begin(), neu.end(), b.begin() + at);
    Update4(q, old, neu);
  } else {
    const size_t at = src ? 8 : 24;
    if (b.size() < at + 16) return;
    std::array<uint8_t, 16> old;
    std::copy_n(b.begin() + at, 16, old.begin());
    const auto neu = a.As16();
    std::copy(neu.begin(), neu.end(), b.begin() + at);
    Update6(q, old, neu);
  }
}

}  // namespace

void UpdateSrcAddr(packet::Parsed& q, netip::Addr src) { Rewrite(q, src, true); }
void UpdateDstAddr(packet::Parsed& q, netip::Addr dst) { Rewrite(q, dst, false); }

}  // namespace hollin::checksum
