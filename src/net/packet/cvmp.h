// CVMP: the node-to-node messages carried as IP protocol 99 between mesh addresses. The message
// is the whole IP payload; its first byte is its type.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/netip/netip.h"
#include "base/result.h"
#include "base/strconv.h"
#include "net/packet/header.h"
#include "types/ipproto/ipproto.h"
#include "types/key/disco.h"

namespace hollin::packet {

enum class CVMPType : uint8_t {
  Reject = '!',
  Ping = 'p',
  Pong = 'o',
  DiscoKeyAdvertisement = 'a',
};

// Why a node refused a connection; 0 means no reason.
enum class CorvaneRejectReason : uint8_t {
  None = 0,
  ACL = 'A',
  Shields = 'S',
  IPForwardingUnavailable = 'F',
  HostFirewall = 'W',
  AppConnectorTransitIPUnknown = 'T',
};
// "acl", ..., else "0x%02x".
std::string String(CorvaneRejectReason r);
inline bool IsZero(CorvaneRejectReason r) { return r == CorvaneRejectReason::None; }

// The notice a node sends back for a flow it refused. IPSrc is the refusing node (the flow's
// destination), IPDst the node that opened the flow.
struct CorvaneRejectedHeader : Header {
  netip::Addr IPSrc;
  netip::Addr IPDst;
  netip::AddrPort Src;
  netip::AddrPort Dst;
  ipproto::Proto Proto;
  CorvaneRejectReason Reason = CorvaneRejectReason::None;
  bool MaybeBroken = false;

  size_t Len() const override;
  Error Marshal(std::span<uint8_t> buf) const override;
  // "CVMP-reject-flow{TCP 100.64.0.1:999 > 100.64.0.2:22}: acl"
  std::string String() const;
};

struct CVMPPing {
  std::array<uint8_t, 8> Data{};
};

struct CVMPPongReply : Header {
  // The IP header to send the pong with; unset in a pong read from a packet.
  std::shared_ptr<const Header> IPHeader;
  std::array<uint8_t, 8> Data{};
  uint16_t PeerAPIPort = 0;

  size_t Len() const override;
  Error Marshal(std::span<uint8_t> buf) const override;
};

struct CVMPDiscoKeyAdvertisement {
  netip::Addr Src;
  netip::Addr Dst;
  key::DiscoPublic Key;

  Result<Bytes> Marshal() const;
};

}  // namespace hollin::packet
