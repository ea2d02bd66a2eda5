// Byte-string types of the network lock that travel in control records. Each is written in JSON
// as standard base64.
#pragma once

#include "base/strconv.h"

namespace hollin::vkatype {

// A serialised node-key signature (its canonical CBOR form).
using MarshaledSignature = Bytes;
// A serialised authority update record (its canonical CBOR form).
using MarshaledAUM = Bytes;
// The identifier of a network-lock key; for an Ed25519 key its 32 public-key bytes.
using KeyID = Bytes;

}  // namespace hollin::vkatype
