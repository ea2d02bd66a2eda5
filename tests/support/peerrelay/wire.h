// The relay protocol's wire pieces shared by the test server and the bare test client: the Geneve
// header as a tunnel endpoint reads it, the disco envelope and the handshake and allocation
// bodies.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/netip/netip.h"
#include "types/key/disco.h"

namespace hollin::testsupport::peerrelay::wire {

inline constexpr std::array<uint8_t, 6> kMagic = {0x43, 0x56, 0xF0, 0x9F, 0x92, 0xAC};
inline constexpr size_t kKeyLen = 32;
inline constexpr size_t kGeneveLen = 8;
inline constexpr uint16_t kProtoDisco = 0x7A11;
inline constexpr uint16_t kProtoWireGuard = 0x7A12;

inline constexpr uint8_t kBind = 4, kChallenge = 5, kAnswer = 6;
inline constexpr uint8_t kAllocRequest = 8, kAllocResponse = 9;
inline constexpr size_t kBindBody = 72, kAllocRequestBody = 68;
// Server disco, two client discos, Lamport ID, VNI, two lifetimes.
inline constexpr size_t kRelayEndpointFixed = 124;
inline constexpr size_t kAddrPortLen = 18;

struct Geneve {
  bool control = false;  // O: a message for this hop, never forwarded
  uint16_t proto = 0;
  uint32_t vni = 0;
  size_t len = 0;  // the fixed header and its options: where the payload starts
};

// Reads a Geneve header as a tunnel endpoint that understands no option must: nothing for fewer
// than 8 bytes, a version other than 0, options running past the packet or past their own area,
// a critical option, or the header's critical bit. Other options are skipped; the reserved bits
// are ignored.
std::optional<Geneve> ReadGeneve(std::span<const uint8_t> b);
// The fixed header alone: version 0, no options, reserved bits zero.
void PutGeneve(std::vector<uint8_t>& out, bool control, uint16_t proto, uint32_t vni);

void Put32(std::vector<uint8_t>& b, uint32_t v);
void Put64(std::vector<uint8_t>& b, uint64_t v);
uint32_t Get32(std::span<const uint8_t> b);
uint64_t Get64(std::span<const uint8_t> b);
void PutKey(std::vector<uint8_t>& b, const key::DiscoPublic& k);
key::DiscoPublic GetKey(std::span<const uint8_t> b);
// An address entry: 16 bytes of IPv6 form (IPv4 mapped), then the port big-endian.
void PutAddrPort(std::vector<uint8_t>& b, const netip::AddrPort& ap);
netip::AddrPort GetAddrPort(std::span<const uint8_t> b);

// The shared body of bind, challenge and answer.
struct BindCommon {
  uint32_t vni = 0;
  uint32_t generation = 0;
  key::DiscoPublic remoteKey;
  std::array<uint8_t, 32> challenge{};
};
std::optional<BindCommon> ReadBind(std::span<const uint8_t> body);
// A whole plaintext message: type, version 0, the body.
std::vector<uint8_t> BindMessage(uint8_t type, const BindCommon& c);

// A disco packet from self to `to`: magic, self's public key, the box of plain.
std::optional<std::vector<uint8_t>> Seal(const key::DiscoPrivate& self, const key::DiscoPublic& to,
                                         std::span<const uint8_t> plain);
// The sender and plaintext of a disco packet sealed to self, or nothing.
std::optional<std::pair<key::DiscoPublic, std::vector<uint8_t>>> Open(
    const key::DiscoPrivate& self, std::span<const uint8_t> pkt);

}  // namespace hollin::testsupport::peerrelay::wire
