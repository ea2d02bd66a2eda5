// The few STUN messages (RFC 5389) the node exchanges with relay servers to learn its public
// address: the binding request it sends, the success response it reads, and the parse of a
// binding request, by which the node recognises one of its own requests coming back. No state;
// parsing reads the caller's bytes in place and allocates nothing.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "base/error.h"
#include "base/netip/netip.h"

namespace hollin::stun {

// A transaction ID.
using TxID = std::array<uint8_t, 12>;

// 12 bytes from the secure random source.
TxID NewTxID();

inline constexpr size_t kRequestSize = 40;

// The binding request with SOFTWARE "vellnode" and a FINGERPRINT.
std::array<uint8_t, kRequestSize> Request(const TxID& tx);

// Fixed error values; compare with ==.
const Error& ErrNotSTUN();              // "response is not a STUN packet"
const Error& ErrNotSuccessResponse();   // "STUN packet is not a response"
const Error& ErrNotBindingRequest();    // "STUN request not a binding request"
const Error& ErrMalformedAttrs();       // "STUN response has malformed attributes"
const Error& ErrWrongSoftware();        // "STUN request came from non-Corvane software"
const Error& ErrNoFingerprint();        // "STUN request didn't end in fingerprint"
const Error& ErrWrongFingerprint();     // "STUN request had bogus fingerprint"

struct Response {
  TxID tx{};
  netip::AddrPort addr;
  Error err;
};

// The transaction ID and the mapped address of a binding success response. A response of
// another type comes back with its ID and ErrNotSuccessResponse.
Response ParseResponse(std::span<const uint8_t> b);

struct BindingRequest {
  TxID tx{};
  Error err;
};

// The transaction ID of one of our own binding requests.
BindingRequest ParseBindingRequest(std::span<const uint8_t> b);

// Whether b looks like a STUN message.
bool Is(std::span<const uint8_t> b);

}  // namespace hollin::stun
