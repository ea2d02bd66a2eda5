/*
 * Converts discovery messages between structs and their plaintext bytes. AppendMarshal visits the
 * variant, and the chosen struct grows the caller's buffer by a two-byte header and a body, then
 * fills it in place through put helpers that return the advanced write pointer. Parse goes the
 * other way: it strips the header, switches on the type byte and hands the rest to a parser, which
 * checks the length before the unchecked get helpers read. Integers in these messages are
 * big-endian, while ToPCAPFrame builds a separate capture record with little-endian ones.
 */
#include "disco/disco.h"

#include <type_traits>

#include "base/fmt.h"

namespace hollin::disco {
namespace {

// 72 bytes: VNI at 0, Generation at 4, the remote key at 8 and the challenge at 40.
// decodeBindCommon hard-codes these offsets, so a layout change has to touch it, putBindCommon and
// this sum together.
constexpr size_t kBindBodyLen = 4 + 4 + KeyLen + 32;
constexpr size_t kRelayEndpointFixedLen = 3 * KeyLen + 8 + 4 + 8 + 8;
constexpr size_t kAllocRequestBodyLen = 2 * KeyLen + 4;
constexpr size_t kPongBodyLen = TxIDLen + EpLength;

// Appends the type and version bytes and a zero-filled body of n bytes; returns the body.
uint8_t* appendMsgHeader(Bytes& b, MessageType t, size_t n) {
  // The old size is kept as an offset because resize may move the buffer. For the same reason the
  // returned pointer is good only until b grows again, so callers fill the body before appending
  // more.
  const size_t at = b.size();
  b.resize(at + MsgHeaderLen + n);
  b[at] = uint8_t(t);
  b[at + 1] = 0;
  return b.data() + at + MsgHeaderLen;
}

uint8_t* put32(uint8_t* p, uint32_t v) {
  for (int i = 3; i >= 0; --i) *p++ = uint8_t(v >> (i * 8));
  return p;
}
uint8_t* put64(uint8_t* p, uint64_t v) {
  for (int i = 7; i >= 0; --i) *p++ = uint8_t(v >> (i * 8));
  return p;
}
// The shifted bytes are widened first, since a plain uint8_t would promote to signed int and a top
// byte of 0x80 or more would reach the sign bit.
uint32_t get32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
uint64_t get64(const uint8_t* p) { return uint64_t(get32(p)) << 32 | get32(p + 4); }

uint8_t* putKey(uint8_t* p, const std::array<uint8_t, 32>& k) {
  std::memcpy(p, k.data(), 32);
  return p + 32;
}

uint8_t* putAddrPort(uint8_t* p, const netip::AddrPort& ap) {
  const auto a16 = ap.Addr().As16();
  std::memcpy(p, a16.data(), 16);
  p[16] = uint8_t(ap.Port() >> 8);
  p[17] = uint8_t(ap.Port());
  return p + EpLength;
}

// Unmap turns the IPv4-mapped form back into plain IPv4, so an IPv4 address compares equal after
// the round trip through putAddrPort. An IPv6 address already in mapped form also comes back as
// IPv4.
netip::AddrPort getAddrPort(const uint8_t* p) {
  std::array<uint8_t, 16> a;
  std::memcpy(a.data(), p, 16);
  return netip::AddrPortFrom(netip::AddrFrom16(a).Unmap(), uint16_t(p[16] << 8 | p[17]));
}

key::DiscoPublic getDisco(const uint8_t* p) { return key::DiscoPublicFromRaw32({p, 32}); }

void putBindCommon(uint8_t* p, const BindUDPRelayEndpointCommon& c) {
  p = put32(p, c.VNI);
  p = put32(p, c.Generation);
  p = putKey(p, c.RemoteKey.Raw32());
  std::memcpy(p, c.Challenge.data(), 32);
}

Error decodeBindCommon(std::span<const uint8_t> b, BindUDPRelayEndpointCommon& c) {
  if (b.size() < kBindBodyLen) return ErrShortMessage();
  c.VNI = get32(b.data());
  c.Generation = get32(b.data() + 4);
  c.RemoteKey = getDisco(b.data() + 8);
  std::memcpy(c.Challenge.data(), b.data() + 40, 32);
  return {};
}

template <class T>
Result<Message> parseBind(std::span<const uint8_t> body) {
  T m;
  if (Error err = decodeBindCommon(body, m)) return err;
  return Message(std::move(m));
}

// What follows the transaction ID is told apart by content alone. With 42 bytes left, a non-zero
// first 32 become NodeKey and Padding is 10; if those 32 are zero, NodeKey stays zero and Padding
// is 42. Fewer than 32 left is all padding.
Result<Message> parsePing(std::span<const uint8_t> p) {
  if (p.size() < TxIDLen) return ErrShortMessage();
  Ping m;
  std::memcpy(m.TxID.data(), p.data(), TxIDLen);
  p = p.subspan(TxIDLen);
  // 32 zero bytes are padding, not a key.
  if (p.size() >= KeyLen) {
    bool zero = true;
    for (size_t i = 0; i < KeyLen; ++i) zero &= p[i] == 0;
    if (!zero) {
      m.NodeKey = key::NodePublicFromRaw32(p.first(KeyLen));
      p = p.subspan(KeyLen);
    }
  }
  m.Padding = int(p.size());
  return Message(std::move(m));
}

Result<Message> parsePong(std::span<const uint8_t> p) {
  if (p.size() < kPongBodyLen) return ErrShortMessage();
  Pong m;
  std::memcpy(m.TxID.data(), p.data(), TxIDLen);
  m.Src = getAddrPort(p.data() + TxIDLen);
  return Message(std::move(m));
}

Result<Message> parseCallMeMaybe(uint8_t ver, std::span<const uint8_t> p) {
  CallMeMaybe m;
  // A body we cannot read carries nothing; it is not an error.
  if (ver != 0 || p.empty() || p.size() % EpLength != 0) return Message(std::move(m));
  // The length is now a non-zero multiple of 18, so the loop reads whole entries: 54 bytes give
  // three addresses.
  m.MyNumber.reserve(p.size() / EpLength);
  for (size_t i = 0; i < p.size(); i += EpLength) m.MyNumber.push_back(getAddrPort(p.data() + i));
  return Message(std::move(m));
}

Result<Message> parseCallMeMaybeVia(uint8_t ver, std::span<const uint8_t> p) {
  CallMeMaybeVia m;
  if (ver != 0) return Message(std::move(m));
  if (Error err = DecodeUDPRelayEndpoint(p, m.UDPRelayEndpoint)) return err;
  return Message(std::move(m));
}

Result<Message> parseAllocateRequest(uint8_t ver, std::span<const uint8_t> p) {
  AllocateUDPRelayEndpointRequest m;
  if (ver != 0) return Message(std::move(m));
  if (p.size() < kAllocRequestBodyLen) return ErrShortMessage();
  m.ClientDisco[0] = getDisco(p.data());
  m.ClientDisco[1] = getDisco(p.data() + KeyLen);
  m.Generation = get32(p.data() + 2 * KeyLen);
  return Message(std::move(m));
}

Result<Message> parseAllocateResponse(uint8_t ver, std::span<const uint8_t> p) {
  AllocateUDPRelayEndpointResponse m;
  if (ver != 0) return Message(std::move(m));
  // Guards the Generation read and the subspan; the endpoint decoder then asks for at least 142
  // more bytes.
  if (p.size() < 4) return ErrShortMessage();
  m.Generation = get32(p.data());
  if (Error err = DecodeUDPRelayEndpoint(p.subspan(4), m.UDPRelayEndpoint)) return err;
  return Message(std::move(m));
}

}  // namespace

// Allocated once and not destroyed, so the reference stays usable during static destruction.
const Error& ErrShortMessage() {
  static const Error& e = *new Error(NewError("short message"));
  return e;
}

// Appends after whatever b already holds, which is how the messages that embed an endpoint put it
// behind their own fields. Two addresses take 124 + 36 = 160 bytes. With no addresses the result
// is 124 bytes, which DecodeUDPRelayEndpoint refuses.
void EncodeUDPRelayEndpoint(const UDPRelayEndpoint& e, Bytes& b) {
  const size_t at = b.size();
  b.resize(at + kRelayEndpointFixedLen + EpLength * e.AddrPorts.size());
  uint8_t* p = b.data() + at;
  p = putKey(p, e.ServerDisco.Raw32());
  p = putKey(p, e.ClientDisco[0].Raw32());
  p = putKey(p, e.ClientDisco[1].Raw32());
  p = put64(p, e.LamportID);
  p = put32(p, e.VNI);
  p = put64(p, uint64_t(e.BindLifetime.count()));
  p = put64(p, uint64_t(e.SteadyStateLifetime.count()));
  for (const auto& ap : e.AddrPorts) p = putAddrPort(p, ap);
}

// Writes to out only after the length check passes. What follows the fixed 124 bytes must be whole
// 18-byte entries, so 142 and 160 bytes pass and 150 fails. The first test also keeps the
// subtraction in the second from wrapping below zero.
Error DecodeUDPRelayEndpoint(std::span<const uint8_t> b, UDPRelayEndpoint& out) {
  // At least one address is required.
  if (b.size() < kRelayEndpointFixedLen + EpLength ||
      (b.size() - kRelayEndpointFixedLen) % EpLength != 0) {
    return ErrShortMessage();
  }
  const uint8_t* p = b.data();
  out.ServerDisco = getDisco(p);
  out.ClientDisco[0] = getDisco(p + 32);
  out.ClientDisco[1] = getDisco(p + 64);
  out.LamportID = get64(p + 96);
  out.VNI = get32(p + 104);
  out.BindLifetime = Duration(int64_t(get64(p + 108)));
  out.SteadyStateLifetime = Duration(int64_t(get64(p + 116)));
  out.AddrPorts.clear();
  out.AddrPorts.reserve((b.size() - kRelayEndpointFixedLen) / EpLength);
  for (size_t i = kRelayEndpointFixedLen; i < b.size(); i += EpLength) {
    out.AddrPorts.push_back(getAddrPort(p + i));
  }
  return {};
}

// NodeKey is written only when non-zero, matching parsePing. The padding needs no write of its own
// because appendMsgHeader zero-fills the body, and a negative Padding counts as 0. A key with
// Padding 10 gives 2 + 12 + 32 + 10 = 56 bytes.
void Ping::AppendMarshal(Bytes& b) const {
  const bool withKey = !NodeKey.IsZero();
  const size_t pad = Padding > 0 ? size_t(Padding) : 0;
  uint8_t* p = appendMsgHeader(b, MessageType::Ping, TxIDLen + (withKey ? KeyLen : 0) + pad);
  std::memcpy(p, TxID.data(), TxIDLen);
  if (withKey) putKey(p + TxIDLen, NodeKey.Raw32());
}

void Pong::AppendMarshal(Bytes& b) const {
  uint8_t* p = appendMsgHeader(b, MessageType::Pong, kPongBodyLen);
  std::memcpy(p, TxID.data(), TxIDLen);
  putAddrPort(p + TxIDLen, Src);
}

void CallMeMaybe::AppendMarshal(Bytes& b) const {
  uint8_t* p = appendMsgHeader(b, MessageType::CallMeMaybe, EpLength * MyNumber.size());
  for (const auto& ap : MyNumber) p = putAddrPort(p, ap);
}

void BindUDPRelayEndpoint::AppendMarshal(Bytes& b) const {
  putBindCommon(appendMsgHeader(b, MessageType::BindUDPRelayEndpoint, kBindBodyLen), *this);
}
void BindUDPRelayEndpointChallenge::AppendMarshal(Bytes& b) const {
  putBindCommon(appendMsgHeader(b, MessageType::BindUDPRelayEndpointChallenge, kBindBodyLen),
                *this);
}
void BindUDPRelayEndpointAnswer::AppendMarshal(Bytes& b) const {
  putBindCommon(appendMsgHeader(b, MessageType::BindUDPRelayEndpointAnswer, kBindBodyLen), *this);
}

void CallMeMaybeVia::AppendMarshal(Bytes& b) const {
  appendMsgHeader(b, MessageType::CallMeMaybeVia, 0);
  EncodeUDPRelayEndpoint(UDPRelayEndpoint, b);
}

void AllocateUDPRelayEndpointRequest::AppendMarshal(Bytes& b) const {
  uint8_t* p =
      appendMsgHeader(b, MessageType::AllocateUDPRelayEndpointRequest, kAllocRequestBodyLen);
  p = putKey(p, ClientDisco[0].Raw32());
  p = putKey(p, ClientDisco[1].Raw32());
  put32(p, Generation);
}

void AllocateUDPRelayEndpointResponse::AppendMarshal(Bytes& b) const {
  // Generation is written before the endpoint is appended, because that append may move the
  // buffer.
  put32(appendMsgHeader(b, MessageType::AllocateUDPRelayEndpointResponse, 4), Generation);
  EncodeUDPRelayEndpoint(UDPRelayEndpoint, b);
}

void AppendMarshal(const Message& m, Bytes& b) {
  std::visit([&](const auto& v) { v.AppendMarshal(b); }, m);
}

// The version goes only to the parsers that use it, and those return a default message when it is
// not 0; ping, pong and the bind messages are decoded whatever it says. A new type needs an
// enumerator, a variant alternative and a case here, or its messages end in the unknown-type
// error.
Result<Message> Parse(std::span<const uint8_t> p) {
  if (p.size() < MsgHeaderLen) return ErrShortMessage();
  const uint8_t t = p[0], ver = p[1];
  const auto body = p.subspan(MsgHeaderLen);
  switch (MessageType(t)) {
    case MessageType::Ping:
      return parsePing(body);
    case MessageType::Pong:
      return parsePong(body);
    case MessageType::CallMeMaybe:
      return parseCallMeMaybe(ver, body);
    case MessageType::BindUDPRelayEndpoint:
      return parseBind<BindUDPRelayEndpoint>(body);
    case MessageType::BindUDPRelayEndpointChallenge:
      return parseBind<BindUDPRelayEndpointChallenge>(body);
    case MessageType::BindUDPRelayEndpointAnswer:
      return parseBind<BindUDPRelayEndpointAnswer>(body);
    case MessageType::CallMeMaybeVia:
      return parseCallMeMaybeVia(ver, body);
    case MessageType::AllocateUDPRelayEndpointRequest:
      return parseAllocateRequest(ver, body);
    case MessageType::AllocateUDPRelayEndpointResponse:
      return parseAllocateResponse(ver, body);
  }
  return Errorf("unknown message type 0x%02x", t);
}

std::string MessageSummary(const Message& m) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        // The first six bytes of the transaction ID, for the two messages that have one. The span
        // points into v and copies nothing.
        const std::span<const uint8_t> tx6 = [&]() -> std::span<const uint8_t> {
          if constexpr (std::is_same_v<T, Ping> || std::is_same_v<T, Pong>) {
            return std::span<const uint8_t>(v.TxID).first(6);
          }
          return {};
        }();
        if constexpr (std::is_same_v<T, Ping>) {
          return Sprintf("ping tx=%x padding=%v", tx6, v.Padding);
        } else if constexpr (std::is_same_v<T, Pong>) {
          return Sprintf("pong tx=%x", tx6);
        } else if constexpr (std::is_same_v<T, CallMeMaybe>) {
          return "call-me-maybe";
        } else if constexpr (std::is_same_v<T, BindUDPRelayEndpoint>) {
          return "bind-udp-relay-endpoint";
        } else if constexpr (std::is_same_v<T, BindUDPRelayEndpointChallenge>) {
          return "bind-udp-relay-endpoint-challenge";
        } else if constexpr (std::is_same_v<T, BindUDPRelayEndpointAnswer>) {
          return "bind-udp-relay-endpoint-answer";
        } else if constexpr (std::is_same_v<T, CallMeMaybeVia>) {
          return "call-me-maybe-via";
        } else if constexpr (std::is_same_v<T, AllocateUDPRelayEndpointRequest>) {
          return "allocate-udp-relay-endpoint-request";
        } else {
          // The fallback branch: an alternative added to Message without a test above would be
          // described with this text.
          return "allocate-udp-relay-endpoint-response";
        }
      },
      m);
}

// Record layout: a flag byte, the 32-byte relay sender key, port, address length, address bytes
// with the zone text appended, payload length, payload. The address length covers the zone too. An
// IPv4 source without a zone gives 43 bytes plus the payload.
Bytes ToPCAPFrame(netip::AddrPort src, const key::NodePublic& derpNodeSrc,
                  std::span<const uint8_t> payload) {
  static const netip::Addr relayMagic = netip::AddrFrom4({127, 3, 3, 40});
  Bytes b;
  b.reserve(128);
  const netip::Addr ip = src.Addr();
  b.push_back(ip == relayMagic ? 1 : 0);
  const auto& nk = derpNodeSrc.Raw32();
  b.insert(b.end(), nk.begin(), nk.end());
  auto le16 = [&](size_t v) {
    b.push_back(uint8_t(v));
    b.push_back(uint8_t(v >> 8));
  };
  le16(src.Port());
  Bytes ipb = ip.AsSlice();
  const std::string_view zone = ip.Zone();
  ipb.insert(ipb.end(), zone.begin(), zone.end());
  le16(ipb.size());
  b.insert(b.end(), ipb.begin(), ipb.end());
  le16(payload.size());
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

// LooksLikeDiscoWrapper has already required the magic, key and nonce, so 32 bytes from offset 6
// are in range.
key::DiscoPublic Source(std::span<const uint8_t> p) {
  if (!LooksLikeDiscoWrapper(p)) return {};
  return key::DiscoPublicFromRaw32(p.subspan(SenderKeyOffset, KeyLen));
}

}  // namespace hollin::disco
