// Byte-string types of the network lock that travel in control records. Each is written in JSON
// as standard base64.
#pragma once

#include <array>
#include <cstdint>

#include "base/strconv.h"
#include "types/key/nl.h"

namespace hollin::vkatype {

// A serialised node-key signature (its canonical CBOR form).
using MarshaledSignature = Bytes;
// A serialised authority update record (its canonical CBOR form).
using MarshaledAUM = Bytes;
// The identifier of a network-lock key; for an Ed25519 key its 32 public-key bytes.
using KeyID = Bytes;
// One update signature: the signer's key ID and the 64-byte Ed25519 signature (CBOR keys 1, 2).
using Signature = key::AUMSignature;
// The 32-byte hash that update signatures cover.
using AUMSigHash = std::array<uint8_t, 32>;

}  // namespace hollin::vkatype
