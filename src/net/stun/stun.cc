/*
 * Builds and parses STUN binding messages in plain byte buffers. Both parsers run the same header
 * test first, then walk the type-length-value attributes through ForeachAttr, whose callback picks
 * out what each parser needs. ParseResponse takes the mapped address from a success response,
 * while ParseBindingRequest checks the software name and the closing fingerprint that Request
 * writes. Request and ParseBindingRequest therefore depend on the same constants and must change
 * together. Failures come back in the result's err field.
 */
#include "net/stun/stun.h"

#include <cstring>
#include <string_view>

#include "base/crc32.h"
#include "base/crypto/random.h"

namespace hollin::stun {
namespace {

constexpr uint16_t kBindingRequest = 0x0001;
constexpr uint16_t kBindingSuccess = 0x0101;
constexpr uint16_t kAttrMappedAddress = 0x0001;
constexpr uint16_t kAttrXorMappedAddress = 0x0020;
constexpr uint16_t kAttrXorMappedAddressAlt = 0x8020;
constexpr uint16_t kAttrSoftware = 0x8022;
constexpr uint16_t kAttrFingerprint = 0x8028;
constexpr uint8_t kMagicCookie[4] = {0x21, 0x12, 0xa4, 0x42};
constexpr uint32_t kFingerprintXor = 0x5354554e;
constexpr size_t kHeaderLen = 20;
constexpr std::string_view kSoftware = "vellnode";

uint16_t Be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
uint32_t Be32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
void PutBe16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}
void PutBe32(uint8_t* p, uint32_t v) {
  PutBe16(p, uint16_t(v >> 16));
  PutBe16(p + 2, uint16_t(v));
}

// Reads bytes 8 to 19 of the header, so b must already have passed LooksLikeSTUN.
TxID TxOf(std::span<const uint8_t> b) {
  TxID tx;
  std::memcpy(tx.data(), b.data() + 8, tx.size());
  return tx;
}

// Calls fn(type, value) for each attribute; stops at fn's first error.
template <class Fn>
Error ForeachAttr(std::span<const uint8_t> b, Fn&& fn) {
  while (!b.empty()) {
    if (b.size() < 4) return ErrMalformedAttrs();
    uint16_t type = Be16(b.data());
    size_t len = Be16(b.data() + 2);
    // Values are padded to a multiple of 4 that the length field leaves out: a length of 5
    // occupies 8 bytes, while fn sees just the 5.
    size_t padded = (len + 3) & ~size_t(3);
    b = b.subspan(4);
    if (padded > b.size()) return ErrMalformedAttrs();
    if (Error e = fn(type, b.first(len))) return e;
    b = b.subspan(padded);
  }
  return {};
}

// An address attribute's value; with xorKey (cookie + transaction ID) the XOR form.
Error DecodeAddr(std::span<const uint8_t> v, const uint8_t* xorKey, netip::AddrPort* out) {
  if (v.size() < 4) return ErrMalformedAttrs();
  size_t n;
  // The second byte is the address family, 1 for IPv4 and 2 for IPv6; the whole value then needs
  // at least 8 or 20 bytes.
  switch (v[1]) {
    case 1: n = 4; break;
    case 2: n = 16; break;
    default: return ErrMalformedAttrs();
  }
  if (v.size() < 4 + n) return ErrMalformedAttrs();
  uint16_t port = Be16(v.data() + 2);
  uint8_t ip[16];
  std::memcpy(ip, v.data() + 4, n);
  if (xorKey) {
    // The port is masked with the cookie's first two bytes: 0x2c84 on the wire is 0x0d96, port
    // 3478.
    port ^= 0x2112;
    // IPv4 uses the cookie part of the key alone; IPv6 also runs through the 12 transaction ID
    // bytes.
    for (size_t i = 0; i < n; i++) ip[i] ^= xorKey[i];
  }
  netip::Addr a = n == 4 ? netip::AddrFrom4({ip[0], ip[1], ip[2], ip[3]}) : [&] {
    std::array<uint8_t, 16> b16;
    std::memcpy(b16.data(), ip, 16);
    return netip::AddrFrom16(b16);
  }();
  *out = netip::AddrPortFrom(a, port);
  return {};
}

bool LooksLikeSTUN(std::span<const uint8_t> b) {
  return b.size() >= kHeaderLen && (b[0] & 0xc0) == 0 &&
         std::memcmp(b.data() + 4, kMagicCookie, 4) == 0;
}

}  // namespace

// Each error is created on first use and never freed, so the references stay valid even during
// exit.
const Error& ErrNotSTUN() {
  static const Error& e = *new Error(NewError("response is not a STUN packet"));
  return e;
}
const Error& ErrNotSuccessResponse() {
  static const Error& e = *new Error(NewError("STUN packet is not a response"));
  return e;
}
const Error& ErrNotBindingRequest() {
  static const Error& e = *new Error(NewError("STUN request not a binding request"));
  return e;
}
const Error& ErrMalformedAttrs() {
  static const Error& e = *new Error(NewError("STUN response has malformed attributes"));
  return e;
}
const Error& ErrWrongSoftware() {
  static const Error& e = *new Error(NewError("STUN request came from non-Corvane software"));
  return e;
}
const Error& ErrNoFingerprint() {
  static const Error& e = *new Error(NewError("STUN request didn't end in fingerprint"));
  return e;
}
const Error& ErrWrongFingerprint() {
  static const Error& e = *new Error(NewError("STUN request had bogus fingerprint"));
  return e;
}

TxID NewTxID() {
  TxID tx;
  crypto::RandomBytes(tx);
  return tx;
}

// The 20-byte header, SOFTWARE at 20 (4 + 8 bytes, no padding needed) and FINGERPRINT at 32 (4 +
// 4) make up the 40 bytes. The offsets are fixed, so a software name of another length needs new
// offsets and a new kRequestSize.
std::array<uint8_t, kRequestSize> Request(const TxID& tx) {
  std::array<uint8_t, kRequestSize> b{};
  uint8_t* p = b.data();
  PutBe16(p, kBindingRequest);
  PutBe16(p + 2, kRequestSize - kHeaderLen);
  std::memcpy(p + 4, kMagicCookie, 4);
  std::memcpy(p + 8, tx.data(), tx.size());
  PutBe16(p + 20, kAttrSoftware);
  PutBe16(p + 22, uint16_t(kSoftware.size()));
  std::memcpy(p + 24, kSoftware.data(), kSoftware.size());
  PutBe16(p + 32, kAttrFingerprint);
  PutBe16(p + 34, 4);
  // The checksum covers the header's length field, which already counts the fingerprint, so
  // everything before byte 32 must be in place first.
  PutBe32(p + 36, CRC32(std::span<const uint8_t>(b).first(32)) ^ kFingerprintXor);
  return b;
}

bool Is(std::span<const uint8_t> b) { return LooksLikeSTUN(b); }

Response ParseResponse(std::span<const uint8_t> b) {
  Response r;
  if (!LooksLikeSTUN(b)) {
    r.err = ErrNotSTUN();
    return r;
  }
  r.tx = TxOf(b);
  if (Be16(b.data()) != kBindingSuccess) {
    r.err = ErrNotSuccessResponse();
    return r;
  }
  size_t attrsLen = Be16(b.data() + 2);
  // The header test guarantees at least 20 bytes, so the subtraction cannot wrap. Bytes after the
  // stated length are ignored.
  if (attrsLen > b.size() - kHeaderLen) {
    // Malformed attributes also discard the transaction ID, unlike a wrong message type.
    r = Response{};
    r.err = ErrMalformedAttrs();
    return r;
  }
  uint8_t xorKey[16];
  std::memcpy(xorKey, kMagicCookie, 4);
  std::memcpy(xorKey + 4, r.tx.data(), 12);
  netip::AddrPort xorAddr, fallback;
  Error e = ForeachAttr(b.subspan(kHeaderLen, attrsLen), [&](uint16_t type, std::span<const uint8_t> v) -> Error {
    netip::AddrPort a;
    switch (type) {
      case kAttrXorMappedAddress:
      case kAttrXorMappedAddressAlt:
        if (Error e = DecodeAddr(v, xorKey, &a)) return e;
        xorAddr = netip::AddrPortFrom(a.Addr().Unmap(), a.Port());
        break;
      case kAttrMappedAddress:
        if (Error e = DecodeAddr(v, nullptr, &a)) return e;
        fallback = netip::AddrPortFrom(a.Addr().Unmap(), a.Port());
        break;
    }
    return {};
  });
  if (e) {
    r = Response{};
    r.err = std::move(e);
    return r;
  }
  // The XOR form wins wherever it stands among the attributes; the plain one serves only without
  // it.
  if (xorAddr.IsValid()) {
    r.addr = xorAddr;
  } else if (fallback.IsValid()) {
    r.addr = fallback;
  } else {
    r.err = ErrMalformedAttrs();
  }
  return r;
}

BindingRequest ParseBindingRequest(std::span<const uint8_t> b) {
  BindingRequest r;
  if (!LooksLikeSTUN(b)) {
    r.err = ErrNotSTUN();
    return r;
  }
  if (Be16(b.data()) != kBindingRequest) {
    r.err = ErrNotBindingRequest();
    return r;
  }
  r.tx = TxOf(b);
  uint16_t last = 0;
  bool software = false, haveFP = false;
  uint32_t fp = 0;
  Error e = ForeachAttr(b.subspan(kHeaderLen), [&](uint16_t type, std::span<const uint8_t> v) -> Error {
    last = type;
    if (type == kAttrSoftware && v.size() == kSoftware.size() &&
        std::memcmp(v.data(), kSoftware.data(), v.size()) == 0) {
      software = true;
    }
    if (type == kAttrFingerprint && v.size() == 4) {
      fp = Be32(v.data());
      haveFP = true;
    }
    return {};
  });
  // The first failing test decides the error. The checksum covers all but the final 8 bytes, which
  // are the fingerprint attribute itself: for a 40-byte request, the first 32.
  if (e) {
    r.err = std::move(e);
  } else if (!software) {
    r.err = ErrWrongSoftware();
  } else if (last != kAttrFingerprint) {
    r.err = ErrNoFingerprint();
  } else if (!haveFP || fp != (CRC32(b.first(b.size() - 8)) ^ kFingerprintXor)) {
    r.err = ErrWrongFingerprint();
  }
  return r;
}

}  // namespace hollin::stun
