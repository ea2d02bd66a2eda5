// Discovery (disco) messages: the small sealed messages nodes exchange to find and verify paths
// to each other. This package frames and parses them; it holds no state.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/netip/netip.h"
#include "base/result.h"
#include "base/strconv.h"
#include "base/time.h"
#include "types/key/disco.h"
#include "types/key/node.h"

namespace hollin::disco {

// "CV" followed by the UTF-8 bytes of U+1F4AC.
inline constexpr std::array<uint8_t, 6> Magic = {0x43, 0x56, 0xF0, 0x9F, 0x92, 0xAC};
inline constexpr size_t KeyLen = 32;
inline constexpr size_t NonceLen = 24;
inline constexpr size_t TagLen = 16;
// The sender's discovery public key follows the magic.
inline constexpr size_t SenderKeyOffset = Magic.size();
inline constexpr size_t MagicAndKeyLen = Magic.size() + KeyLen;
// Magic, key, nonce and tag: a sealed message's size beyond its plaintext.
inline constexpr size_t Overhead = MagicAndKeyLen + NonceLen + TagLen;
inline constexpr size_t MsgHeaderLen = 2;
inline constexpr size_t EpLength = 18;  // one address entry
inline constexpr size_t TxIDLen = 12;

enum class MessageType : uint8_t {
  Ping = 1,
  Pong = 2,
  CallMeMaybe = 3,
  BindUDPRelayEndpoint = 4,
  BindUDPRelayEndpointChallenge = 5,
  BindUDPRelayEndpointAnswer = 6,
  CallMeMaybeVia = 7,
  AllocateUDPRelayEndpointRequest = 8,
  AllocateUDPRelayEndpointResponse = 9,
};

using TxID = std::array<uint8_t, TxIDLen>;

struct Ping {
  std::array<uint8_t, TxIDLen> TxID{};
  key::NodePublic NodeKey;  // zero when absent
  int Padding = 0;
  void AppendMarshal(Bytes& b) const;
  friend bool operator==(const Ping&, const Ping&) = default;
};

struct Pong {
  std::array<uint8_t, TxIDLen> TxID{};
  netip::AddrPort Src;
  void AppendMarshal(Bytes& b) const;
  friend bool operator==(const Pong&, const Pong&) = default;
};

struct CallMeMaybe {
  std::vector<netip::AddrPort> MyNumber;
  void AppendMarshal(Bytes& b) const;
  friend bool operator==(const CallMeMaybe&, const CallMeMaybe&) = default;
};

struct BindUDPRelayEndpointCommon {
  uint32_t VNI = 0;
  uint32_t Generation = 0;
  key::DiscoPublic RemoteKey;
  std::array<uint8_t, 32> Challenge{};
  friend bool operator==(const BindUDPRelayEndpointCommon&,
                         const BindUDPRelayEndpointCommon&) = default;
};

struct BindUDPRelayEndpoint : BindUDPRelayEndpointCommon {
  void AppendMarshal(Bytes& b) const;
};
struct BindUDPRelayEndpointChallenge : BindUDPRelayEndpointCommon {
  void AppendMarshal(Bytes& b) const;
};
struct BindUDPRelayEndpointAnswer : BindUDPRelayEndpointCommon {
  void AppendMarshal(Bytes& b) const;
};

// An endpoint allocated on a peer relay.
struct UDPRelayEndpoint {
  key::DiscoPublic ServerDisco;
  std::array<key::DiscoPublic, 2> ClientDisco;
  uint64_t LamportID = 0;
  uint32_t VNI = 0;
  Duration BindLifetime{};
  Duration SteadyStateLifetime{};
  std::vector<netip::AddrPort> AddrPorts;
  friend bool operator==(const UDPRelayEndpoint&, const UDPRelayEndpoint&) = default;
};

struct CallMeMaybeVia {
  disco::UDPRelayEndpoint UDPRelayEndpoint;
  void AppendMarshal(Bytes& b) const;
  friend bool operator==(const CallMeMaybeVia&, const CallMeMaybeVia&) = default;
};

struct AllocateUDPRelayEndpointRequest {
  std::array<key::DiscoPublic, 2> ClientDisco;
  uint32_t Generation = 0;
  void AppendMarshal(Bytes& b) const;
  friend bool operator==(const AllocateUDPRelayEndpointRequest&,
                         const AllocateUDPRelayEndpointRequest&) = default;
};

struct AllocateUDPRelayEndpointResponse {
  uint32_t Generation = 0;
  disco::UDPRelayEndpoint UDPRelayEndpoint;
  void AppendMarshal(Bytes& b) const;
  friend bool operator==(const AllocateUDPRelayEndpointResponse&,
                         const AllocateUDPRelayEndpointResponse&) = default;
};

// Every disco message; the index is the wire type minus one.
using Message =
    std::variant<Ping, Pong, CallMeMaybe, BindUDPRelayEndpoint, BindUDPRelayEndpointChallenge,
                 BindUDPRelayEndpointAnswer, CallMeMaybeVia, AllocateUDPRelayEndpointRequest,
                 AllocateUDPRelayEndpointResponse>;

// Appends the message's plaintext (type, version 0, body) to b.
void AppendMarshal(const Message& m, Bytes& b);
inline Bytes Marshal(const Message& m) {
  Bytes b;
  AppendMarshal(m, b);
  return b;
}

// Decodes one opened plaintext. The only errors are "short message" and
// "unknown message type 0x%02x".
Result<Message> Parse(std::span<const uint8_t> p);

// The short description used in log lines.
std::string MessageSummary(const Message& m);

// The capture record of a received, decrypted disco message. derpNodeSrc is the sender key a
// relay server reported, or zero.
Bytes ToPCAPFrame(netip::AddrPort src, const key::NodePublic& derpNodeSrc,
                  std::span<const uint8_t> payload);

// The shared errors, compared by identity.
const Error& ErrShortMessage();

// Magic, sender key and nonce: the shortest payload that can be a sealed discovery message.
inline bool LooksLikeDiscoWrapper(std::span<const uint8_t> p) {
  return p.size() >= Magic.size() + KeyLen + NonceLen &&
         std::memcmp(p.data(), Magic.data(), Magic.size()) == 0;
}

// The sender's key of a disco wrapper, or the zero key.
key::DiscoPublic Source(std::span<const uint8_t> p);

// The UDP relay endpoint's encoding and decoding, shared with the messages that embed it.
void EncodeUDPRelayEndpoint(const UDPRelayEndpoint& e, Bytes& b);
Error DecodeUDPRelayEndpoint(std::span<const uint8_t> b, UDPRelayEndpoint& out);

}  // namespace hollin::disco
